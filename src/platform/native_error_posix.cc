#include "platform/native_error.h"

#include <cerrno>
#include <cstring>

namespace korvo {

Error nativeError(std::string_view what, long code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += text;
  return Error::native(Error::Domain::kPosix, code, std::move(msg));
}

Error lastNativeError(std::string_view what) { return nativeError(what, errno); }

}  // namespace korvo
