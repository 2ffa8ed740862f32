// Small path predicates whose answer depends on the platform's path syntax.
// Stateless; any thread.
#pragma once

#include <string_view>

namespace korvo {

// POSIX: starts with '/'. Windows: a drive letter, ':' and a separator, or a
// UNC / device path starting with two separators.
bool isAbsolutePath(std::string_view path);

}  // namespace korvo
