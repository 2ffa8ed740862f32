/*
 * Copies the system's environment block into a list and answers the folder questions from it. Each
 * lookup takes a fresh copy and goes through envValue, so a missing variable gives an empty
 * string.
 */
#include "platform/process_env.h"

#include "platform/win_util.h"

namespace korvo {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // A sequence of NUL-terminated entries ended by an empty one.
  for (const wchar_t* p = block; *p != L'\0';) {
    // The view ends at the entry's NUL, so size plus one reaches the next entry: "A=1" advances by
    // 4.
    std::wstring_view entry(p);
    env.push_back(fromUtf16(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

char pathListSeparator() { return ';'; }

std::string defaultShell() { return "powershell.exe"; }

std::string userDataBaseDir() {
  const std::vector<std::string> env = processEnvironment();
  std::string base = envValue(env, "LOCALAPPDATA");
  // A variable that is set but empty also falls through to here.
  if (base.empty()) base = envValue(env, "APPDATA");
  return base;
}

std::string userHomeDir() { return envValue(processEnvironment(), "USERPROFILE"); }

std::string userConfigDir() { return envValue(processEnvironment(), "APPDATA"); }

}  // namespace korvo
