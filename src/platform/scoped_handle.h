// A move-only owner for one native handle (fd, HANDLE, ...): reset() closes
// the old value first. The platform files instantiate it with their traits.
// Not thread-safe: one owner, one thread at a time.
#pragma once

#include <utility>

namespace korvo {

// Traits provide: using Type; static Type invalid(); static void close(Type).
template <class Traits>
class ScopedHandle {
 public:
  using Type = typename Traits::Type;

  ScopedHandle() : h_(Traits::invalid()) {}
  explicit ScopedHandle(Type h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Type get() const { return h_; }
  bool valid() const { return h_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }

  void reset(Type h = Traits::invalid()) {
    Type old = std::exchange(h_, h);
    if (old != Traits::invalid()) Traits::close(old);
  }
  Type release() { return std::exchange(h_, Traits::invalid()); }

 private:
  Type h_;
};

}  // namespace korvo
