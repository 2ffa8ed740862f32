// Entry checks and the ZIP path, shared by both platforms; the tar.gz reader
// is archive_tar_posix.cc.
#include "provision/archive.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "provision/archive_internal.h"
#include "provision/file_stream.h"
#include "provision/zip_reader.h"

namespace korvo {

namespace archive_internal {

// Also the answer for refused links and special files, not just for bad names, so both readers
// report them alike.
Error invalidPath() { return Error::make("invalid runtime archive path"); }
Error tooLarge() { return Error::make("runtime archive is too large"); }

// Both strings must match exactly. The path has already been cleaned by archiveEntryPath, while
// the target is compared as the archive stores it.
bool isSkippedLink(const ExtractOptions& options, std::string_view path, std::string_view target) {
  for (const auto& [linkPath, linkTarget] : options.skippedLinks) {
    if (linkPath == path && linkTarget == target) return true;
  }
  return false;
}

// The archive's own group, other and set-id bits are never carried over; only the executable flag
// counts.
std::filesystem::perms filePerms(bool executable) {
  namespace fs = std::filesystem;
  return executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
}

}  // namespace archive_internal

namespace {

namespace fs = std::filesystem;
using namespace archive_internal;

// A link's target is its data, which is small; more is not a link target.
constexpr uint64_t kMaxLinkTarget = 4096;

Error extractZip(const Context& ctx, const std::string& archivePath, const fs::path& dest,
                 const ExtractOptions& options) {
  ASSIGN_OR_RETURN(ZipReader zip, ZipReader::open(archivePath));
  uint64_t total = 0;
  for (const ZipEntry& entry : zip.entries()) {
    RETURN_IF_ERROR(ctx.err());
    total += entry.size;  // no overflow: sizes are 32-bit and total stayed under the limit so far
    // Tested before any of this entry's data is read. With the default 500 MiB limit and two 300
    // MiB entries, the first is written and the second fails at 600 MiB.
    if (total > options.maxTotalBytes) return tooLarge();
    ASSIGN_OR_RETURN(std::string rel, archiveEntryPath(entry.name));
    if (entry.symlink) {
      // Checked before the target is collected in memory: 4096 bytes are accepted, 4097 are not.
      if (entry.size > kMaxLinkTarget) return invalidPath();
      std::string target;
      RETURN_IF_ERROR(zip.read(entry, [&target](std::string_view piece) {
        target.append(piece);
        return Error();
      }));
      if (isSkippedLink(options, rel, target)) continue;
      return invalidPath();
    }
    // An entry such as "./" cleans to "" and means dest itself; joining "" would add a trailing
    // separator.
    const fs::path target = rel.empty() ? dest : dest / fsPath(rel);
    if (entry.directory) {
      RETURN_IF_ERROR(makeDirs(utf8Path(target)));
      continue;
    }
    // Only regular files besides: devices, pipes and sockets have no
    // business in a runtime archive.
    const uint32_t type = entry.unixMode & 0170000;
    // Type 0 means the entry records no Unix file type and is taken as a regular file. Mode
    // 0100755 masks to 0100000 and passes, and its execute bits then select 0700.
    if ((type != 0 && type != 0100000) || rel.empty()) return invalidPath();
    // An archive may list a file without a preceding entry for its directory.
    RETURN_IF_ERROR(makeDirs(utf8Path(target.parent_path())));
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(utf8Path(target), filePerms((entry.unixMode & 0111) != 0)));
    RETURN_IF_ERROR(zip.read(entry, [&](std::string_view piece) -> Error {
      RETURN_IF_ERROR(out.write(piece));
      // Checked per piece, so a cancellation need not wait for the end of a large entry.
      return ctx.err();
    }));
    RETURN_IF_ERROR(out.close());
  }
  return Error();
}

}  // namespace

Result<std::string> archiveEntryPath(std::string_view name) {
  // ':' would name a drive or, on Windows, an alternate data stream.
  if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos) {
    return invalidPath();
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` lets a trailing separator yield one last empty segment, which is dropped. The final step
  // sets start to size + 1 and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "..") {
      // A ".." may only undo a segment of the same name. "a/./b/../c\d" becomes "a/c/d", but
      // "a/../../x" finds nothing left to remove at its second ".." and is refused.
      if (parts.empty()) return invalidPath();
      parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    start = end + 1;
  }
  std::string path;
  for (std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

Error extractArchive(const Context& ctx, const std::string& archivePath, const std::string& destDir,
                     ArchiveFormat format, const ExtractOptions& options) {
  std::error_code ec;
  // Made absolute once, so a later change of the working directory cannot split the output. The
  // error_code overload reports failure without throwing.
  const fs::path dest = fs::absolute(fsPath(destDir), ec);
  if (ec) return errorf("%s: %s", destDir, ec.message());
  if (format == ArchiveFormat::kZip) return extractZip(ctx, archivePath, dest, options);
  return extractTarGz(ctx, archivePath, dest, options);
}

}  // namespace korvo
