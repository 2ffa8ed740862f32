/*
 * Checks JSON-RPC text against the JSON grammar without building a value tree, so that ids,
 * results and errors can be passed on byte for byte. Scanner moves a cursor over the text, and
 * scanMembers uses it to walk one object and hand each key with the raw slice of its value to a
 * callback. scanJsonObject collects those pairs for findRawMember to search, while
 * parseRPCResponse sorts them straight into the fields of a response. Only an error member is
 * decoded into values. String escapes are decoded after scanning, by code that relies on the
 * scanner having checked them.
 */
#include "engine/rpc_message.h"

#include <cstring>

namespace korvo {

namespace {

// Most arrays and objects open at once inside one member value (empty ones
// not counted); one more is refused.
constexpr size_t kMaxScanDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a character that is no hex digit is what lets the scanner refuse a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate, which decodeChecked ensures by replacing or joining
// them first. U+20AC, for example, takes the three-byte branch and becomes e2 82 ac.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Needs four checked hex digits from i on: there is no bounds test, and the -1 of hexValue would
// spoil the sum.
uint32_t hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<uint32_t>(hexValue(s[i + k]));
  return v;
}

// Decodes the inside of a string that the scanner has already checked. A
// \u escape of a lone surrogate becomes U+FFFD; other bytes, invalid UTF-8
// included, are copied as they are.
std::string decodeChecked(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // The scanner accepts no string that ends in a lone backslash, so a character follows here.
    char e = body[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r = hex4(body, i + 1);
        // Stops on the last hex digit, because the loop's own ++i steps past it.
        i += 4;
        // With i on the last digit of the first escape, a second one fills i + 1 to i + 6, so i +
        // 6 must still lie inside the body.
        if (r >= 0xd800 && r < 0xdc00 && i + 6 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          uint32_t lo = hex4(body, i + 3);
          if (lo >= 0xdc00 && lo < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          } else {
            r = 0xfffd;
          }
        } else if (r >= 0xd800 && r < 0xe000) {
          r = 0xfffd;
        }
        appendUtf8(out, r);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  // The '\0' at the end matches no JSON token, so the callers' comparisons fail there without a
  // bounds test of their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  Error fail(std::string_view what) const {
    if (atEnd()) return errorf("invalid JSON: unexpected end of input (%s)", what);
    return errorf("invalid JSON: %s at offset %d", what, static_cast<int64_t>(i_));
  }

  Error expect(char c) {
    skipSpace();
    if (peek() != c) return fail(std::string("expected '") + c + "'");
    ++i_;
    return Error();
  }

  // A string starting at the quote; *body receives its inside, *escaped
  // whether it holds escapes.
  Error string(std::string_view* body, bool* escaped) {
    // White space is not skipped here; callers do that first.
    if (peek() != '"') return fail("expected string");
    const size_t start = ++i_;
    bool esc = false;
    for (;;) {
      // The plain run between special bytes is the common case.
      i_ += jsonPlainRun(s_.data() + i_, s_.size() - i_, false);
      if (atEnd()) return fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') break;
      if (c != '\\') return fail("control character in string");
      esc = true;
      ++i_;
      // At the end of the text this is '\0', which falls through to the bad escape branch, and
      // fail then reports the end of input.
      const char e = peek();
      if (e == 'u') {
        // i_ is on the u, so its fourth digit is at i_ + 4. Surrogates pass here and are dealt
        // with when the string is decoded.
        if (i_ + 4 >= s_.size()) return fail("short \\u escape");
        for (size_t k = 1; k <= 4; ++k) {
          if (hexValue(s_[i_ + k]) < 0) return fail("bad \\u escape");
        }
        i_ += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                 e == 't') {
        ++i_;
      } else {
        return fail("bad escape");
      }
    }
    if (body != nullptr) *body = s_.substr(start, i_ - start);
    if (escaped != nullptr) *escaped = esc;
    ++i_;  // closing quote
    return Error();
  }

  // A leading zero ends the integer part, so 01 is read as 0 and the 1 left over is refused by the
  // caller, which expects a comma or a closer.
  Error number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++i_;
    } else {
      return fail("bad number");
    }
    if (peek() == '.') {
      ++i_;
      if (!isDigit(peek())) return fail("bad number");
      while (isDigit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!isDigit(peek())) return fail("bad number");
      while (isDigit(peek())) ++i_;
    }
    return Error();
  }

  Error literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return Error();
  }

  // One value of any kind; nesting is tracked on an explicit stack so deep
  // input cannot exhaust the thread's stack.
  Error value() {
    // The closers still expected, innermost last; a string, so that the
    // usual shallow nesting fits in place without an allocation.
    std::string open;
    // Each turn reads one scalar, one empty container or the opening of a filled one. For
    // {"a":[1,2]} the stack grows to }] before the 1 is read; the comma starts another turn for
    // the 2, then both closers are popped and the empty stack ends the value.
    for (;;) {
      skipSpace();
      bool closed = false;  // a complete value has just been read
      switch (peek()) {
        case '{':
          ++i_;
          skipSpace();
          if (peek() == '}') {
            ++i_;
            closed = true;
          } else {
            if (open.size() >= kMaxScanDepth) return fail("nesting too deep");
            open.push_back('}');
            // The first key and its colon are taken here, so that the next turn starts at the
            // member's value, just as it does for an array element.
            RETURN_IF_ERROR(string(nullptr, nullptr));
            RETURN_IF_ERROR(expect(':'));
          }
          break;
        case '[':
          ++i_;
          skipSpace();
          if (peek() == ']') {
            ++i_;
            closed = true;
          } else {
            if (open.size() >= kMaxScanDepth) return fail("nesting too deep");
            open.push_back(']');
          }
          break;
        case '"':
          RETURN_IF_ERROR(string(nullptr, nullptr));
          closed = true;
          break;
        case 't':
          RETURN_IF_ERROR(literal("true"));
          closed = true;
          break;
        case 'f':
          RETURN_IF_ERROR(literal("false"));
          closed = true;
          break;
        case 'n':
          RETURN_IF_ERROR(literal("null"));
          closed = true;
          break;
        default:
          if (peek() != '-' && !isDigit(peek())) return fail("expected value");
          RETURN_IF_ERROR(number());
          closed = true;
          break;
      }
      // After a complete value: close containers or move to the next element.
      while (closed) {
        // Returns before skipping white space, so a slice taken up to pos() ends with the value's
        // last byte.
        if (open.empty()) return Error();
        skipSpace();
        const char c = peek();
        if (c == open.back()) {
          ++i_;
          // closed stays true, since the container just ended is itself a complete value in the
          // one around it.
          open.pop_back();
          continue;
        }
        if (c != ',') return fail("expected ',' or end of container");
        ++i_;
        // A key must follow the comma in an object, which also refuses a trailing comma. In an
        // array, the next turn refuses a closer in place of a value.
        if (open.back() == '}') {
          skipSpace();
          RETURN_IF_ERROR(string(nullptr, nullptr));
          RETURN_IF_ERROR(expect(':'));
        }
        closed = false;
      }
    }
  }

  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Checks that text is one JSON object and hands each member to
// onMember(key, value) in order, the key decoded.
template <typename OnMember>
Error scanMembers(std::string_view text, OnMember onMember) {
  // Members are handed over before the rest of the text is checked, so a caller must drop what it
  // collected when an error comes back.
  Scanner sc(text);
  RETURN_IF_ERROR(sc.expect('{'));
  sc.skipSpace();
  if (sc.peek() == '}') {
    sc.expect('}').discard();
  } else {
    for (;;) {
      sc.skipSpace();
      std::string_view key;
      bool escaped = false;
      RETURN_IF_ERROR(sc.string(&key, &escaped));
      RETURN_IF_ERROR(sc.expect(':'));
      sc.skipSpace();
      const size_t start = sc.pos();
      RETURN_IF_ERROR(sc.value());
      const std::string_view value = sc.slice(start, sc.pos());
      if (escaped) {
        // The decoded key is a temporary that ends with this statement, so a callback that keeps
        // the key has to copy it. The value is a view into text.
        onMember(std::string_view(decodeChecked(key)), value);
      } else {
        onMember(key, value);
      }
      sc.skipSpace();
      if (sc.peek() == ',') {
        RETURN_IF_ERROR(sc.expect(','));
        continue;
      }
      RETURN_IF_ERROR(sc.expect('}'));
      break;
    }
  }
  sc.skipSpace();
  if (!sc.atEnd()) return sc.fail("data after the object");
  return Error();
}

}  // namespace

// Repeated names are all kept, in the order of the text; choosing between them is left to
// findRawMember.
Result<std::vector<RawMember>> scanJsonObject(std::string_view text) {
  std::vector<RawMember> members;
  members.reserve(8);  // a JSON-RPC message has at most five
  RETURN_IF_ERROR(scanMembers(text, [&](std::string_view key, std::string_view value) {
    members.push_back(RawMember{std::string(key), value});
  }));
  return members;
}

// Searching from the back makes the last match win: with "id":1 followed by "ID":2 the result is
// 2.
std::optional<std::string_view> findRawMember(const std::vector<RawMember>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (jsonNameMatches(it->key, name)) return it->value;
  }
  return std::nullopt;
}

// Gives nullopt for a value that is not a string, such as 5 or null. Only the opening quote is
// tested, so raw has to be a complete value that was already scanned.
std::optional<std::string> rawJsonText(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  return decodeChecked(body);
}

Result<RPCResponse> parseRPCResponse(std::string_view line) {
  // The last member of each name counts, as findRawMember finds it.
  std::optional<std::string_view> version, id, result, error;
  RETURN_IF_ERROR(scanMembers(line, [&](std::string_view key, std::string_view value) {
    // A name written exactly matches no other of the four ignoring case.
    if (key == "result") {
      result = value;
    } else if (key == "id") {
      id = value;
    } else if (key == "jsonrpc") {
      version = value;
    } else if (key == "error") {
      error = value;
    } else {
      if (jsonNameMatches(key, "jsonrpc")) version = value;
      if (jsonNameMatches(key, "id")) id = value;
      if (jsonNameMatches(key, "result")) result = value;
      if (jsonNameMatches(key, "error")) error = value;
    }
  }));
  RPCResponse r;
  // A null jsonrpc counts as missing, whereas a number or an object there fails the whole
  // response.
  if (std::optional<std::string_view> v = version; v && *v != "null") {
    std::optional<std::string> text = rawJsonText(*v);
    if (!text) return Error::make("jsonrpc is not a text");
    r.jsonrpc = std::move(*text);
  }
  if (id) r.id = std::string(*id);
  // Kept as raw text: a null result is stored as the four letters null, which keeps it apart from
  // a missing one.
  if (result) r.result = std::string(*result);
  // A null error means no error, so a reply with "error":null still counts as a success. Anything
  // else that is not an object is refused.
  if (std::optional<std::string_view> v = error; v && *v != "null") {
    Result<json::object> obj = parseJsonObject(*v);
    if (!obj.ok()) return wrap("error member: %w", obj.error());
    JsonReader reader(*obj);
    RPCError e;
    RETURN_IF_ERROR(reader.int64("code", &e.code));
    RETURN_IF_ERROR(reader.str("message", &e.message));
    if (const json::value* d = reader.raw("data"); d != nullptr && !d->is_null()) e.data = *d;
    r.error = std::move(e);
    // The bytes are kept beside the decoded form so that the endpoint can pass the engine's error
    // on unchanged.
    r.rawError = std::string(*v);
  }
  return r;
}

json::object toJson(const RPCError& e) {
  json::object o;
  o["code"] = e.code;
  o["message"] = e.message;
  // Without data the member is left out rather than written as null.
  if (e.data) o["data"] = *e.data;
  return o;
}

}  // namespace korvo
