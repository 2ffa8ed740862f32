// Shared by the archive readers of src/provision: the checks every entry
// passes, whatever the format. Internal to src/provision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provision/archive.h"

namespace korvo::archive_internal {

Error invalidPath();
Error tooLarge();

// Whether a link entry is one of the options' skipped links.
bool isSkippedLink(const ExtractOptions& options, std::string_view path, std::string_view target);

// Where a regular file goes, with the permission bits it gets: 0700 when
// the archive marks it executable, else 0600.
std::filesystem::perms filePerms(bool executable);

// The tar.gz reader (the Linux runtime); on Windows it answers an error.
Error extractTarGz(const Context& ctx, const std::string& archivePath, const std::filesystem::path& dest,
                   const ExtractOptions& options);

}  // namespace korvo::archive_internal
