// DER encoding of RSA keys and the RSA operations, checked against a key,
// a signature and an OAEP ciphertext made by the OpenSSL command-line tool
// (a 1024-bit key made for this test only), so the platform's own crypto
// (OpenSSL on Linux, CNG on Windows) must match OpenSSL byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "base/crypto_rsa.h"
#include "base/der.h"
#include "support/wine.h"

namespace korvo {
namespace {

// openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024, then
// openssl pkcs8 -topk8 -nocrypt -outform DER.
const std::string kPkcs8 = *hexDecode(
    "30820276020100300d06092a864886f70d0101010500048202603082025c02010002818100be90bf8c2ec2807a023e17"
    "d8d7c1e6afe7bb5e3b16250fe63838beef9559262441d56da3419cf1bbd55f3d97aea7263caf4e7616000ea0a63e4eea"
    "e1480256446f65042e4f07f36dc685c1b05b30bde50f18ad03915cc77e0628e71899c0f749bce89a4bff2ab035ed0f3a"
    "c09a3da387bc7f925e432c7bcb8d14f30f76c48f07020301000102818056a0b672a34f07d86eec8b2aa7ea1d5419a3b3"
    "5268deb03b97933438f54b716b4a021bb4fb3ebd2505fa25a5ae5f8da2488f025f3de768602a32f5d33348dcadb66165"
    "ce0716b308bdceb56bbd9d0757cee1b9d7d29d4ff5717b2a405e8b3d3be0c8296ecbe6db1c93c2ea339c19186cba4eb9"
    "5d46cff27207fcf241245f5101024100e88e89a0c754bb53e41c11dfe750fb201b29904a90fbc54b2e9139e2e1191d7d"
    "779fea3b5007666a461795222da87b6faf8ede40db288fc0a619666fae7beb6d024100d1c69024a78e6c59cef6953087"
    "98c6709ebf7784ecac9aa5c4c068c7a80eba1d679ef10959fc2e8b2e422ea30b686f430f743f25edd048f76d50d72886"
    "4947c30240346a23e4e3e85a0c4f667034e9dadbaee1d05d60210b4ded6302826c7b5580cb0d923265c9e4d11574d4cd"
    "dd15335b16d217be4a19db2b833d2c8e64ef8ba8850240476a28d241b4abd05b33f9103f69544d2cce13fb4db369267b"
    "f7e0f3ef93abeaacc72059c5a7a394c057c996ba2080983cdf9f4be34d203a139e0cd17ffddc8f024100c5b4e7fdad75"
    "d432baf906de3940327fcf6e57e70fef8210c83f95732c36c3f204fb9145b06ada5e567c9c73f79f433075242d4a5096"
    "531b0c5a408897e2e0ed");
// openssl pkey -pubout -outform DER
const std::string kSpki = *hexDecode(
    "30819f300d06092a864886f70d010101050003818d0030818902818100be90bf8c2ec2807a023e17d8d7c1e6afe7bb5e"
    "3b16250fe63838beef9559262441d56da3419cf1bbd55f3d97aea7263caf4e7616000ea0a63e4eeae1480256446f6504"
    "2e4f07f36dc685c1b05b30bde50f18ad03915cc77e0628e71899c0f749bce89a4bff2ab035ed0f3ac09a3da387bc7f92"
    "5e432c7bcb8d14f30f76c48f070203010001");
// openssl dgst -sha256 -sign over kSignedMessage
const std::string kSignedMessage = "signed by the fixture key";
const std::string kSignature = *hexDecode(
    "02aaf600e68a89cb20b942b8d8bf9b821e3d67772c57111a6b3a1b1b218631ff7765eb1da1c9cf181a1312804996a8aa"
    "996d955e36df1749930fe849f893ed84bcb4c74705baeb6ffde3926b845752c1a046749c14c9dd07f4b0942186068f5a"
    "dcd2d9a12c0bae9a9a36b398d91bf27658c25282d9a05205efc4e5322c960138");
// openssl pkeyutl -encrypt with OAEP, SHA-256 as hash and MGF1 hash
const std::string kOaepCiphertext = *hexDecode(
    "8b34a96c36e40f34499b6fe0702c8a110cfc315312473589e5cc315a74e2650e0e456853b92f9eefc282d9bc485936e0"
    "73660b893bd51db565f69ac66af1af814578498d14e6c97cef3e301f032da20ec75654d9cdc2022e7216db37ea4346c8"
    "4da19c339d104e382db731f03caf8cf2abbfd3342f4a9be7d9a2693b3536b923");
const std::string kOaepPlaintext = "sealed to the fixture key";

TEST(RsaFixture, ReadWriteAndSignMatchOpenSsl) {
  Result<PrivateKey> key = privateKeyFromPkcs8(kPkcs8);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(key->isRsa());
  EXPECT_EQ(key->rsaBits(), 1024);

  Result<SecretBytes> der = privateKeyToPkcs8(*key);
  ASSERT_TRUE(der.ok()) << der.error().message();
  EXPECT_EQ(hexEncode(der->view()), hexEncode(kPkcs8));

  Result<std::string> spki = publicKeySpki(*key);
  ASSERT_TRUE(spki.ok()) << spki.error().message();
  EXPECT_EQ(hexEncode(*spki), hexEncode(kSpki));

  // PKCS #1 v1.5 signatures are deterministic.
  Result<std::string> sig = rsaSignSha256(*key, kSignedMessage);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(hexEncode(*sig), hexEncode(kSignature));
}

TEST(RsaFixture, OaepDecryptsOpenSslCiphertext) {
  Result<PrivateKey> key = privateKeyFromPkcs8(kPkcs8);
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<SecretBytes> plain = rsaOaepSha256Decrypt(*key, kOaepCiphertext);
  if (!plain.ok() && testing::runningUnderWine()) {
    GTEST_SKIP() << "wine's CNG has no RSA-OAEP (BCryptDecrypt answers STATUS_NOT_IMPLEMENTED); "
                    "this runs on real Windows only";
  }
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->view(), kOaepPlaintext);

  std::string tampered = kOaepCiphertext;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(rsaOaepSha256Decrypt(*key, tampered).ok());
}

// A key made by the platform survives the program's own DER both ways: the
// parts re-encode to the same bytes, the public half matches the platform's
// SPKI, and the re-read key signs exactly like the original.
TEST(RsaDer, GeneratedKeyRoundTrips) {
  Result<PrivateKey> key = generateRsaKey(3072);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->rsaBits(), 3072);
  Result<SecretBytes> der = privateKeyToPkcs8(*key);
  ASSERT_TRUE(der.ok()) << der.error().message();
  Result<RsaKeyParts> parts = rsaPkcs8Decode(der->view());
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts->modulus.size(), 384u);
  EXPECT_EQ(hexEncode(parts->publicExponent), "010001");
  EXPECT_EQ(hexEncode(rsaPkcs8Encode(*parts).view()), hexEncode(der->view()));
  Result<std::string> spki = publicKeySpki(*key);
  ASSERT_TRUE(spki.ok()) << spki.error().message();
  EXPECT_EQ(hexEncode(rsaSpkiEncode(parts->modulus, parts->publicExponent)), hexEncode(*spki));

  Result<PrivateKey> again = privateKeyFromPkcs8(der->view());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->rsaBits(), 3072);
  Result<std::string> a = rsaSignSha256(*key, "same message");
  Result<std::string> b = rsaSignSha256(*again, "same message");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(RsaDer, RefusesWhatIsNotStrictDerRsaPkcs8) {
  // Offsets into kPkcs8: 0 outer SEQUENCE (82 02 76), 4 version, 7 the
  // algorithm SEQUENCE, 9 its OID, 22 the OCTET STRING (82 02 60), 26 the
  // RSAPrivateKey SEQUENCE, 30 its version.
  auto with = [](size_t at, std::string bytes) {
    std::string der = kPkcs8;
    der.replace(at, bytes.size(), bytes);
    return der;
  };
  struct Case {
    const char* label;
    std::string der;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", kPkcs8.substr(0, kPkcs8.size() - 1)},
      {"trailing byte", kPkcs8 + std::string(1, '\0')},
      {"indefinite length", with(1, "\x80")},
      {"long form where the short one fits", "\x30\x81\x03\x02\x01\x00"},
      {"length with a leading zero byte", std::string("\x30\x83\x00\x02\x76", 5) + kPkcs8.substr(4)},
      {"PrivateKeyInfo version 1", with(6, "\x01")},
      {"another algorithm", with(19, "\x02")},
      {"multi-prime RSAPrivateKey", with(32, "\x01")},
      {"negative integer", with(4, std::string("\x02\x01\xff", 3))},
      {"wrong outer tag", with(0, "\x31")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(rsaPkcs8Decode(c.der).ok());
  }
  // What any platform must refuse as a key, not only the program's decoder.
  for (const std::string& der : {std::string(), kPkcs8.substr(0, 100), kPkcs8 + "x", with(19, "\x02")}) {
    EXPECT_FALSE(privateKeyFromPkcs8(der).ok());
  }
}

TEST(DerReader, LengthsAndIntegers) {
  EXPECT_EQ(hexEncode(derTlv(kDerOctetString, std::string(127, 'a')).substr(0, 2)), "047f");
  EXPECT_EQ(hexEncode(derTlv(kDerOctetString, std::string(128, 'a')).substr(0, 3)), "048180");
  EXPECT_EQ(hexEncode(derTlv(kDerOctetString, std::string(256, 'a')).substr(0, 4)), "04820100");
  EXPECT_EQ(hexEncode(derUnsignedInteger("")), "020100");
  EXPECT_EQ(hexEncode(derUnsignedInteger(std::string("\x00\x7f", 2))), "02017f");
  EXPECT_EQ(hexEncode(derUnsignedInteger("\x80")), "02020080");

  // The reader views its input: the bytes must outlive it.
  const std::string input = derTlv(kDerInteger, std::string("\x00\x80", 2)) + derTlv(kDerNull, "");
  DerReader r(input);
  Result<std::string_view> v = r.readUnsignedInteger();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(hexEncode(*v), "80");
  EXPECT_FALSE(r.read(kDerInteger).ok());  // wrong tag
  ASSERT_TRUE(r.read(kDerNull).ok());
  EXPECT_TRUE(r.done());

  const std::string paddedInput("\x02\x02\x00\x01", 4);  // a zero byte that is not needed
  DerReader padded(paddedInput);
  EXPECT_FALSE(padded.readUnsignedInteger().ok());
}

}  // namespace
}  // namespace korvo
