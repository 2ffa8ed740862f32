// Error values and Result<T>. Errors are plain values: a message and an
// optional cause. Any thread may create, copy and inspect them.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strformat.h"

namespace korvo {

class [[nodiscard]] Error {
 public:
  // Where a native error code came from; lets callers tell "errno 0" and
  // "GetLastError() == 0" apart from an ordinary message.
  enum class Domain : uint8_t { kNone, kPosix, kWindows };

  Error() = default;  // success

  // A new error with the given text and no cause.
  static Error make(std::string message);
  // A native error (errno or GetLastError value) with its system text.
  static Error native(Domain domain, int64_t code, std::string message);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true on failure

  // The full text, cause included where the format put it.
  const std::string& message() const;
  const Error* cause() const { return rep_ ? rep_->cause.get() : nullptr; }
  Domain domain() const { return rep_ ? rep_->domain : Domain::kNone; }
  int64_t code() const { return rep_ ? rep_->code : 0; }

  // Identity of this error value: copies share it, so a sentinel declared once
  // can be recognised anywhere in a chain with is().
  bool sameAs(const Error& other) const { return rep_ && rep_ == other.rep_; }

  // Drops the error on purpose. Functions that fail return [[nodiscard]]
  // values, so a dropped error is always written out where the choice is made.
  void discard() const {}

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    Domain domain = Domain::kNone;
    int64_t code = 0;
  };
  friend Error wrapError(std::string message, const Error& cause);
  std::shared_ptr<const Rep> rep_;
};

// Builds an error from a format with %s %d %v %x %08x %w; %w inserts the text
// of an Error argument and keeps that error as the cause.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  FormatArg list[] = {FormatArg(args)..., FormatArg()};
  const Error* cause = nullptr;
  for (const FormatArg& a : list) {
    if (a.error != nullptr && !a.error->ok()) cause = a.error;
  }
  std::string text = formatList(fmt, list, sizeof...(Args));
  if (cause == nullptr) return Error::make(std::move(text));
  return wrapError(std::move(text), *cause);
}

// wrap("download failed: %w", cause): shorthand for errorf with one cause.
inline Error wrap(std::string_view fmt, const Error& cause) {
  return errorf(fmt, cause);
}

Error wrapError(std::string message, const Error& cause);

// True when err or any of its causes is the sentinel value.
bool is(const Error& err, const Error& sentinel);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    assert(!error_.ok());
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

#define KORVO_CONCAT_INNER(a, b) a##b
#define KORVO_CONCAT(a, b) KORVO_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    ::korvo::Error korvo_err_ = (expr);                \
    if (!korvo_err_.ok()) return korvo_err_;           \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr)                                    \
  auto KORVO_CONCAT(korvo_res_, __LINE__) = (expr);                    \
  if (!KORVO_CONCAT(korvo_res_, __LINE__).ok())                        \
    return KORVO_CONCAT(korvo_res_, __LINE__).error();                 \
  lhs = std::move(KORVO_CONCAT(korvo_res_, __LINE__)).value()

}  // namespace korvo
