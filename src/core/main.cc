// Program entry: host mode when the first argument is exactly --host.
#include <cstdio>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "core/host.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = korvo::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program itself
  if (!args.empty() && args.front() == "--host") {
    args.erase(args.begin());
    return korvo::runApplication(korvo::defaultBuildSettings(), args);
  }
  // The installer mode is not part of this build yet.
  std::fputs(
      "usage: korvo-share --host [-data-dir DIR] [-ui-port N] [-mcp-port N] [-no-browser=false] "
      "[-start-engine]\n",
      stderr);
  return 2;
}
