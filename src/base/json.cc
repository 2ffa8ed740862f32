/*
 * Turns JSON text into a Boost.JSON value tree, writes trees back as text, and reads typed members
 * out of an object. parseJson feeds the text to basic_parser, whose events Builder assembles into
 * values; when that fails for a reason other than number range or depth, SyntaxChecker walks the
 * same text again to word the error. compactJson and indentJson share the recursive write(), which
 * leaves strings to appendJsonString and doubles to appendDouble. The JsonReader getters find
 * members with jsonNameMatches, so names differing in case count as the same field, and they leave
 * their output alone when the member is missing.
 */
#include "base/json.h"
#include "base/utf8.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <system_error>

namespace korvo {

namespace {


// Replaces each byte that is not part of a valid UTF-8 sequence with U+FFFD.
void fixUtf8(std::string& s) {
  // The valid prefix is scanned first, so text that is already valid returns without a copy.
  size_t i = 0;
  size_t size = 0;
  while (i < s.size() && decodeUtf8Rune(s, i, &size) >= 0) i += size;
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    // size is used to move on after a bad byte too, so decodeUtf8Rune has to set it to at least 1
    // on failure or the loop would not end. The bytes 'a' 0xff 'b' become 'a', the three bytes of
    // U+FFFD, 'b'.
    if (decodeUtf8Rune(s, i, &size) < 0) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s, i, size);
    }
    i += size;
  }
  s = std::move(out);
}

// Builds the value tree for basic_parser. Differs from Boost's own builder in
// two ways: repeated keys move to the place of their last occurrence, and
// doubles are read again with from_chars so they are correctly rounded.
class Builder {
 public:
  // basic_parser reads these four limits from its handler. The largest size_t leaves sizes
  // unbounded, so nesting depth is the one limit parseJson sets.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using ec_t = json::error_code;
  using sv_t = json::string_view;

  // result_ is built from the member sp_, not from the parameter, which has been moved from by
  // then; sp_ must therefore stay declared before result_.
  explicit Builder(json::storage_ptr sp) : sp_(std::move(sp)), result_(sp_) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    open();
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // The array has to leave the frame before pop_back destroys it, and the pop has to come before
    // add(), which attaches the value to whatever frame is then on top.
    json::value v(std::move(stack_.back().array));
    stack_.pop_back();
    add(std::move(v));
    return true;
  }
  bool on_object_begin(ec_t&) {
    open();
    stack_.back().isObject = true;
    return true;
  }
  // Closes the top object. With no repeated key the members already stand in the right order and
  // the object is moved out whole; otherwise it is rebuilt in the order of last occurrence.
  bool on_object_end(std::size_t, ec_t&) {
    Frame& f = stack_.back();
    json::value v(sp_);
    if (f.order.empty()) {
      v = std::move(f.object);
    } else {
      // Some key repeated: lay members out by their last occurrence.
      std::vector<size_t> idx(f.object.size());
      std::iota(idx.begin(), idx.end(), size_t{0});
      // For {"a":1,"b":2,"a":3} the object holds a, b and order is {2, 1}, so idx becomes {1, 0}
      // and the result is {"b":2,"a":3}.
      std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return f.order[a] < f.order[b]; });
      json::object sorted(sp_);
      sorted.reserve(f.object.size());
      auto* members = f.object.begin();
      for (size_t i : idx) sorted.emplace(members[i].key(), std::move(members[i].value()));
      v = std::move(sorted);
    }
    // f refers into stack_ and dangles from here on; v no longer depends on it.
    stack_.pop_back();
    add(std::move(v));
    return true;
  }
  // The parser may deliver one string in several pieces, for instance around escapes. They gather
  // in text_ until on_string brings the last one.
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    // Repair waits for the whole string, because a multi-byte character may be split between two
    // pieces and each half alone would look invalid.
    fixUtf8(text_);
    json::value v(sp_);
    v.emplace_string().assign(text_.data(), text_.size());
    text_.clear();
    add(std::move(v));
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    // Keys are repaired before they are compared, so two keys that differ only in invalid bytes
    // become the same key and count as a repeat.
    fixUtf8(text_);
    stack_.back().key.swap(text_);
    // After the swap text_ holds the frame's previous key, which would otherwise run into the next
    // string.
    text_.clear();
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Receives integers that fit int64_t. The sign is looked for in number_ first, since the first
  // character of a number delivered in pieces is there and not in s.
  bool on_int64(int64_t i, sv_t s, ec_t&) {
    // "-0" stays a negative zero so that it is written back as "-0".
    const bool negativeZero = i == 0 && (number_.empty() ? (!s.empty() && s[0] == '-') : number_[0] == '-');
    number_.clear();
    add(negativeZero ? json::value(-0.0, sp_) : json::value(i, sp_));
    return true;
  }
  // Boost calls this for integers above the int64_t maximum only, so the value kind tells
  // JsonReader::int64 that the number does not fit.
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    number_.clear();
    add(json::value(u, sp_));
    return true;
  }
  // Reads the complete number text again and uses the parser's own result, rough, just to tell
  // underflow from overflow. "-1e-400" is out of range with a rough value near zero and becomes
  // -0.0; "1e400" is refused.
  bool on_double(double rough, sv_t s, ec_t& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    if (err != std::errc() || end != number_.data() + number_.size()) {
      // A number too small for a double reads as a zero of its sign; one too
      // large is refused.
      // from_chars leaves d alone when out of range, so ask the rough value.
      if (err == std::errc::result_out_of_range && std::isfinite(rough) && std::fabs(rough) < 1) {
        d = std::copysign(0.0, rough);
      } else {
        // Kept for parseJson, which names the number in its error; the syntax checker would find
        // nothing wrong with it.
        badNumber_ = number_;
        ec = std::make_error_code(std::errc::result_out_of_range);
        return false;
      }
    }
    number_.clear();
    add(json::value(d, sp_));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    add(json::value(b, sp_));
    return true;
  }
  bool on_null(ec_t&) {
    add(json::value(nullptr, sp_));
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  // Complete only after the parser has finished without an error; parseJson moves the value out.
  json::value& result() { return result_; }
  const std::string& badNumber() const { return badNumber_; }

 private:
  // One array or object still being read. isObject tells which of the two containers is in use,
  // and key is the name waiting for its value. order is either empty or exactly as long as object,
  // entry k belonging to member k.
  struct Frame {
    explicit Frame(const json::storage_ptr& sp) : array(sp), object(sp) {}
    bool isObject = false;
    json::array array;
    json::object object;
    std::string key;
    // Once a key repeats: the input position of each member's last occurrence.
    std::vector<size_t> order;
    size_t count = 0;  // members seen, repeats included
  };

  void open() {
    // Room for the usual nesting at once, rather than growing 1, 2, 4.
    if (stack_.capacity() == 0) stack_.reserve(4);
    // May move the existing frames, so no reference into stack_ may be held across a call to
    // open().
    stack_.emplace_back(sp_);
  }

  // Puts a finished value where it belongs: into the result when nothing is open, else at the end
  // of the open array or under the pending key of the open object.
  void add(json::value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (!f.isObject) {
      f.array.push_back(std::move(v));
      return;
    }
    const size_t seq = f.count++;
    auto it = f.object.find(f.key);
    if (it == f.object.end()) {
      f.object.emplace(f.key, std::move(v));
      // Once order is in use, each new member needs its entry, or the indexes of order and object
      // would drift apart.
      if (!f.order.empty()) f.order.push_back(seq);
      return;
    }
    // First repeat in this object. Until now every member was new, so each one's input position
    // equals its index and the list can be filled in afterwards with 0, 1, 2 and so on. Objects
    // without repeats never pay for it.
    if (f.order.empty()) {
      f.order.resize(f.object.size());
      std::iota(f.order.begin(), f.order.end(), size_t{0});
    }
    // The later value replaces the earlier one; the member keeps its place in the object until
    // on_object_end sorts.
    it->value() = std::move(v);
    f.order[static_cast<size_t>(it - f.object.begin())] = seq;
  }

  json::storage_ptr sp_;
  std::vector<Frame> stack_;
  json::value result_;
  // Text of the string or key being read; empty between them.
  std::string text_;
  // Earlier pieces of the number being read; each handler that completes a number clears it, or
  // the next number would start with old digits.
  std::string number_;
  std::string badNumber_;
};

// A byte as syntax errors show it, in single quotes ('\'' for a quote, '"'
// for a double quote): \a \b \f \n \r \t \v \\ by name; other control
// bytes as \xXX; other ASCII as itself; 0x80-0xA0 and 0xAD as \u00XX; other
// bytes as the character U+00XX in UTF-8.
std::string quoteChar(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else if (c < 0x80) {
        q += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {  // not printable as U+00XX
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else {  // the character U+00XX, in UTF-8
        // Two-byte UTF-8: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9, the character U+00E9.
        q += static_cast<char>(0xc0 | (c >> 6));
        q += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  q += '\'';
  return q;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the first syntax error of a document that failed to parse and words
// it for the error reply ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", ...). Only run on failure, so speed
// does not matter.
class SyntaxChecker {
 public:
  // Keeps a view only, so the text must outlive the checker.
  explicit SyntaxChecker(std::string_view s) : s_(s) {}

  // The error text, or "" when the checker finds nothing wrong.
  std::string run() {
    skipSpace();
    // Stops after the first value and does not look at what follows it.
    return value(0) ? std::string() : message_;
  }

 private:
  bool end() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!end() && isJsonSpace(s_[i_])) ++i_;
  }
  // Returns false, as fail() and unpaired() do, so that a caller can set the message and give up
  // in one return statement.
  bool eof() {
    message_ = "unexpected end of JSON input";
    return false;
  }
  // Needs i_ inside the text, so callers test end() first. It shows the single byte at i_: for a
  // character of several bytes that is its first byte, read as U+00XX.
  bool fail(std::string_view context) {
    message_ = "invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " ";
    message_.append(context);
    return false;
  }

  // depth counts the containers already open around this value. It grows on entering one, so
  // kMaxJsonDepth nested levels pass and the next is refused, which also bounds the recursion.
  bool value(size_t depth) {
    if (end()) return eof();
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (s_[i_] == '-' || isDigit(s_[i_])) return number();
        return fail("looking for beginning of value");
    }
  }

  bool object(size_t depth) {
    if (depth > kMaxJsonDepth) {
      message_ = "exceeded max depth";
      return false;
    }
    ++i_;
    skipSpace();
    if (end()) return eof();
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (end()) return eof();
      // Reached again after each comma, so a trailing one is an error: {"a":1,} reports '}'
      // looking for beginning of object key string.
      if (s_[i_] != '"') return fail("looking for beginning of object key string");
      if (!string()) return false;
      skipSpace();
      if (end()) return eof();
      if (s_[i_] != ':') return fail("after object key");
      ++i_;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (end()) return eof();
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail("after object key:value pair");
      ++i_;
      skipSpace();
    }
  }

  bool array(size_t depth) {
    if (depth > kMaxJsonDepth) {
      message_ = "exceeded max depth";
      return false;
    }
    ++i_;
    skipSpace();
    if (end()) return eof();
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // An empty array was handled above, so a ']' here follows a comma, and [1,] fails in value()
      // with "looking for beginning of value".
      if (!value(depth)) return false;
      skipSpace();
      if (end()) return eof();
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail("after array element");
      ++i_;
      skipSpace();
    }
  }

  // Four hex digits after "\u"; -1 after setting the message.
  int32_t hex4() {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (end()) {
        eof();
        return -1;
      }
      const int d = hexDigit(s_[i_]);
      if (d < 0) {
        fail("in \\u hexadecimal character escape");
        return -1;
      }
      // Four digits give at most 0xffff, so a good result is never negative and -1 is free to mean
      // failure.
      v = v << 4 | d;
      ++i_;
    }
    return v;
  }

  // Checks a string value or an object key; i_ stands on the opening quote and ends up after the
  // closing one.
  bool string() {
    ++i_;
    for (;;) {
      if (end()) return eof();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
      // for control characters. They pass here unchecked, since the parser accepts invalid UTF-8
      // too.
      if (static_cast<unsigned char>(c) < 0x20) return fail("in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (end()) return eof();
      const char e = s_[i_];
      if (e != 'u') {
        if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos) {
          return fail("in string escape code");
        }
        ++i_;
        continue;
      }
      ++i_;
      const int32_t u = hex4();
      if (u < 0) return false;
      // A low surrogate is valid only straight after a high one, and that case is consumed below,
      // so one met here stands alone.
      if (u >= 0xdc00 && u <= 0xdfff) return unpaired();
      if (u >= 0xd800 && u <= 0xdbff) {
        if (s_.substr(i_, 2) != "\\u") return unpaired();
        i_ += 2;
        const int32_t low = hex4();
        if (low < 0) return false;
        if (low < 0xdc00 || low > 0xdfff) return unpaired();
      }
    }
  }

  bool unpaired() {
    message_ = "unpaired UTF-16 surrogate in string escape";
    return false;
  }

  bool number() {
    if (s_[i_] == '-') {
      ++i_;
      if (end()) return eof();
    }
    // A leading zero ends the integer part. In [01] the number is just 0, and array() then reports
    // '1' after array element.
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigit(s_[i_])) {
      while (!end() && isDigit(s_[i_])) ++i_;
    } else {
      return fail("in numeric literal");
    }
    // Running out of text after the integer digits is no error, but after a '.', an exponent
    // letter or its sign at least one digit has to follow.
    if (!end() && s_[i_] == '.') {
      ++i_;
      if (end()) return eof();
      if (!isDigit(s_[i_])) return fail("after decimal point in numeric literal");
      while (!end() && isDigit(s_[i_])) ++i_;
    }
    if (!end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (end()) return eof();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (end()) return eof();
      }
      if (!isDigit(s_[i_])) return fail("in exponent of numeric literal");
      while (!end() && isDigit(s_[i_])) ++i_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    // value() has already matched the first letter, so comparison starts with the second. "trUe"
    // gives: invalid character 'U' in literal true (expecting 'u').
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (end()) return eof();
      if (s_[i_] != word[k]) {
        return fail(strformat("in literal %s (expecting %s)", word,
                              quoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string message_;
};

void appendDouble(std::string& out, double d) {
  // JSON has no text for infinities and NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise get an exponent. 1e20 is
  // written out with all its digits, 1e21 becomes 1e+21.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, err] = std::to_chars(buf, buf + sizeof buf, d,
                                  exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)err;  // 64 bytes hold any shortest double in either form
  size_t n = static_cast<size_t>(end - buf);
  // No leading zero in the exponent: e-7, not e-07.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" has n = 5: the 7 moves over the 0 and n drops to 4, giving "1e-7". Exponents such as
    // -10 or -100 do not match the test above.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void appendIndent(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// indent < 0: compact.
void write(std::string& out, const json::value& v, int indent) {
  // indent is the nesting level of v itself, and a negative one is passed down unchanged so the
  // whole tree stays compact. The recursion goes as deep as the tree does.
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      appendDouble(out, v.get_double());
      return;
    case json::kind::string: {
      const json::string& s = v.get_string();
      appendJsonString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array: {
      const json::array& a = v.get_array();
      out += '[';
      const int inner = indent < 0 ? indent : indent + 1;
      bool first = true;
      for (const json::value& e : a) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) appendIndent(out, static_cast<size_t>(inner));
        write(out, e, inner);
      }
      // The closing bracket goes on its own line at the container's level; an empty container
      // skips this and stays "[]".
      if (indent >= 0 && !a.empty()) appendIndent(out, static_cast<size_t>(indent));
      out += ']';
      return;
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      out += '{';
      const int inner = indent < 0 ? indent : indent + 1;
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) appendIndent(out, static_cast<size_t>(inner));
        appendJsonString(out, std::string_view(m.key().data(), m.key().size()));
        out += indent >= 0 ? ": " : ":";
        write(out, m.value(), inner);
      }
      if (indent >= 0 && !o.empty()) appendIndent(out, static_cast<size_t>(indent));
      out += '}';
      return;
    }
  }
}

// Folds a character for name matching: a-z to A-Z, U+017F (long s) to 'S',
// U+212A (Kelvin sign) to 'K', anything else unchanged. For ASCII field names
// this equals Unicode simple case folding.
int32_t foldRune(int32_t r) {
  // The two non-ASCII characters are there because simple case folding equates them with ASCII
  // letters, so a key spelled with U+017F in place of 's' still matches the field.
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  if (r == 0x17f) return 'S';
  if (r == 0x212a) return 'K';
  return r;
}

Error typeError(const json::value& v, std::string_view name, std::string_view type) {
  // For 1.5 in an int64 field the kind alone would read "cannot unmarshal number", which hides
  // what is wrong, so the value is added.
  if (v.is_number() && type == "int64") {  // a fraction, exponent or overflow: show it
    std::string text;
    write(text, v, -1);
    return errorf("json: cannot unmarshal number %s into field \"%s\" of type %s", text, name, type);
  }
  return errorf("json: cannot unmarshal %s into field \"%s\" of type %s", jsonKindName(v), name, type);
}

}  // namespace

const Error& trailingJsonDataError() {
  static const Error e = Error::make("request must contain one JSON value");
  return e;
}

Result<json::value> parseJson(std::string_view text, json::storage_ptr sp) {
  // Boost.JSON and the containers may throw, for instance when memory runs out; callers get an
  // Error instead.
  try {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    options.allow_invalid_utf8 = true;  // replaced by U+FFFD in the builder
    json::basic_parser<Builder> parser(options, std::move(sp));
    json::error_code ec;
    // false says that no more input follows, so a document that breaks off sets ec. used covers
    // the value and white space around it, which is why a final newline is not trailing data.
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      // Has to be tested first: the number's own error also arrives in ec, and the more general
      // wording below would lose the number.
      if (!parser.handler().badNumber().empty()) {
        return errorf("json: number %s is out of range", parser.handler().badNumber());
      }
      if (ec == json::error::too_deep) return Error::make("exceeded max depth");
      std::string message = SyntaxChecker(text).run();
      // The checker and the parser may disagree about a text; the parser's verdict stands and its
      // own message is used.
      if (message.empty()) message = "invalid JSON: " + ec.message();
      return Error::make(std::move(message));
    }
    if (used < text.size()) return trailingJsonDataError();
    return std::move(parser.handler().result());
  } catch (const std::exception& e) {
    return errorf("json: %s", e.what());
  }
}

Result<json::object> parseJsonObject(std::string_view text, json::storage_ptr sp) {
  Result<json::value> v = parseJson(text, std::move(sp));
  if (!v.ok()) return v.error();
  // Valid JSON of another kind is an error as well: [1] gives "json: cannot unmarshal array into
  // an object".
  if (!v->is_object()) return errorf("json: cannot unmarshal %s into an object", jsonKindName(*v));
  return std::move(v->get_object());
}

void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // s[start, i) is the run of bytes that need no escape and are not yet written. It is flushed
  // before each escape and once at the end, so plain text is copied in large pieces.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    size_t size = 0;
    const int32_t r = decodeUtf8Rune(s, i, &size);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r < 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string formatJsonDouble(double d) {
  std::string out;
  appendDouble(out, d);
  return out;
}

std::string compactJson(const json::value& v) {
  std::string out;
  write(out, v, -1);
  return out;
}

std::string indentJson(const json::value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

std::string_view jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

bool jsonNameMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < field.size()) {
    const auto ka = static_cast<unsigned char>(key[i]);
    const auto fb = static_cast<unsigned char>(field[j]);
    // The top bit is clear in both bytes only if both are ASCII; such pairs need no decoding.
    if ((ka | fb) < 0x80) {
      // Two ASCII characters: letters fold to lower case, nothing else does.
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
      if (lower(ka) != lower(fb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t ki = 0;
    size_t fj = 0;
    // An invalid byte counts as U+FFFD.
    int32_t a = decodeUtf8Rune(key, i, &ki);
    int32_t b = decodeUtf8Rune(field, j, &fj);
    if (a < 0) a = 0xfffd;
    if (b < 0) b = 0xfffd;
    if (foldRune(a) != foldRune(b)) return false;
    // The two sides may advance by different amounts: U+212A takes three bytes in the key and
    // matches a one-byte 'k' in the field.
    i += ki;
    j += fj;
  }
  // Both have to be used up, or "id" would match "ids".
  return i == key.size() && j == field.size();
}

// Keys that differ only in case are separate members of the tree, so several can match one name.
// *found is written only on a match, so the caller sets it to null beforehand, and it may be set
// even when an error is returned. It points into object_.
Error JsonReader::lastAssigned(std::string_view name, std::string_view type,
                                bool (*accepts)(const json::value&), const json::value** found) const {
  // Every matching member is taken in input order, so the last one that is
  // not null wins; null assigns nothing. A member of the wrong type does not
  // stop the walk, but the first one found is returned and nothing assigned.
  Error first;
  for (const auto& m : object_) {
    if (!jsonNameMatches(std::string_view(m.key().data(), m.key().size()), name)) continue;
    const json::value& e = m.value();
    if (e.is_null()) continue;
    if (!accepts(e)) {
      if (first.ok()) first = typeError(e, name, type);
      continue;
    }
    *found = &e;
  }
  return first;
}

// Unlike lastAssigned, a null counts here: the last matching member is returned whatever its kind,
// and a null pointer means there is none.
const json::value* JsonReader::raw(std::string_view name) const {
  const json::value* found = nullptr;
  for (const auto& m : object_) {
    if (jsonNameMatches(std::string_view(m.key().data(), m.key().size()), name)) found = &m.value();
  }
  return found;
}

// *out keeps its value when the member is missing, null or of the wrong type, so a caller can fill
// in a default first. boolean() and int64() do the same.
Error JsonReader::str(std::string_view name, std::string* out) const {
  const json::value* v = nullptr;
  RETURN_IF_ERROR(lastAssigned(name, "string", [](const json::value& e) { return e.is_string(); }, &v));
  if (v != nullptr) *out = std::string(v->get_string().data(), v->get_string().size());
  return Error();
}

Error JsonReader::boolean(std::string_view name, bool* out) const {
  const json::value* v = nullptr;
  RETURN_IF_ERROR(lastAssigned(name, "bool", [](const json::value& e) { return e.is_bool(); }, &v));
  if (v != nullptr) *out = v->get_bool();
  return Error();
}

Error JsonReader::int64(std::string_view name, int64_t* out) const {
  const json::value* v = nullptr;
  // "-0" is held as a negative zero (so it is written back as "-0"); as an
  // integer it is 0.
  auto isInteger = [](const json::value& e) {
    // Other doubles are refused even when whole, so 2.0 is a type error, and so is
    // 9223372036854775808, which is held as uint64.
    return e.is_int64() || (e.is_double() && e.get_double() == 0 && std::signbit(e.get_double()));
  };
  RETURN_IF_ERROR(lastAssigned(name, "int64", isInteger, &v));
  if (v != nullptr) *out = v->is_int64() ? v->get_int64() : 0;
  return Error();
}

// Tells three cases apart: a missing member leaves *out alone, null empties it and sets *wasNull,
// and an array replaces it. The last matching member decides, even if it is null.
Error JsonReader::strList(std::string_view name, std::vector<std::string>* out, bool* wasNull) const {
  if (wasNull != nullptr) *wasNull = false;
  const json::value* v = raw(name);
  if (v == nullptr) return Error();
  if (v->is_null()) {
    if (wasNull != nullptr) *wasNull = true;
    out->clear();
    return Error();
  }
  if (!v->is_array()) return typeError(*v, name, "[]string");
  // Filled apart from *out, so an element of the wrong type leaves the caller's list as it was.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    // A null element becomes an empty string and keeps its place, so positions match the input.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return typeError(e, name, "string");
    }
  }
  *out = std::move(list);
  return Error();
}

}  // namespace korvo
