#include "platform/system_info.h"

#include <unistd.h>

#include <climits>

namespace korvo {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace korvo
