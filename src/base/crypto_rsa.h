// RSA device keys: generation, PKCS #8 and SubjectPublicKeyInfo DER,
// RSASSA-PKCS1-v1_5 signatures over SHA-256 and RSAES-OAEP decryption with
// SHA-256. Stateless functions; a key may be used from several threads at
// once but moved or destroyed by one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace korvo {

// A private key as read from PKCS #8 or generated here. Move-only; the key
// material is cleansed when the key is released.
class PrivateKey {
 public:
  struct Impl;

  PrivateKey();
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  bool isRsa() const;
  // Size of the modulus in bits for an RSA key, else 0.
  int rsaBits() const;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A new RSA key with public exponent 65537.
Result<PrivateKey> generateRsaKey(int bits);

// The unencrypted PKCS #8 PrivateKeyInfo DER of the key.
Result<SecretBytes> privateKeyToPkcs8(const PrivateKey& key);
// Any key type OpenSSL / the platform knows; the caller checks isRsa().
// Bytes after the DER value are refused.
Result<PrivateKey> privateKeyFromPkcs8(std::string_view der);

// SubjectPublicKeyInfo DER of the key's public half.
Result<std::string> publicKeySpki(const PrivateKey& key);

// RSASSA-PKCS1-v1_5 signature of SHA-256(message).
Result<std::string> rsaSignSha256(const PrivateKey& key, std::string_view message);

// RSAES-OAEP with SHA-256 as hash and MGF1 hash and an empty label.
Result<SecretBytes> rsaOaepSha256Decrypt(const PrivateKey& key, std::string_view ciphertext);

}  // namespace korvo
