#include "oauth/oauth_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/codec.h"
#include "base/crypto.h"
#include "platform/files.h"

namespace korvo {

namespace fs = std::filesystem;

namespace {

const Error& missingFileSentinel() {
  static const Error e = Error::make("no such file or directory");
  return e;
}

// Paths are UTF-8 everywhere in the program; Windows needs them widened.
fs::path fsPath(const std::string& path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

std::string utf8Of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return errorf("%s %s: %w", op, path, missingFileSentinel());
  return errorf("%s %s: %s", op, path, ec.message());
}

}  // namespace

bool isMissingFile(const Error& err) { return is(err, missingFileSentinel()) || isNotFound(err); }

Result<std::string> readBoundedRegularFile(const std::string& path, size_t minBytes, size_t maxBytes,
                                           const Error& irregular, const Error& tooLarge) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fsPath(path), ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fsError("lstat", path, ec);
  }
  if (st.type() != fs::file_type::regular) return irregular;
  const uintmax_t size = fs::file_size(fsPath(path), ec);
  if (ec) return fsError("stat", path, ec);
  if (size < minBytes || size > maxBytes) return irregular;

  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in.is_open()) {
    const int code = errno;
    return fsError("open", path, std::error_code(code != 0 ? code : EIO, std::generic_category()));
  }
  // One byte more than allowed tells a file that grew since the check.
  std::string data(maxBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return errorf("read %s: input/output error", path);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > maxBytes) return tooLarge;
  if (data.size() < minBytes) return irregular;
  return data;
}

Result<bool> pathExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fsPath(path), ec);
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

Error oauthAtomicPersistentWrite(const std::string& path, std::string_view bytes) {
  const fs::path parent = fsPath(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : utf8Of(parent);
  RETURN_IF_ERROR(makeDirs(dir));
  const std::string tmp = dir + "/oauth-write-" + hexEncode(randomBytes(8));
  // atomicWrite leaves a complete, flushed file with mode 0600 under the
  // temporary name; the durable replacement then moves it over the target.
  Error err = atomicWrite(tmp, bytes, 0600);
  if (err.ok()) err = durableReplace(tmp, path);
  removeFileIfPresent(tmp).ignore();  // after a successful move there is nothing left
  return err;
}

Error oauthRemoveSavedState(const std::string& dir) {
  for (std::string_view name : {kOAuthStateFile, kOAuthMarkerFile}) {
    if (Error err = removeFileIfPresent(dir + "/" + std::string(name)); !err.ok()) {
      return wrap("无法清除旧 OAuth 授权存档：%w", err);
    }
  }
  return Error();
}

}  // namespace korvo
