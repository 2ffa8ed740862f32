/*
 * Fills the embedded pairing page with the values of one request. The page is parsed once into a
 * list of segments, each either literal text or a field name with its escaper, and rendering joins
 * them in order. Parsing accepts only known fields and escapers, so rendering has no bad
 * placeholder to handle. Both escapers step through the text with the same UTF-8 check and replace
 * broken bytes, which keeps invalid sequences out of the inserted values.
 */
#include "oauth/wait_page.h"

#include <optional>
#include <vector>

#include "base/web_assets.h"

namespace korvo {

namespace {

enum class Escaper { kNone, kHtml, kJs };

struct Segment {
  Escaper escaper = Escaper::kNone;  // kNone: literal text
  std::string text;                  // literal text, or the field name
};

// When error is set, segments may stop partway through the page, so error must be tested first.
struct Template {
  Error error;
  std::vector<Segment> segments;
};

// A name added here also needs its own line in fieldValue, which otherwise answers with the scope.
constexpr std::string_view kFields[] = {"ID", "Ticket", "Nonce", "Name", "Redirect", "Pair", "Scope"};

bool knownField(std::string_view name) {
  for (std::string_view f : kFields) {
    if (f == name) return true;
  }
  return false;
}

Template parse(std::string_view page) {
  Template t;
  size_t pos = 0;
  while (pos < page.size()) {
    const size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) {
      t.segments.push_back({Escaper::kNone, std::string(page.substr(pos))});
      break;
    }
    if (open > pos) t.segments.push_back({Escaper::kNone, std::string(page.substr(pos, open - pos))});
    // The search starts after the opening braces. A "}}" outside a placeholder stays literal text.
    const size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      t.error = Error::make("oauth-wait.html: unterminated placeholder");
      return t;
    }
    const std::string_view action = page.substr(open + 2, close - open - 2);
    Segment s;
    std::string_view field;
    if (action.substr(0, 6) == "html .") {
      s.escaper = Escaper::kHtml;
      field = action.substr(6);
    } else if (action.substr(0, 4) == "js .") {
      s.escaper = Escaper::kJs;
      field = action.substr(4);
    }
    // The escaper is still kNone when neither prefix matched, so a placeholder without an escaper,
    // such as {{.Name}}, fails here instead of inserting a raw value.
    if (s.escaper == Escaper::kNone || !knownField(field)) {
      t.error = errorf("oauth-wait.html: unknown placeholder {{%s}}", action);
      return t;
    }
    s.text = std::string(field);
    t.segments.push_back(std::move(s));
    pos = close + 2;
  }
  return t;
}

const Template& waitTemplate() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept too, so later calls see the same error.
  static const Template t = [] {
    std::optional<std::string_view> page = webAsset("oauth-wait.html");
    if (!page) {
      Template missing;
      missing.error = Error::make("oauth-wait.html is not embedded");
      return missing;
    }
    return parse(*page);
  }();
  return t;
}

const std::string& fieldValue(const WaitPageData& d, const std::string& name) {
  if (name == "ID") return d.id;
  if (name == "Ticket") return d.ticket;
  if (name == "Nonce") return d.nonce;
  if (name == "Name") return d.name;
  if (name == "Redirect") return d.redirect;
  if (name == "Pair") return d.pair;
  // Only "Scope" is left here, because parse lets through no name outside kFields.
  return d.scope;
}

// Width of a valid UTF-8 sequence at s[i], or 0.
size_t utf8Width(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. 0xc0 and 0xc1 are missing because they could only start
  // overlong forms, and nothing above 0xf4 is valid.
  size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len >= 2) {
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte has tighter limits after four leads: 0xe0 and 0xf0 would otherwise allow
    // overlong forms, 0xed surrogates, and 0xf4 values above U+10FFFF.
    const unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (c1 < lo || c1 > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    }
  }
  return len;
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t w = utf8Width(text, i);
    if (w == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a broken byte
      // Moves on by one byte only, so a valid character right after the broken byte is kept.
      ++i;
      continue;
    }
    const char c = text[i];
    // The special characters are all ASCII, so the lead byte of a longer sequence goes to default
    // and is copied whole.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out.append(text.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string escapeJsString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto unicode = [](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t w = utf8Width(text, i);
    if (w == 0) {
      unicode(out, 0xfffd);
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (w == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // Line and paragraph separators end a string literal in older engines.
      unicode(out, static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else if (w > 1) {
      out.append(text.substr(i, w));
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/') {
      out += "\\/";
    } else if (c < 0x20 || c == 0x7f || std::string_view("\"'<>&=`").find(static_cast<char>(c)) != std::string_view::npos) {
      // Quotes and markup characters never appear raw, so the value can
      // neither end the literal nor the script element.
      unicode(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += w;
  }
  return out;
}

Error loadWaitPageTemplate() { return waitTemplate().error; }

Result<std::string> renderWaitPage(const WaitPageData& data) {
  const Template& t = waitTemplate();
  // A bad template returns its error before any output is built, so callers never get part of a
  // page.
  if (!t.error.ok()) return t.error;
  std::string out;
  for (const Segment& s : t.segments) {
    switch (s.escaper) {
      case Escaper::kNone: out += s.text; break;
      case Escaper::kHtml: out += escapeHtml(fieldValue(data, s.text)); break;
      case Escaper::kJs: out += escapeJsString(fieldValue(data, s.text)); break;
    }
  }
  return out;
}

}  // namespace korvo
