#include "platform/process_env.h"

#include <cstdlib>

extern char** environ;

namespace korvo {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

char pathListSeparator() { return ':'; }

std::string defaultShell() {
  // A relative $SHELL would be looked up from whatever directory the engine
  // runs a command in.
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

namespace {

// $<variable> when it is absolute, else $HOME/<homeSuffix>; "" without HOME.
std::string xdgBaseDir(const char* variable, const char* homeSuffix) {
  const std::vector<std::string> env = processEnvironment();
  const std::string xdg = envValue(env, variable);
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = envValue(env, "HOME");
  return home.empty() ? std::string() : home + homeSuffix;
}

}  // namespace

std::string userDataBaseDir() { return xdgBaseDir("XDG_DATA_HOME", "/.local/share"); }

std::string userHomeDir() { return envValue(processEnvironment(), "HOME"); }

std::string userConfigDir() { return xdgBaseDir("XDG_CONFIG_HOME", "/.config"); }

}  // namespace korvo
