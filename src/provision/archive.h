// Unpacking of the Node.js runtime archives (the Windows zip, the Linux
// tar.gz) with limits: a total of declared sizes, entry paths that stay below
// the destination, no links. Blocking; call from an operation's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvo {

inline constexpr uint64_t kArchiveMaxTotalBytes = 500ull * 1024 * 1024;

enum class ArchiveFormat { kZip, kTarGz };

struct ExtractOptions {
  // Limit on the sum of the entries' declared uncompressed sizes.
  uint64_t maxTotalBytes = kArchiveMaxTotalBytes;
  // Symbolic links that are left out instead of refused: exact entry path
  // (with '/') and exact link target. Every other link is refused.
  std::vector<std::pair<std::string, std::string>> skippedLinks;
};

// The cleaned relative path (with '/') of an archive entry name, or "invalid
// runtime archive path" for a name that is empty, absolute, names a drive or
// stream (':'), or leaves the destination through "..". Both '/' and '\'
// separate segments. The destination itself comes back as "".
Result<std::string> archiveEntryPath(std::string_view name);

// Writes every entry below destDir in archive order: directories 0700, files
// 0600, or 0700 when the archive marks them executable. Existing files are
// overwritten. On failure the entries written so far stay.
Error extractArchive(const Context& ctx, const std::string& archivePath, const std::string& destDir,
                     ArchiveFormat format, const ExtractOptions& options = {});

}  // namespace korvo
