/*
 * Checks AES-256-GCM sealing and opening against published vectors, then by round trips over
 * random data, and finally by inputs that must be refused. Sealed text is the ciphertext followed
 * by a 16-byte tag, and the size checks and tampering cases rely on that layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/crypto_aead.h"

namespace korvo {
namespace {

// Dereferences the result unchecked, so pass only valid hex literals.
std::string unhex(std::string_view h) { return *hexDecode(h); }

// Test cases 14 and 16 of McGrew and Viega, "The Galois/Counter Mode of
// Operation (GCM)".
TEST(AesGcm, KnownVectors) {
  struct Case {
    std::string key, nonce, plain, aad, sealed;
  };
  // The first case is one whole block: 16 bytes of plaintext seal to 32. The second has 60 bytes,
  // ending in a partial block, plus 20 bytes of associated data, and seals to 76.
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    Result<std::string> sealed = aesGcmSeal(unhex(c.key), unhex(c.nonce), unhex(c.plain), unhex(c.aad));
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(hexEncode(*sealed), c.sealed);
    Result<SecretBytes> opened = aesGcmOpen(unhex(c.key), unhex(c.nonce), unhex(c.sealed), unhex(c.aad));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(hexEncode(opened->view()), c.plain);
  }
}

TEST(AesGcm, RoundTripSizes) {
  const std::string key = randomBytes(32);
  // One nonce serves every size only because this is throwaway test data; GCM needs a fresh nonce
  // for each message under a key.
  const std::string nonce = randomBytes(12);
  // Covers empty input, which seals to the tag alone, and both sides of the 16-byte block
  // boundary; 17 bytes seal to 33.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const std::string plain = randomBytes(n);
    Result<std::string> sealed = aesGcmSeal(key, nonce, plain, "ctx");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), n + kAesGcmTagSize);
    Result<SecretBytes> opened = aesGcmOpen(key, nonce, *sealed, "ctx");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->view(), plain);
  }
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
  const std::string key = randomBytes(32);
  const std::string nonce = randomBytes(12);
  const std::string sealed = *aesGcmSeal(key, nonce, "secret payload", "aad");
  const auto expectRefused = [&](std::string_view k, std::string_view n, std::string_view s,
                                 std::string_view a, const char* what) {
    Result<SecretBytes> r = aesGcmOpen(k, n, s, a);
    // Leaves only the lambda on failure, before error() is called on a successful result.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().message(), "message authentication failed") << what;
  };
  // 14 bytes of ciphertext and 16 of tag make 30 positions.
  for (size_t i = 0; i < sealed.size(); ++i) {  // every ciphertext and tag byte
    std::string t = sealed;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    expectRefused(key, nonce, t, "aad", "flipped byte");
  }
  std::string otherKey = key;
  otherKey[0] = static_cast<char>(otherKey[0] ^ 0x80);
  std::string otherNonce = nonce;
  otherNonce[11] = static_cast<char>(otherNonce[11] ^ 0x01);
  expectRefused(otherKey, nonce, sealed, "aad", "key");
  expectRefused(key, otherNonce, sealed, "aad", "nonce");
  expectRefused(key, nonce, sealed, "aae", "aad");
  expectRefused(key, nonce, sealed, "", "aad missing");
  expectRefused(key, nonce, sealed.substr(0, sealed.size() - 1), "aad", "truncated");
  expectRefused(key, nonce, sealed + "x", "aad", "extended");
  // Too short to hold a tag, so the length must be checked before the tag is split off; the error
  // is the same as for a changed byte.
  expectRefused(key, nonce, sealed.substr(0, 15), "aad", "shorter than a tag");
}

TEST(AesGcm, RefusesWrongKeyOrNonceSize) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  EXPECT_FALSE(aesGcmSeal(key.substr(0, 16), nonce, "x").ok());  // AES-128 key
  EXPECT_FALSE(aesGcmSeal(key + "k", nonce, "x").ok());
  // GCM itself allows other nonce lengths, but this interface takes exactly 12 bytes.
  EXPECT_FALSE(aesGcmSeal(key, nonce.substr(0, 8), "x").ok());
  EXPECT_FALSE(aesGcmSeal(key, nonce + "n", "x").ok());
  // Sealed with valid sizes, so the refusals below can come only from the shortened key or nonce.
  const std::string sealed = *aesGcmSeal(key, nonce, "x");
  EXPECT_FALSE(aesGcmOpen(key.substr(0, 31), nonce, sealed).ok());
  EXPECT_FALSE(aesGcmOpen(key, nonce.substr(0, 11), sealed).ok());
}

}  // namespace
}  // namespace korvo
