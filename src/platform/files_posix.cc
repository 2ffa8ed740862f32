/*
 * Implements whole-file reads, replacement, durable removal and directory creation directly on
 * POSIX descriptors. atomicWrite fills and syncs a temporary file beside the target and only then
 * renames it, so a reader opening the path finds the old contents or the new, never a mix.
 * durableReplace and removeFileDurably sync the parent directory, because that is where a rename
 * or removal is recorded.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/codec.h"
#include "platform/native_error.h"

namespace korvo {

namespace {

// Owns one file descriptor.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up the descriptor without closing it, so a caller can check the result of close() itself
  // and the destructor does not close the same number twice, when another thread may already have
  // been given it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastNativeError("write " + path);
    }
    // A short write is not an error: if 6 of 10 bytes were taken, the loop goes on with the last
    // 4.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error syncDir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return lastNativeError("open " + dir);
  if (::fsync(fd.get()) != 0) return lastNativeError("sync " + dir);
  return Error();
}

std::string parentOf(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).parent_path();
  // A bare name such as "a.txt" has no parent part and lies in the current directory.
  return p.empty() ? std::string(".") : p.string();
}

}  // namespace

Error makeDirs(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn.
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return lastNativeError("mkdir " + cur.string());
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked here; stat
  // follows links, so a link to a directory is accepted.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastNativeError("mkdir " + path);
  if (!S_ISDIR(st.st_mode)) return nativeError("mkdir " + path, ENOTDIR);
  return Error();
}

Error atomicWrite(const std::string& path, std::string_view bytes, unsigned perm) {
  const std::string dir = parentOf(path);
  RETURN_IF_ERROR(makeDirs(dir));
  const std::string tmp = dir + "/.korvo-write-" + hexEncode(randomBytes(12));
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never
  // overwritten.
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return lastNativeError("create " + tmp);
  Error err;
  // Sets the mode exactly; one passed to open would be reduced by the umask.
  if (::fchmod(fd.get(), perm) != 0) {
    err = lastNativeError("chmod " + tmp);
  } else if (err = writeAll(fd.get(), bytes, tmp); !err.ok()) {
  } else if (::fsync(fd.get()) != 0) {
    err = lastNativeError("sync " + tmp);
  } else if (::close(fd.release()) != 0) {
    err = lastNativeError("close " + tmp);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = lastNativeError("rename " + tmp);
  }
  // Closes the descriptor if an earlier step failed; after release() it does nothing.
  fd.reset();
  ::unlink(tmp.c_str());  // after a successful rename this finds nothing
  return err;
}

Error durableReplace(const std::string& from, const std::string& to) {
  {
    ScopedFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return lastNativeError("open " + from);
    // The contents must be on disk before the rename makes them reachable under the new name.
    if (::fsync(fd.get()) != 0) return lastNativeError("sync " + from);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return lastNativeError("rename " + from);
  return syncDir(parentOf(to));
}

Error removeFileDurably(const std::string& path) {
  RETURN_IF_ERROR(removeFileIfPresent(path));
  // Runs even when the file was already missing.
  return syncDir(parentOf(path));
}

Result<std::string> readFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lastNativeError("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastNativeError("read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace korvo
