// Program entry: host mode when the first argument is exactly --host,
// otherwise the installer.
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "core/host.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  korvo::limitAllocatorPools();
  korvo::setUpCryptoLibrary();
  std::vector<std::string> args = korvo::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program itself
  if (!args.empty() && args.front() == "--host") {
    args.erase(args.begin());
    return korvo::runApplication(korvo::defaultBuildSettings(), args);
  }
  return korvo::runInstaller(korvo::defaultBuildSettings(), args);
}
