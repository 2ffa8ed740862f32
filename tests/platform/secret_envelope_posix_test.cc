// The POSIX key file behind the local secret envelope.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/codec.h"
#include "platform/files.h"
#include "platform/secret_envelope.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::TempDir;

// Passed along as an absolute path and never created; the key files live in temporary directories
// instead.
const std::string kDataDir = "/korvo-data";

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
// those also fails a comparison with 0700 or 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LocalSecretKey, CreatedPrivateOnFirstSeal) {
  TempDir tmp;
  // Neither level exists yet, so the first seal has to create the directory as well as the key in
  // it.
  const std::string dir = tmp.file("a/b");
  std::unique_ptr<LocalSecretPrimitive> p = newUserSecretPrimitive(dir);
  // Opening before any key exists fails instead of inventing one.
  Result<SecretBytes> early = unprotectLocalSecret(kDataDir, std::string("KORVO-DPAPI-1\0", 14) + std::string(40, 'x'), *p);
  ASSERT_FALSE(early.ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/local-secret.key"));

  ASSERT_TRUE(protectLocalSecret(kDataDir, "x", *p).ok());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/local-secret.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/local-secret.key"), 32u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
}

// Each case seals once to get a valid key, spoils the key or its directory, and then expects both
// sealing and opening to be refused for the same reason.
TEST(LocalSecretKey, RefusesKeysOthersCouldReadOrChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& key)> spoil;
    std::string want;
  } cases[] = {
      {"key readable by others", [](auto&, auto& key) { ::chmod(key.c_str(), 0644); }, "(mode 0644)"},
      {"key writable by group", [](auto&, auto& key) { ::chmod(key.c_str(), 0620); }, "(mode 0620)"},
      {"directory writable by others", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0777); }, "writable by other users"},
      {"key of another user", [](auto&, auto& key) { ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0); },
       "belongs to another user"},
      {"damaged key", [](auto&, auto& key) { (void)::truncate(key.c_str(), 31); }, "is damaged (31 bytes)"},
      {"key replaced by a link", [](auto& dir, auto& key) {
         // The rename keeps the content and mode of the key, so the link itself is what differs
         // from a good key file.
         std::filesystem::rename(key, dir + "/real.key");
         std::filesystem::create_symlink(dir + "/real.key", key);
       }, "open local secret key"},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "key of another user" && ::geteuid() != 0) continue;  // needs chown
    TempDir tmp;
    std::unique_ptr<LocalSecretPrimitive> p = newUserSecretPrimitive(tmp.path());
    Result<std::string> sealed = protectLocalSecret(kDataDir, "payload", *p);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    const std::string key = tmp.file("local-secret.key");
    // Copied before the key is spoiled, so the search for leaked key bytes below still uses the
    // full original.
    const std::string keyBytes = *readFile(key);
    c.spoil(tmp.path(), key);

    Result<std::string> again = protectLocalSecret(kDataDir, "payload", *p);
    Result<SecretBytes> opened = unprotectLocalSecret(kDataDir, *sealed, *p);
    // A call that wrongly succeeded becomes a default Error, whose ok() is true, and so fails the
    // first check in the loop.
    for (const Error& err : {again.ok() ? Error() : again.error(), opened.ok() ? Error() : opened.error()}) {
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
      // The message may name the file and its fault but must not carry the key, neither raw nor in
      // hex.
      EXPECT_EQ(err.message().find(keyBytes), std::string::npos) << c.name;
      EXPECT_EQ(err.message().find(hexEncode(keyBytes)), std::string::npos) << c.name;
    }
  }
}

TEST(LocalSecretKey, SealOfOneKeyDoesNotOpenWithAnother) {
  TempDir a, b;
  std::unique_ptr<LocalSecretPrimitive> pa = newUserSecretPrimitive(a.path());
  std::unique_ptr<LocalSecretPrimitive> pb = newUserSecretPrimitive(b.path());
  Result<std::string> sealed = protectLocalSecret(kDataDir, "secret", *pa);
  ASSERT_TRUE(sealed.ok());
  // Without this seal b would hold no key, and the open below would fail for that reason instead
  // of failing authentication.
  ASSERT_TRUE(protectLocalSecret(kDataDir, "other", *pb).ok());  // b gets a key of its own
  Result<SecretBytes> opened = unprotectLocalSecret(kDataDir, *sealed, *pb);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "decrypt current-user local secret: message authentication failed");
  EXPECT_TRUE(unprotectLocalSecret(kDataDir, *sealed, *pa).ok());
}

// The keys directory does not exist at the start, so eight threads compete to create it and the
// key. Had two of them sealed with different keys, at least one result would not open afterwards.
TEST(LocalSecretKey, RacingFirstSealsAgreeOnOneKey) {
  TempDir tmp;
  std::unique_ptr<LocalSecretPrimitive> p = newUserSecretPrimitive(tmp.file("keys"));
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<std::string> r = protectLocalSecret(kDataDir, "payload " + std::to_string(i), *p);
      // Each thread writes its own element of a vector that is already at full size, so no lock is
      // needed. A failed seal leaves the element empty, which is caught after the join.
      if (r.ok()) sealed[i] = *r;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_FALSE(sealed[i].empty()) << i;
    Result<SecretBytes> opened = unprotectLocalSecret(kDataDir, sealed[i], *p);
    ASSERT_TRUE(opened.ok()) << i << ": " << opened.error().message();
    EXPECT_TRUE(opened->view() == "payload " + std::to_string(i));
  }
}

TEST(LocalSecretKey, DefaultLocationFollowsXdgConfigHome) {
  TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  Result<std::string> sealed = protectLocalSecret(kDataDir, "default");
  // The variable is put back before the first ASSERT, which would leave the function and let later
  // tests run with the changed value.
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_TRUE(std::filesystem::exists(tmp.file("korvo-share/local-secret.key")));
  // Opening through a primitive bound to this directory shows that the default one really used the
  // key found there.
  std::unique_ptr<LocalSecretPrimitive> same = newUserSecretPrimitive(tmp.file("korvo-share"));
  EXPECT_TRUE(unprotectLocalSecret(kDataDir, *sealed, *same).ok());
}

}  // namespace
}  // namespace korvo
