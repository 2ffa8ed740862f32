/*
 * Implements the file helpers that need only std::filesystem and streams. fsError turns a
 * std::error_code into an Error and wraps one shared sentinel when the code means a missing file.
 * isNotFound looks for that sentinel and for native codes, so it also recognises errors that came
 * straight from system calls.
 */
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace korvo {

namespace fs = std::filesystem;

namespace {

const Error& missingFileSentinel() {
  static const Error e = Error::make("no such file or directory");
  return e;
}

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  // %w keeps the sentinel as a cause that is() can find; the %s form below keeps only text.
  if (ec == std::errc::no_such_file_or_directory) return errorf("%s %s: %w", op, path, missingFileSentinel());
  return errorf("%s %s: %s", op, path, ec.message());
}

// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND of the Windows API.
constexpr long kWindowsFileNotFound = 2;
constexpr long kWindowsPathNotFound = 3;

}  // namespace

bool isNotFound(const Error& err) {
  if (is(err, missingFileSentinel())) return true;
  // The domain is compared along with the code because the numbers overlap: 3 is a missing path on
  // Windows but ESRCH on POSIX.
  for (const Error* e = &err; e != nullptr && !e->ok(); e = e->cause()) {
    if (e->domain() == Error::Domain::kPosix && e->code() == ENOENT) return true;
    if (e->domain() == Error::Domain::kWindows &&
        (e->code() == kWindowsFileNotFound || e->code() == kWindowsPathNotFound)) {
      return true;
    }
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Purely textual, the disk is not consulted: "a/./b/../c/" becomes "a/c/", and the loop then
  // drops the last slash.
  std::string cleaned = utf8Path(fsPath(path).lexically_normal());
  while (cleaned.size() > 1 && (cleaned.back() == '/' || cleaned.back() == '\\')) {
    if (cleaned.size() == 3 && cleaned[1] == ':') break;  // "C:\" stays
    cleaned.pop_back();
  }
  return cleaned.empty() ? "." : cleaned;
}

fs::path fsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8Path(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

Result<std::string> readBoundedRegularFile(const std::string& path, size_t minBytes, size_t maxBytes,
                                           const Error& irregular, const Error& tooLarge) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fsPath(path), ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing file can be reported by type alone; the code is filled in so that fsError wraps
    // the sentinel.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fsError("lstat", path, ec);
  }
  if (st.type() != fs::file_type::regular) return irregular;
  const uintmax_t size = fs::file_size(fsPath(path), ec);
  if (ec) return fsError("stat", path, ec);
  if (size < minBytes || size > maxBytes) return irregular;

  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in.is_open()) {
    // Read at once, before another call can change errno.
    const int code = errno;
    return fsError("open", path, std::error_code(code != 0 ? code : EIO, std::generic_category()));
  }
  // One byte more than allowed tells a file that grew since the check.
  std::string data(maxBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets failbit and eofbit, which is the normal case, so only
  // badbit is an error. With maxBytes 100 and a 40-byte file, 101 bytes are requested and gcount()
  // gives 40.
  if (in.bad()) return errorf("read %s: input/output error", path);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > maxBytes) return tooLarge;
  // The file may also have shrunk since its size was checked.
  if (data.size() < minBytes) return irregular;
  return data;
}

Result<bool> pathExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fsPath(path), ec);
  // Comes before the ec test because a missing entry may set ec as well.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return fsError("lstat", path, ec);
  return true;
}

Error removeFileIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fsError("remove", path, ec);
  return Error();
}

}  // namespace korvo
