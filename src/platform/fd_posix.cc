#include "platform/fd_posix.h"

#include <poll.h>

#include <cerrno>

#include "platform/native_error.h"

namespace korvo {

Error writeAllFd(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor set not to block: wait until it takes more. A reader
        // that went away makes the next write fail.
        pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return lastNativeError("write " + std::string(what));
        continue;
      }
      return lastNativeError("write " + std::string(what));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace korvo
