#include "platform/path_util.h"

namespace korvo {

namespace {
bool isSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  // "C:x" is relative to the current directory of drive C, "\x" to the
  // current drive: neither names one place.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && isSeparator(path[2]);
}

}  // namespace korvo
