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

std::string userDataBaseDir() {
  const std::vector<std::string> env = processEnvironment();
  const std::string xdg = envValue(env, "XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = envValue(env, "HOME");
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string userHomeDir() { return envValue(processEnvironment(), "HOME"); }

std::string userConfigDir() {
  const std::vector<std::string> env = processEnvironment();
  const std::string xdg = envValue(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = envValue(env, "HOME");
  return home.empty() ? std::string() : home + "/.config";
}

}  // namespace korvo
