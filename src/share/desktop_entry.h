// Desktop Entry files (the freedesktop.org format of launchers and autostart
// entries): writing a command line into the Exec key so that any path reads
// back as the same arguments, and reading the keys of the main group back.
// Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

// A value of type string: '\' as "\\", newline, tab and carriage return as
// "\n", "\t", "\r", and a leading space as "\s".
std::string desktopStringValue(std::string_view text);

// An Exec value running argv: every argument in double quotes with '"', '`',
// '$' and '\' escaped by a backslash, '%' doubled, then written as a string
// value (so a backslash in an argument is four in the file).
std::string desktopExecValue(const std::vector<std::string>& argv);

// The arguments an Exec value runs: string escapes undone, arguments split at
// unquoted spaces, quotes and their escapes removed, "%%" made '%'. Field
// codes other than "%%" and unbalanced quotes are errors.
Result<std::vector<std::string>> parseDesktopExec(std::string_view value);

// The keys of the "[Desktop Entry]" group with their raw values (escapes
// kept). Comments and blank lines are skipped; a file without that group is
// an error.
Result<std::map<std::string, std::string>> parseDesktopEntry(std::string_view file);

}  // namespace korvo
