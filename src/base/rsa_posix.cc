// OpenSSL (EVP) implementation of crypto_rsa.h.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto_rsa.h"

namespace korvo {

// Creates, encodes, decodes and uses private keys held as EVP_PKEY handles. Impl owns one handle
// and frees it, so generation and PKCS #8 decoding hand their new key straight to an Impl. The
// other operations borrow the handle through pkeyOf and report an error when the PrivateKey is
// empty. Encoding, signing and decrypting call OpenSSL twice: once with a null output to learn the
// size, then again to fill a buffer of that size.
struct PrivateKey::Impl {
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;
};

namespace {

// The deleters let the early error returns below release OpenSSL objects without cleanup code of
// their own.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

// No copy is made, so the viewed data must outlive the OpenSSL call that reads it.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Null for a default-constructed or moved-from key. The handle still belongs to `key`; callers
// must not free it.
EVP_PKEY* pkeyOf(const PrivateKey& key) { return key.impl() != nullptr ? key.impl()->pkey : nullptr; }

}  // namespace

// These members are defined here because destroying a std::unique_ptr<Impl> needs Impl to be a
// complete type.
PrivateKey::PrivateKey() = default;
PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

// Decoding accepts PKCS #8 keys of other algorithms too, so signing and decrypting ask this first.
// An RSA-PSS key has a different type name and gives false.
bool PrivateKey::isRsa() const { return impl_ != nullptr && EVP_PKEY_is_a(impl_->pkey, "RSA") == 1; }

int PrivateKey::rsaBits() const { return isRsa() ? EVP_PKEY_get_bits(impl_->pkey) : 0; }

Result<PrivateKey> generateRsaKey(int bits) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
    return Error::make("RSA key generation setup failed");
  }
  // 65537 is OpenSSL's default exponent; set it anyway so the rule is written here.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), &BN_free);
  // The set1 call copies the number, so `e` is still freed here.
  if (!e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return Error::make("RSA key generation setup failed");
  }
  EVP_PKEY* pkey = nullptr;
  // With `pkey` null on entry, OpenSSL allocates the key and the caller becomes its owner.
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1 || pkey == nullptr) return Error::make("RSA key generation failed");
  return PrivateKey(std::make_unique<PrivateKey::Impl>(pkey));
}

Result<SecretBytes> privateKeyToPkcs8(const PrivateKey& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (pkey == nullptr) return Error::make("no private key");
  P8 p8(EVP_PKEY2PKCS8(pkey));
  if (!p8) return Error::make("PKCS #8 encoding failed");
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return Error::make("PKCS #8 encoding failed");
  SecretBytes der(static_cast<size_t>(len));
  // The encoder advances the pointer it is given past the bytes written, so it gets a local copy
  // and der.data() stays the start.
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != len) return Error::make("PKCS #8 encoding failed");
  return der;
}

Result<PrivateKey> privateKeyFromPkcs8(std::string_view der) {
  const unsigned char* p = bytes(der);
  P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Decoding moves `p` past what it consumed. Requiring it to reach the end refuses trailing
  // bytes: a 1200-byte input holding a 1190-byte structure leaves `p` 10 bytes short.
  if (!p8 || p != bytes(der) + der.size()) return Error::make("not a PKCS #8 private key");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8.get());
  if (pkey == nullptr) return Error::make("not a PKCS #8 private key");
  return PrivateKey(std::make_unique<PrivateKey::Impl>(pkey));
}

Result<std::string> publicKeySpki(const PrivateKey& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (pkey == nullptr) return Error::make("no private key");
  const int len = i2d_PUBKEY(pkey, nullptr);
  if (len <= 0) return Error::make("public key encoding failed");
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(pkey, &out) != len) return Error::make("public key encoding failed");
  return der;
}

Result<std::string> rsaSignSha256(const PrivateKey& key, std::string_view message) {
  if (!key.isRsa()) return Error::make("RSA signature needs an RSA key");
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // Init fills in `pctx`, so the padding can only be set after it.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, pkeyOf(key)) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Error::make("RSA signature setup failed");
  }
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, bytes(message), message.size()) != 1) {
    return Error::make("RSA signature failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) != 1) {
    return Error::make("RSA signature failed");
  }
  // `len` goes in as the buffer's capacity and comes back as the bytes written.
  sig.resize(len);
  return sig;
}

Result<SecretBytes> rsaOaepSha256Decrypt(const PrivateKey& key, std::string_view ciphertext) {
  if (!key.isRsa()) return Error::make("RSA decryption needs an RSA key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkeyOf(key), nullptr));
  // Both digests are named because OpenSSL's default for OAEP is SHA-1, and ciphertext made with
  // SHA-256 would not decrypt with that.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return Error::make("RSA-OAEP setup failed");
  }
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, bytes(ciphertext), ciphertext.size()) != 1) {
    return Error::make("RSA-OAEP decryption failed");
  }
  SecretBytes buffer(len);
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(buffer.data()), &len, bytes(ciphertext),
                       ciphertext.size()) != 1) {
    return Error::make("RSA-OAEP decryption failed");
  }
  // The size query gives an upper bound, not the plaintext's length. With a 2048-bit key the
  // buffer is 256 bytes, and a 32-byte plaintext sets `len` to 32, so only that prefix is
  // returned.
  return SecretBytes(buffer.view().substr(0, len));
}

}  // namespace korvo
