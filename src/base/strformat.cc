/*
 * Expands a format string in one left-to-right pass: formatList copies plain characters and hands
 * one argument per verb to appendValue or appendHex. The argument's own kind picks the output
 * form, so of the verb letters just x changes the result.
 */
#include "base/strformat.h"

#include <cstdio>

#include "base/error.h"

namespace korvo {

namespace {

void appendValue(std::string& out, const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kNone:
      out += "%!(MISSING)";
      break;
    case FormatArg::Kind::kText:
      out.append(a.text);
      break;
    case FormatArg::Kind::kSigned:
      out += std::to_string(a.i);
      break;
    case FormatArg::Kind::kUnsigned:
      out += std::to_string(a.u);
      break;
    case FormatArg::Kind::kBool:
      out += a.b ? "true" : "false";
      break;
    case FormatArg::Kind::kError:
      out += a.error->ok() ? "<nil>" : a.error->message();
      break;
  }
}

// A negative number appears as its 64-bit two's complement, so -1 gives sixteen f digits. Width is
// a minimum, padded with zeros: 255 at width 8 gives 000000ff.
void appendHex(std::string& out, const FormatArg& a, int width) {
  uint64_t v = a.kind == FormatArg::Kind::kSigned ? static_cast<uint64_t>(a.i) : a.u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  out += buf;
}

}  // namespace

// args must hold count + 1 entries: the extra kNone one at args[count] serves verbs that have run
// out of arguments.
std::string formatList(std::string_view fmt, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end is copied as text.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char v = fmt[++i];
    if (v == '%') {
      out += '%';
      continue;
    }
    int width = 0;
    if (v == '0') {  // %08x
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
        width = width * 10 + (fmt[++i] - '0');
      }
      v = i + 1 < fmt.size() ? fmt[++i] : 'x';
    }
    const FormatArg& a = next < count ? args[next] : args[count];
    ++next;
    if (v == 'x') {
      appendHex(out, a, width);
    } else {
      appendValue(out, a);  // %s %d %v %w
    }
  }
  return out;
}

}  // namespace korvo
