// The host process's own environment and the platform conventions built on it
// (PATH list separator, the shell the engine's terminal tools use). Reads
// only; any thread, since the host never changes its environment.
#pragma once

#include <string>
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

}  // namespace korvo
