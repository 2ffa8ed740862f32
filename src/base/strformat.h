// A small printf-like formatter for messages: %s (text), %d (integer),
// %v (default form of any argument), %x and %08x (hex), %w (an Error's text),
// %% (percent). GCC 12 has no <format>; this covers what the messages need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvo {

class Error;

struct FormatArg {
  enum class Kind { kNone, kText, kSigned, kUnsigned, kError, kBool };
  Kind kind = Kind::kNone;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  const Error* error = nullptr;

  FormatArg() = default;
  FormatArg(std::string_view s) : kind(Kind::kText), text(s) {}  // NOLINT
  FormatArg(const std::string& s) : kind(Kind::kText), text(s) {}  // NOLINT
  FormatArg(const char* s) : kind(Kind::kText), text(s) {}  // NOLINT
  FormatArg(bool v) : kind(Kind::kBool), b(v) {}  // NOLINT
  FormatArg(const Error& e) : kind(Kind::kError), error(&e) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::kSigned;
      i = v;
    } else {
      kind = Kind::kUnsigned;
      u = v;
    }
  }
};

std::string formatList(std::string_view fmt, const FormatArg* args, size_t count);

template <class... Args>
std::string strformat(std::string_view fmt, const Args&... args) {
  FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return formatList(fmt, list, sizeof...(Args));
}

}  // namespace korvo
