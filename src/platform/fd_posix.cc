#include "platform/fd_posix.h"

#include <cerrno>

#include "platform/native_error.h"

namespace korvo {

Error writeAllFd(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastNativeError("write " + std::string(what));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace korvo
