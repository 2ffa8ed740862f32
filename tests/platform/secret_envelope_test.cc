/*
 * Pins down the sealed format of local secrets, the order of its checks and the wording of its
 * errors. The framing tests use a fake primitive that passes plaintext through, so innerOf() and
 * sealedOf() can build valid envelopes that a test then damages at known offsets. The fake's
 * counters show whether a refusal came before the primitive was called. The last test sends the
 * same two functions through the platform's real primitive.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/secret_envelope.h"
#include "test_util.h"

namespace korvo {
namespace {

// The length is given because the closing NUL belongs to the magic; built from the bare literal,
// the view would stop after 13 characters.
constexpr std::string_view kMagic("KORVO-DPAPI-1\0", 14);

#ifdef _WIN32
const std::string kDataDir = "C:\\korvo-data";
#else
const std::string kDataDir = "/korvo-data";
#endif

// Stands in for the OS: its blob is the plaintext itself, so tests can forge
// what "Windows" hands back. Counts calls to show which checks come first.
class FakePrimitive : public LocalSecretPrimitive {
 public:
  // The call is counted before anything else, so a failing call counts too. A set error wins over
  // a forced result, and without either the plaintext comes back unchanged.
  Result<std::string> protect(std::string_view plaintext) const override {
    ++protects;
    if (!protectError.ok()) return protectError;
    if (protectResult) return *protectResult;
    return std::string(plaintext);
  }
  Result<SecretBytes> unprotect(std::string_view blob) const override {
    ++unprotects;
    if (!unprotectError.ok()) return unprotectError;
    return SecretBytes(blob);
  }

  // Mutable because the overridden methods that count are const.
  mutable int protects = 0;
  mutable int unprotects = 0;
  // A default Error is ok, so the fake succeeds until a test assigns a failure.
  Error protectError;
  Error unprotectError;
  // Optional so that an empty string can be forced as a result and still differ from no forced
  // result.
  std::optional<std::string> protectResult;
};

// The sealed form of a forged inner plaintext.
std::string sealedOf(std::string_view plaintext) { return std::string(kMagic) + std::string(plaintext); }

// The layout is a 32-byte header (31 characters and the line feed), a raw 32-byte SHA-256 digest
// and then the payload, which therefore starts at offset 64.
std::string innerOf(std::string_view payload) {
  return "Korvo Commander local secret v1\n" + sha256(payload) + std::string(payload);
}

TEST(LocalSecretFraming, RoundTripsEmptyAndLargestPayloads) {
  FakePrimitive fake;
  Result<std::string> sealed = protectLocalSecret(kDataDir, "", fake);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->substr(0, 14), kMagic);
  EXPECT_EQ(sealed->size(), 14u + 64u);  // inner plaintext of exactly 64 bytes
  Result<SecretBytes> opened = unprotectLocalSecret(kDataDir, *sealed, fake);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->empty());

  // The limit is inclusive: this size must pass, and one byte more is refused in the next test.
  const std::string largest(kMaxLocalSecretPayload, 'z');
  sealed = protectLocalSecret(kDataDir, largest, fake);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  opened = unprotectLocalSecret(kDataDir, *sealed, fake);
  ASSERT_TRUE(opened.ok());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the huge payload.
  EXPECT_TRUE(opened->view() == largest);
}

TEST(LocalSecretFraming, RefusesBeforeCallingTheSystem) {
  FakePrimitive fake;
  const std::string tooLarge(kMaxLocalSecretPayload + 1, 'z');
  struct Case {
    const char* name;
    std::string dir;
    std::string payload;
    std::string want;
  } cases[] = {
      {"relative directory", "relative/dir", "x", "local secret storage requires an absolute data directory"},
      {"empty directory", "", "x", "local secret storage requires an absolute data directory"},
      {"relative wins over size", "relative", tooLarge, "local secret storage requires an absolute data directory"},
      {"one byte over the limit", kDataDir, tooLarge, "local secret payload is too large"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = protectLocalSecret(c.dir, c.payload, fake);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // No case may have reached the fake, so the directory and size checks have to come before the
  // call to the system.
  EXPECT_EQ(fake.protects, 0);

  const std::string good = sealedOf(innerOf("x"));
  std::string badFourteenth = good;
  // Index 13 is the last byte of the magic, so this fails if the comparison stops at the visible
  // text.
  badFourteenth[13] = '!';
  // The total is 14 + kMaxProtectedLocalSecret - 13, one byte more than kMaxProtectedLocalSecret.
  std::string oversized = std::string(kMagic) + std::string(kMaxProtectedLocalSecret - 13, 'b');
  struct OpenCase {
    const char* name;
    std::string dir;
    std::string sealed;
    std::string want;
  } opens[] = {
      {"relative directory", "data", good, "local secret storage requires an absolute data directory"},
      {"magic only", kDataDir, std::string(kMagic), "invalid Windows local secret format"},
      {"14th byte not NUL", kDataDir, badFourteenth, "invalid Windows local secret format"},
      {"other magic", kDataDir, "KORVO-DPAPI-2" + good.substr(13), "invalid Windows local secret format"},
      {"too long", kDataDir, oversized, "invalid Windows local secret format"},
      {"empty", kDataDir, "", "invalid Windows local secret format"},
  };
  for (const OpenCase& c : opens) {
    Result<SecretBytes> r = unprotectLocalSecret(c.dir, c.sealed, fake);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(fake.unprotects, 0);
}

// The outer magic is valid in each case, so the fake hands the damaged plaintext back and the
// inner checks must catch it. Faults of header or size are reported as an invalid envelope, a
// digest that does not fit as a failed integrity check.
TEST(LocalSecretFraming, RefusesForgedOrDamagedPlaintext) {
  FakePrimitive fake;
  const std::string payload = "tunnel-token";
  std::string otherVersion = innerOf(payload);
  otherVersion[30] = '2';  // "v2", digest still matching
  std::string noLineFeed = innerOf(payload);
  noLineFeed[31] = ' ';
  std::string changedPayload = innerOf(payload);
  // The digest is left as it was, so it no longer matches the payload.
  changedPayload.back() ^= 1;
  std::string changedDigest = innerOf(payload);
  // Offset 40 lies within the digest, which covers bytes 32 to 63.
  changedDigest[40] ^= 1;
  // The 32 header bytes including the line feed. With kMaxLocalSecretPayload + 33 more bytes the
  // size is kMaxLocalSecretPayload + 65, one over the largest envelope.
  const std::string header = innerOf("").substr(0, 32);
  // The short case has 63 bytes, one too few for header and digest. The cut one keeps 70, so its
  // payload is just "tunnel" while the digest still covers "tunnel-token".
  struct Case {
    const char* name;
    std::string inner;
    std::string want;
  } cases[] = {
      {"other version", otherVersion, "invalid decrypted local secret envelope"},
      {"no line feed", noLineFeed, "invalid decrypted local secret envelope"},
      {"shorter than the header", innerOf("").substr(0, 63), "invalid decrypted local secret envelope"},
      {"longer than 64 + 16 MiB", header + std::string(kMaxLocalSecretPayload + 33, 'q'),
       "invalid decrypted local secret envelope"},
      {"changed payload", changedPayload, "local secret integrity check failed"},
      {"changed digest", changedDigest, "local secret integrity check failed"},
      {"cut payload", innerOf(payload).substr(0, 70), "local secret integrity check failed"},
  };
  for (const Case& c : cases) {
    Result<SecretBytes> r = unprotectLocalSecret(kDataDir, sealedOf(c.inner), fake);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(LocalSecretFraming, WordsSystemFailures) {
  const Error denied = Error::native(Error::Domain::kWindows, 5, "Access is denied");
  // Code 0 carries a success text, which would be misleading after a failure, so the expected
  // message is the same as with no error at all.
  const Error zero = Error::native(Error::Domain::kWindows, 0, "The operation completed successfully");
  EXPECT_EQ(localSecretWindowsError("op", Error()).message(), "op failed");
  EXPECT_EQ(localSecretWindowsError("op", zero).message(), "op failed");
  EXPECT_EQ(localSecretWindowsError("op", denied).message(), "op: Access is denied");
  // The native error must still be found through the added words, so that callers can test for it.
  EXPECT_TRUE(is(localSecretWindowsError("op", denied), denied));

  FakePrimitive fake;
  fake.protectError = denied;
  Result<std::string> p = protectLocalSecret(kDataDir, "x", fake);
  EXPECT_EQ(p.error().message(), "protect current-user local secret: Access is denied");
  EXPECT_TRUE(is(p.error(), denied));
  fake.protectError = zero;
  EXPECT_EQ(protectLocalSecret(kDataDir, "x", fake).error().message(), "protect current-user local secret failed");
  fake.unprotectError = denied;
  Result<SecretBytes> u = unprotectLocalSecret(kDataDir, sealedOf(innerOf("x")), fake);
  EXPECT_EQ(u.error().message(), "decrypt current-user local secret: Access is denied");

  FakePrimitive bad;
  // An empty blob and one a byte over the limit are both refused although the primitive reported
  // success.
  for (std::string blob : {std::string(), std::string(kMaxProtectedLocalSecret + 1, 'b')}) {
    bad.protectResult = blob;
    EXPECT_EQ(protectLocalSecret(kDataDir, "x", bad).error().message(),
              "Windows returned an invalid protected secret");
  }
}

// The real primitive of this platform: DPAPI on Windows, the key file on POSIX.
TEST(LocalSecretEnvelope, CurrentUserRoundTripAndTamper) {
  testing::TempDir keys;
#ifdef _WIN32
  std::unique_ptr<LocalSecretPrimitive> primitive = newUserSecretPrimitive("");
#else
  std::unique_ptr<LocalSecretPrimitive> primitive = newUserSecretPrimitive(keys.path());
#endif
  // The explicit length 18 keeps the text after the embedded NUL, which must survive the round
  // trip.
  for (const std::string& payload : {std::string(), std::string("a token \0 with NUL", 18)}) {
    Result<std::string> sealed = protectLocalSecret(kDataDir, payload, *primitive);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(sealed->find("Korvo Commander local secret v1"), std::string::npos);  // not in clear
    Result<SecretBytes> opened = unprotectLocalSecret(kDataDir, *sealed, *primitive);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->view() == payload);

    std::string tampered = *sealed;
    // The changed bit lies beyond the magic, so the format check passes and the refusal has to
    // come from the primitive.
    tampered[tampered.size() - 20] ^= 0x40;
    Result<SecretBytes> refused = unprotectLocalSecret(kDataDir, tampered, *primitive);
    ASSERT_FALSE(refused.ok());
    // Compares the start alone, as the rest of the message depends on the platform.
    EXPECT_EQ(refused.error().message().rfind("decrypt current-user local secret", 0), 0u)
        << refused.error().message();
  }
  // The data directory is not part of the seal: a moved data folder still opens.
  Result<std::string> sealed = protectLocalSecret(kDataDir, "moved", *primitive);
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(unprotectLocalSecret(kDataDir + "2", *sealed, *primitive).ok());
}

}  // namespace
}  // namespace korvo
