// The Windows runtime is a ZIP; tar.gz archives are not read on Windows.
#include "provision/archive_internal.h"

namespace korvo::archive_internal {

Error extractTarGz(const Context&, const std::string& archivePath, const std::filesystem::path&,
                   const ExtractOptions&) {
  return errorf("read %s: tar.gz archives are not read on Windows", archivePath);
}

}  // namespace korvo::archive_internal
