// POSIX-only helpers shared by the *_posix.cc files of this folder: the file
// descriptor owner and whole-buffer writes. Any thread.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/scoped_handle.h"

namespace korvo {

struct FdTraits {
  using Type = int;
  static int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
};
using ScopedFd = ScopedHandle<FdTraits>;

// Writes every byte, retrying interrupted and short writes and waiting while
// a non-blocking descriptor is full. `what` names the target in the error.
Error writeAllFd(int fd, std::string_view bytes, std::string_view what);

}  // namespace korvo
