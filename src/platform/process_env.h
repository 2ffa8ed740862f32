// The host process's own environment and the platform conventions built on it
// (PATH list separator, the shell the engine's terminal tools use). Reads
// only; any thread, since the host never changes its environment.
#pragma once

#include <string>
#include <string_view>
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

// The folder for per-user application data, or "" when the environment names
// none: %LOCALAPPDATA%, else %APPDATA% on Windows; $XDG_DATA_HOME when it is
// absolute, else $HOME/.local/share on POSIX.
std::string userDataBaseDir();

// The user's home folder, or "" when the environment names none: $HOME on
// POSIX, %USERPROFILE% on Windows.
std::string userHomeDir();

// The folder for per-user configuration: $XDG_CONFIG_HOME when it is
// absolute, else $HOME/.config on POSIX; %APPDATA% on Windows; "" when the
// environment names none.
std::string userConfigDir();

using EnvVar = std::pair<std::string, std::string>;

// env (NAME=value entries) without every entry whose name equals one of
// vars' names in any letter case, then NAME=value for each var with a
// non-empty value.
std::vector<std::string> mergedEnv(const std::vector<std::string>& env, const std::vector<EnvVar>& vars);

// The value of the entry named exactly `name`, else of the first entry whose
// name matches in another letter case (Windows keeps "Path"); "" when none.
std::string envValue(const std::vector<std::string>& env, std::string_view name);

}  // namespace korvo
