// Windows implementation of files.h: UTF-8 paths converted to UTF-16, and
// replacement through MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH.
#include "platform/files.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "platform/child_registry.h"
#include "platform/native_error.h"
#include "platform/win_util.h"

namespace korvo {

namespace {

Error lastError(std::string_view what) {
  const DWORD code = ::GetLastError();
  return nativeError(what, static_cast<long>(code));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The parent of a path; empty at a root ("C:\", "\\server\share", "/").
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t sep = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  if (sep == std::string::npos) return std::string();
  std::string parent = path.substr(0, sep);
  while (!parent.empty() && isSeparator(parent.back())) parent.pop_back();
  return parent;
}

Error writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &wrote, nullptr)) return lastError("write " + path);
    bytes.remove_prefix(wrote);
  }
  return Error();
}

// A file that another process has open without FILE_SHARE_DELETE (a reader
// polling it, an indexer, a virus scanner) cannot be replaced until it is
// closed again, which is a matter of milliseconds: the replace is retried
// for up to a second before the error is returned.
Error moveReplacing(const std::wstring& from, const std::wstring& to) {
  constexpr int kAttempts = 50;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error();
    const DWORD code = ::GetLastError();
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool directory = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool busy = !directory && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                                     code == ERROR_LOCK_VIOLATION);
    if (!busy || attempt == kAttempts) return nativeCallError("MoveFileExW", nativeError("", static_cast<long>(code)));
    ::Sleep(20);
  }
}

}  // namespace

Error makeDirs(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring w, toUtf16(path, "path"));
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error();
    return nativeError("mkdir " + path, ERROR_DIRECTORY);
  }
  const std::string parent = parentOf(path);
  if (!parent.empty() && parent != path && !(parent.size() == 2 && parent[1] == ':')) {
    RETURN_IF_ERROR(makeDirs(parent));
  }
  // Directories inherit the ACL of the per-user folder they are made in.
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError("mkdir " + path);
  }
  attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return nativeError("mkdir " + path, ERROR_DIRECTORY);
  }
  return Error();
}

Error atomicWrite(const std::string& path, std::string_view bytes, unsigned /*perm: ACLs rule here*/) {
  std::string dir = parentOf(path);
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(makeDirs(dir));
  const std::string tmp = dir + "\\.korvo-write-" + hexEncode(randomBytes(12));
  ASSIGN_OR_RETURN(std::wstring wtmp, toUtf16(tmp, "path"));
  ASSIGN_OR_RETURN(std::wstring wpath, toUtf16(path, "path"));
  ScopedWinHandle h(adoptHandle(
      ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!h) return lastError("create " + tmp);
  Error err = writeAll(h.get(), bytes, tmp);
  if (err.ok() && !::FlushFileBuffers(h.get())) err = lastError("sync " + tmp);
  h.reset();
  if (err.ok()) err = moveReplacing(wtmp, wpath);
  ::DeleteFileW(wtmp.c_str());  // after a successful move this finds nothing
  return err;
}

Error durableReplace(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wfrom, toUtf16(from, "path"));
  ASSIGN_OR_RETURN(std::wstring wto, toUtf16(to, "path"));
  return moveReplacing(wfrom, wto);
}

Error removeFileDurably(const std::string& path) {
  RETURN_IF_ERROR(removeFileIfPresent(path));
  const std::string parent = parentOf(path);
  ASSIGN_OR_RETURN(std::wstring w, toUtf16(parent.empty() ? std::string(".") : parent, "path"));
  // A directory handle opened for writing can be flushed like a file;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
  ScopedWinHandle h(adoptHandle(::CreateFileW(w.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (!h) return lastError("open " + parent);
  if (!::FlushFileBuffers(h.get())) return lastError("flush " + parent);
  return Error();
}

Result<std::string> readFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring w, toUtf16(path, "path"));
  ScopedWinHandle h(adoptHandle(::CreateFileW(w.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!h) return lastError("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return lastError("read " + path);
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

}  // namespace korvo
