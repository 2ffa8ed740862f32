// The host process's own environment and the platform conventions built on it
// (PATH list separator, the shell the engine's terminal tools use). Reads
// only; any thread, since the host never changes its environment. mergedEnv
// builds a child's environment from it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvo {

// The host's environment as NAME=value entries, in the order the system
// keeps them.
std::vector<std::string> processEnvironment();

// ':' on POSIX, ';' on Windows.
char pathListSeparator();

// The shell for the engine's terminal tools: "powershell.exe" on Windows;
// on POSIX the user's $SHELL when it is an absolute path, else "/bin/sh".
std::string defaultShell();

using EnvVar = std::pair<std::string, std::string>;

// hostEnv (NAME=value entries) without every entry whose name equals one of
// vars' names in any letter case, then NAME=value for each var with a
// non-empty value. So an empty value removes the variable.
std::vector<std::string> mergedEnv(const std::vector<std::string>& hostEnv, const std::vector<EnvVar>& vars);

}  // namespace korvo
