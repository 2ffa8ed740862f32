// The tar.gz reader of the Linux runtime, on libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <iterator>
#include <memory>
#include <vector>

#include "base/dynamic_library.h"
#include "platform/files.h"
#include "provision/archive_internal.h"
#include "provision/file_stream.h"

namespace korvo::archive_internal {

namespace {

// The single list of libarchive functions used here. It expands once into the pointer members of
// Archive and once into the symbols to bind, so a new function is added only in this place.
#define KORVO_ARCHIVE_FUNCTIONS(X)                                                                       \
  X(archive_read_new) X(archive_read_free) X(archive_error_string) X(archive_read_data)                   \
  X(archive_read_support_filter_gzip) X(archive_read_support_format_tar) X(archive_read_open_filename)    \
  X(archive_read_next_header) X(archive_entry_pathname_utf8) X(archive_entry_symlink_utf8)               \
  X(archive_entry_hardlink) X(archive_entry_size_is_set) X(archive_entry_size) X(archive_entry_filetype) \
  X(archive_entry_perm)

// libarchive's functions, loaded when a runtime archive is first extracted
// (at installation), so that the library and its compression and XML
// libraries are not resident in every run.
struct Archive {
  KORVO_ARCHIVE_FUNCTIONS(KORVO_FUNCTION_POINTER)
};

// The writable table, needed for binding. Other code goes through libarchive(), whose pointers may
// be called only after loadArchive() has succeeded.
Archive& archiveTable() {
  static Archive api;
  return api;
}
const Archive& libarchive() { return archiveTable(); }

// Loads the library once; why that failed, or nothing.
const Error& loadArchive() {
  // A function-local static runs its initializer once, even with concurrent callers. A failure is
  // remembered as well: later calls return the same error without trying again.
  static const Error err = [] {
    Archive& api = archiveTable();
    const DynamicLibrary::Symbol symbols[] = {KORVO_ARCHIVE_FUNCTIONS(KORVO_FUNCTION_SYMBOL)};
    return DynamicLibrary::bind("libarchive.so.13", symbols, std::size(symbols));
  }();
  return err;
}

namespace fs = std::filesystem;

// Serves both as libarchive's file read size and as the size of the copy buffer.
constexpr size_t kReadBlock = 64 * 1024;

struct ArchiveFree {
  // unique_ptr calls this only for a non-null reader, which exists only after the library was
  // loaded, so the function pointer is set.
  void operator()(archive* a) const { libarchive().archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

std::string archiveText(archive* a) {
  const char* text = libarchive().archive_error_string(a);
  // libarchive may have no message and return null, which must not reach std::string. The copy
  // also outlives the reader that owns the text.
  return text != nullptr ? text : "unknown archive error";
}

bool isSkippedLinkEntry(const ExtractOptions& options, const std::string& path, archive_entry* entry) {
  const char* target = libarchive().archive_entry_symlink_utf8(entry);
  // Hard links are never skippable, even if their path is listed; a null target means there is no
  // symbolic link to compare.
  if (target == nullptr || libarchive().archive_entry_hardlink(entry) != nullptr) return false;
  return isSkippedLink(options, path, target);
}

// Copies the entry's data, never more than it declared: the total was
// checked against the declared sizes, so the data must keep to them.
Error writeEntry(const Context& ctx, archive* a, const std::string& archivePath, const std::string& target,
                 uint64_t declared, fs::perms perm, std::vector<char>& buf) {
  ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(target, perm));
  uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = libarchive().archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return errorf("read %s: %s", archivePath, archiveText(a));
    written += static_cast<uint64_t>(n);
    // Tested before the write, so the excess block never reaches the file. With 100000 bytes
    // declared, blocks of 65536 and 34464 pass; one further byte makes 100001 and fails.
    if (written > declared) return tooLarge();
    RETURN_IF_ERROR(out.write(std::string_view(buf.data(), static_cast<size_t>(n))));
    RETURN_IF_ERROR(ctx.err());
  }
  // Closing explicitly lets a late write error reach the caller.
  return out.close();
}

}  // namespace

Error extractTarGz(const Context& ctx, const std::string& archivePath, const fs::path& dest,
                   const ExtractOptions& options) {
  // Must come first: every libarchive call below goes through the table this fills.
  RETURN_IF_ERROR(loadArchive());
  ArchiveReader reader(libarchive().archive_read_new());
  if (!reader) return Error::make("archive_read_new failed");
  archive* a = reader.get();
  // Only gzip and tar are enabled, so an archive in another container format, such as ZIP, is not
  // recognised.
  libarchive().archive_read_support_filter_gzip(a);
  libarchive().archive_read_support_format_tar(a);
  if (libarchive().archive_read_open_filename(a, archivePath.c_str(), kReadBlock) != ARCHIVE_OK) {
    return errorf("open %s: %s", archivePath, archiveText(a));
  }

  // One buffer is reused for all entries instead of allocating for each file.
  std::vector<char> buf(kReadBlock);
  uint64_t total = 0;
  for (;;) {
    RETURN_IF_ERROR(ctx.err());
    archive_entry* entry = nullptr;
    const int r = libarchive().archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry and is accepted; only results worse than that stop
    // the extraction.
    if (r < ARCHIVE_WARN) return errorf("read %s: %s", archivePath, archiveText(a));

    const int64_t size = libarchive().archive_entry_size_is_set(entry) ? libarchive().archive_entry_size(entry) : 0;
    // A missing or negative size counts as 0. It adds nothing to the total, but writeEntry then
    // refuses the first byte of data.
    const uint64_t declared = size > 0 ? static_cast<uint64_t>(size) : 0;
    total += declared;  // no overflow: total stayed under the limit so far
    if (total > options.maxTotalBytes) return tooLarge();

    const char* name = libarchive().archive_entry_pathname_utf8(entry);
    // Null means no name is available as UTF-8; it has to be caught before conversion to
    // string_view.
    if (name == nullptr) return invalidPath();
    ASSIGN_OR_RETURN(std::string rel, archiveEntryPath(name));
    const auto type = libarchive().archive_entry_filetype(entry);
    // A hard link can be reported with the type of a regular file, so the type alone would let it
    // through to be written as a file.
    if (type == AE_IFLNK || libarchive().archive_entry_hardlink(entry) != nullptr) {
      if (isSkippedLinkEntry(options, rel, entry)) continue;
      return invalidPath();
    }
    const fs::path target = rel.empty() ? dest : dest / fsPath(rel);
    if (type == AE_IFDIR) {
      RETURN_IF_ERROR(makeDirs(utf8Path(target)));
      continue;
    }
    // Devices, pipes and sockets have no business in a runtime archive.
    if (type != AE_IFREG || rel.empty()) return invalidPath();
    RETURN_IF_ERROR(makeDirs(utf8Path(target.parent_path())));
    // Any execute bit is enough: 0755 & 0111 is nonzero and gives 0700, while 0644 gives 0600.
    const fs::perms perm = filePerms((libarchive().archive_entry_perm(entry) & 0111) != 0);
    RETURN_IF_ERROR(writeEntry(ctx, a, archivePath, utf8Path(target), declared, perm, buf));
  }
  return Error();
}

}  // namespace korvo::archive_internal
