/*
 * Decides by the first character alone; an empty path is not absolute.
 */
#include "platform/path_util.h"

namespace korvo {

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace korvo
