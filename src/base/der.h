// A small DER (ASN.1 distinguished encoding) reader and writer, and the RSA
// key layouts built on it: PKCS #8 PrivateKeyInfo and SubjectPublicKeyInfo.
// Used where the platform's crypto library offers no such encoding (CNG).
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace korvo {

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerObjectId = 0x06;
inline constexpr uint8_t kDerSequence = 0x30;

// Tag, minimal definite length, content.
std::string derTlv(uint8_t tag, std::string_view content);
// An INTEGER holding the unsigned big-endian magnitude (leading zeros are
// dropped, a zero byte is added when the top bit is set).
std::string derUnsignedInteger(std::string_view magnitude);

// Reads the values of one constructed content (or a whole encoding) in
// order. Only definite, minimally encoded lengths are accepted.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}
  // The content of the next value, which must carry this tag.
  Result<std::string_view> read(uint8_t tag);
  // The next INTEGER as an unsigned big-endian magnitude without leading
  // zeros ("" for zero); negative and non-minimal integers are refused.
  Result<std::string_view> readUnsignedInteger();
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The numbers of an RSA private key, each an unsigned big-endian magnitude
// without leading zeros.
struct RsaKeyParts {
  std::string modulus;
  std::string publicExponent;
  SecretBytes privateExponent;
  SecretBytes prime1;
  SecretBytes prime2;
  SecretBytes exponent1;    // d mod (p-1)
  SecretBytes exponent2;    // d mod (q-1)
  SecretBytes coefficient;  // q^-1 mod p
};

// PKCS #8 PrivateKeyInfo (version 0, rsaEncryption with NULL parameters, no
// attributes) around a two-prime RSAPrivateKey.
SecretBytes rsaPkcs8Encode(const RsaKeyParts& key);
// The inverse; any other algorithm, a multi-prime key or bytes after the
// value give "not a PKCS #8 RSA private key".
Result<RsaKeyParts> rsaPkcs8Decode(std::string_view der);

// SubjectPublicKeyInfo of an RSA public key (rsaEncryption, NULL parameters).
std::string rsaSpkiEncode(std::string_view modulus, std::string_view publicExponent);

}  // namespace korvo
