#include "engine/plain_tool_call.h"

#include <array>
#include <cstdint>

#include "base/json.h"
#include "base/utf8.h"
#include "engine/rpc_message.h"

namespace korvo {

namespace {

// Well inside the decoder's own limit (kMaxJsonDepth), so that nothing the
// decoder would refuse for its depth is read here.
constexpr int kMaxDepth = 16;
// Up to 18 digits every integer is an int64, which the decoded reading
// writes back digit for digit.
constexpr size_t kMaxIntegerDigits = 18;
// Member names of one object of the arguments, checked for repeats one by
// one; an object with more goes to the general reading.
constexpr size_t kMaxMembers = 32;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool atEnd() const { return i_ == s_.size(); }
  size_t pos() const { return i_; }
  std::string_view slice(size_t from) const { return s_.substr(from, i_ - from); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // The next character after white space is c: taken.
  bool take(char c) {
    space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  char next() {
    space();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // A string after white space: *inside receives the bytes between its
  // quotes, *escaped whether they hold an escape.
  bool string(std::string_view* inside, bool* escaped) {
    space();
    if (i_ == s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    bool esc = false;
    for (;;) {
      i_ += jsonPlainRun(s_.data() + i_, s_.size() - i_, true);
      if (i_ == s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c >= 0x80) {
        size_t size = 0;
        if (decodeUtf8Rune(s_, i_, &size) < 0) return false;
        i_ += size;
        continue;
      }
      if (c != '\\' || ++i_ == s_.size()) return false;  // a control character, or the end
      esc = true;
      const char e = s_[i_];
      if (e == 'u') {
        if (s_.size() - i_ < 5) return false;
        uint32_t r = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int h = hexValue(s_[i_ + k]);
          if (h < 0) return false;
          r = r << 4 | static_cast<uint32_t>(h);
        }
        if (r >= 0xd800 && r < 0xe000) return false;
        i_ += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++i_;
      } else {
        return false;
      }
    }
    *inside = s_.substr(start, i_ - start);
    *escaped = esc;
    ++i_;
    return true;
  }

  // A string without escapes.
  bool plainString(std::string_view* inside) {
    bool escaped = false;
    return string(inside, &escaped) && !escaped;
  }

  // Any value after white space; with out, appended as compactJson writes
  // its decoded form.
  bool value(int depth, std::string* out) {
    switch (next()) {
      case '{': return object(depth + 1, out);
      case '[': return array(depth + 1, out);
      case '"': {
        std::string_view inside;
        bool escaped = false;
        if (!string(&inside, &escaped)) return false;
        if (out != nullptr) appendText(*out, inside, escaped);
        return true;
      }
      case 't': return word("true", out);
      case 'f': return word("false", out);
      case 'n': return word("null", out);
      default: {
        const size_t start = i_;
        if (!integer()) return false;
        if (out != nullptr) out->append(slice(start));
        return true;
      }
    }
  }

 private:
  bool word(std::string_view w, std::string* out) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    if (out != nullptr) out->append(w);
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most kMaxIntegerDigits digits; not -0, which
  // the decoded reading holds as a double.
  bool integer() {
    const size_t start = i_;
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == s_.size() || !isDigit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
      if (negative) return false;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ - start - (negative ? 1 : 0) > kMaxIntegerDigits) return false;
    return i_ == s_.size() || (!isDigit(s_[i_]) && s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }

  static void appendText(std::string& out, std::string_view inside, bool escaped) {
    if (!escaped) {
      appendJsonString(out, inside);
      return;
    }
    // The quotes around inside are in the text still. Surrogate escapes
    // were refused, so the decoding is exact.
    const std::string_view quoted(inside.data() - 1, inside.size() + 2);
    appendJsonString(out, rawJsonText(quoted).value_or(std::string()));
  }

  bool object(int depth, std::string* out) {
    if (depth > kMaxDepth) return false;
    ++i_;  // {
    if (out != nullptr) *out += '{';
    if (take('}')) {
      if (out != nullptr) *out += '}';
      return true;
    }
    std::array<std::string_view, kMaxMembers> names;
    size_t count = 0;
    for (;;) {
      std::string_view name;
      bool escaped = false;
      if (!string(&name, &escaped)) return false;
      if (out != nullptr) {
        // A repeated name moves its member in the decoded reading.
        if (escaped || count == kMaxMembers) return false;
        for (size_t k = 0; k < count; ++k) {
          if (names[k] == name) return false;
        }
        names[count++] = name;
        if (count > 1) *out += ',';
        appendJsonString(*out, name);
        *out += ':';
      }
      if (!take(':') || !value(depth, out)) return false;
      if (take(',')) continue;
      if (!take('}')) return false;
      break;
    }
    if (out != nullptr) *out += '}';
    return true;
  }

  bool array(int depth, std::string* out) {
    if (depth > kMaxDepth) return false;
    ++i_;  // [
    if (out != nullptr) *out += '[';
    if (!take(']')) {
      for (bool first = true;; first = false) {
        if (!first && out != nullptr) *out += ',';
        if (!value(depth, out)) return false;
        if (take(',')) continue;
        if (!take(']')) return false;
        break;
      }
    }
    if (out != nullptr) *out += ']';
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// {"name":<name>,"arguments": for the params.
void startParams(std::string& out, std::string_view name) {
  out += R"({"name":)";
  appendJsonString(out, name);
  out += R"(,"arguments":)";
}

// The params object (depth 2): its name and the engine's params as compact
// JSON, but for the closing brace. Arguments after the name (the usual
// order) are written in place; before it, aside and moved in at the end.
bool readParams(Reader& r, std::string_view* name, std::string* params) {
  std::string early;
  if (!r.take('{')) return false;
  bool haveName = false;
  bool haveArguments = false;
  if (r.take('}')) return false;  // no name
  for (;;) {
    std::string_view key;
    if (!r.plainString(&key) || !r.take(':')) return false;
    if (key == "name") {
      if (haveName || !r.plainString(name) || name->empty()) return false;
      haveName = true;
    } else if (key == "arguments") {
      if (haveArguments) return false;
      haveArguments = true;
      std::string* arguments = params;
      if (haveName) {
        startParams(*params, *name);
      } else {
        arguments = &early;
      }
      const char c = r.next();
      if (c == 'n') {
        if (!r.value(2, nullptr)) return false;
        *arguments += "{}";
      } else if (c != '{' || !r.value(2, arguments)) {
        return false;
      }
    } else {
      // The decoded reading looks both up ignoring case.
      if (jsonNameMatches(key, "name") || jsonNameMatches(key, "arguments")) return false;
      if (!r.value(2, nullptr)) return false;
    }
    if (r.take(',')) continue;
    if (!r.take('}')) return false;
    break;
  }
  if (!haveName) return false;
  if (!haveArguments || !early.empty()) {
    startParams(*params, *name);
    *params += haveArguments ? std::string_view(early) : std::string_view("{}");
  }
  return true;
}

}  // namespace

std::optional<PlainToolCall> readPlainToolCall(std::string_view body) {
  Reader r(body);
  if (!r.take('{')) return std::nullopt;
  PlainToolCall call;
  call.params.reserve(body.size() + 32);
  bool haveVersion = false;
  bool haveId = false;
  bool haveMethod = false;
  bool haveParams = false;
  for (;;) {
    std::string_view key;
    if (!r.plainString(&key) || !r.take(':')) return std::nullopt;
    std::string_view text;
    if (key == "jsonrpc") {
      if (haveVersion || !r.plainString(&text) || text != "2.0") return std::nullopt;
      haveVersion = true;
    } else if (key == "method") {
      if (haveMethod || !r.plainString(&text) || text != "tools/call") return std::nullopt;
      haveMethod = true;
    } else if (key == "id") {
      if (haveId) return std::nullopt;
      r.space();
      const size_t start = r.pos();
      if (!r.value(1, nullptr)) return std::nullopt;
      call.id = r.slice(start);
      haveId = true;
    } else if (key == "params") {
      if (haveParams || !readParams(r, &call.name, &call.params)) return std::nullopt;
      haveParams = true;
    } else {
      return std::nullopt;
    }
    if (r.take(',')) continue;
    if (!r.take('}')) return std::nullopt;
    break;
  }
  r.space();
  if (!r.atEnd() || !haveVersion || !haveId || !haveMethod || !haveParams) return std::nullopt;
  call.params += '}';
  return call;
}

}  // namespace korvo
