/*
 * Asks the system for the host name and Linux's /proc for the running executable's path.
 */
#include "platform/system_info.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/native_error.h"

namespace korvo {

std::string hostName() {
  // Zeroed and one byte longer than gethostname may fill, so the name stays NUL-terminated even
  // when cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> programPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nativeError("read /proc/self/exe", ec.value());
  return utf8Path(p);
}

}  // namespace korvo
