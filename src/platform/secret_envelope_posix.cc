// The POSIX primitive of the local secret envelope: AES-256-GCM under a
// per-user 32-byte key kept in a private file. The blob is nonce(12) +
// ciphertext + tag(16).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/codec.h"
#include "base/crypto_aead.h"
#include "platform/fd_posix.h"
#include "platform/files.h"
#include "platform/native_error.h"
#include "platform/process_env.h"
#include "platform/secret_envelope.h"

namespace korvo {

namespace {

constexpr const char* kKeyFileName = "local-secret.key";
constexpr size_t kKeySize = 32;
// Ties a blob to this use of the key.
constexpr std::string_view kAad = "korvo-share local secret";

std::string octalMode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

Result<std::string> defaultKeyDir() {
  // Only an absolute folder: a relative HOME falls through to the account's.
  if (const std::string config = userConfigDir(); !config.empty() && config.front() == '/') {
    return config + "/korvo-share";
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.config/korvo-share";
  }
  return Error::make("cannot find the user's configuration directory for the local secret key");
}

// Others must not be able to swap the key file under us.
Error checkKeyDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return lastNativeError("local secret key directory " + dir);
  if (!S_ISDIR(st.st_mode)) return errorf("local secret key directory %s is not a directory", dir);
  if (st.st_uid != ::geteuid()) {
    return errorf("local secret key directory %s belongs to another user", dir);
  }
  if ((st.st_mode & 022) != 0) {
    return errorf("local secret key directory %s is writable by other users (mode %s)", dir,
                  octalMode(st.st_mode));
  }
  return Error();
}

// Reads the key; refuses a file that anyone but its owner could read or
// change. Errors name the file and never its content.
Result<SecretBytes> readKey(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return lastNativeError("open local secret key " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return lastNativeError("stat local secret key " + path);
  if (!S_ISREG(st.st_mode)) return errorf("local secret key %s is not a regular file", path);
  if (st.st_uid != ::geteuid()) return errorf("local secret key %s belongs to another user", path);
  if ((st.st_mode & 077) != 0) {
    return errorf("local secret key %s is accessible to other users (mode %s); it must be 0600",
                  path, octalMode(st.st_mode));
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return errorf("local secret key %s is damaged (%d bytes)", path, static_cast<int64_t>(st.st_size));
  }
  SecretBytes key(kKeySize);
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastNativeError("read local secret key " + path);
    if (n == 0) return errorf("local secret key %s is damaged (short read)", path);
    got += static_cast<size_t>(n);
  }
  return key;
}

Error syncDir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lastNativeError("open " + dir);
  if (::fsync(fd.get()) != 0) return lastNativeError("sync " + dir);
  return Error();
}

// Writes a fresh key beside the final name and links it into place: link()
// never replaces, so racing creators agree on whichever linked first, and a
// reader never sees a half-written key.
Error createKey(const std::string& dir, const std::string& path) {
  const std::string tmp = dir + "/.local-secret.key-" + hexEncode(randomBytes(8));
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return lastNativeError("create local secret key " + tmp);
  std::string raw = randomBytes(kKeySize);
  SecretBytes key(raw);
  secureZero(raw.data(), raw.size());
  Error err;
  if (::fchmod(fd.get(), 0600) != 0) {
    err = lastNativeError("chmod local secret key " + tmp);
  } else if (err = writeAllFd(fd.get(), key.view(), tmp); !err.ok()) {
  } else if (::fsync(fd.get()) != 0) {
    err = lastNativeError("sync local secret key " + tmp);
  } else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = lastNativeError("install local secret key " + path);
  }
  fd.reset();
  ::unlink(tmp.c_str());
  if (!err.ok()) return err;
  return syncDir(dir);
}

class KeyFilePrimitive : public LocalSecretPrimitive {
 public:
  explicit KeyFilePrimitive(std::string keyDir) : keyDir_(std::move(keyDir)) {}

  Result<std::string> protect(std::string_view plaintext) const override {
    ASSIGN_OR_RETURN(SecretBytes key, loadKey(/*create=*/true));
    std::string nonce = randomBytes(kAesGcmNonceSize);
    ASSIGN_OR_RETURN(std::string sealed, aesGcmSeal(key.view(), nonce, plaintext, kAad));
    return nonce + sealed;
  }

  Result<SecretBytes> unprotect(std::string_view blob) const override {
    if (blob.size() < kAesGcmNonceSize + kAesGcmTagSize) {
      return Error::make("protected secret is too short");
    }
    ASSIGN_OR_RETURN(SecretBytes key, loadKey(/*create=*/false));
    return aesGcmOpen(key.view(), blob.substr(0, kAesGcmNonceSize), blob.substr(kAesGcmNonceSize),
                      kAad);
  }

 private:
  Result<SecretBytes> loadKey(bool create) const {
    std::string dir = keyDir_;
    if (dir.empty()) {
      ASSIGN_OR_RETURN(dir, defaultKeyDir());
    }
    if (create) RETURN_IF_ERROR(makeDirs(dir));
    RETURN_IF_ERROR(checkKeyDir(dir));
    const std::string path = dir + "/" + kKeyFileName;
    Result<SecretBytes> key = readKey(path);
    if (key.ok() || !create || !isNotFound(key.error())) return key;
    RETURN_IF_ERROR(createKey(dir, path));
    return readKey(path);  // ours, or the one a racing creator linked first
  }

  const std::string keyDir_;
};

}  // namespace

const LocalSecretPrimitive& currentUserSecretPrimitive() {
  static const KeyFilePrimitive* primitive = new KeyFilePrimitive("");
  return *primitive;
}

std::unique_ptr<LocalSecretPrimitive> newUserSecretPrimitive(const std::string& keyDir) {
  return std::make_unique<KeyFilePrimitive>(keyDir);
}

}  // namespace korvo
