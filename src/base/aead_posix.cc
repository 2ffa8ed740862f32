// OpenSSL implementation of crypto_aead.h.
#include <openssl/evp.h>

#include <memory>

#include "base/crypto_aead.h"

namespace korvo {

namespace {

// Lets each early return below free the context without a call of its own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths: feed large inputs in pieces.
constexpr size_t kChunk = size_t{1} << 30;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Has to pass before start(): EVP takes the key as a bare pointer without a length and would read
// past the end of a short one.
Error checkSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesGcmKeySize) return errorf("AES-256-GCM key must be %d bytes", kAesGcmKeySize);
  if (nonce.size() != kAesGcmNonceSize) return errorf("AES-256-GCM nonce must be %d bytes", kAesGcmNonceSize);
  return Error();
}

// Starts a context for one message and feeds the associated data.
Result<Ctx> start(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::make("AES-GCM: out of memory");
  const int enc = encrypt ? 1 : 0;
  // The order matters: the first call picks the cipher, then the nonce length is set, and only
  // then are key and nonce loaded, since the nonce is read at the length in force.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) != 1) {
    return Error::make("AES-GCM: cipher setup failed");
  }
  // A null output marks the input as associated data, which GCM takes before any message bytes.
  // Empty data skips the loop.
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    const std::string_view part = aad.substr(off, kChunk);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(part), static_cast<int>(part.size())) != 1) {
      return Error::make("AES-GCM: associated data rejected");
    }
  }
  return ctx;
}

// Runs the cipher over in, writing the same number of bytes to out.
bool update(EVP_CIPHER_CTX* ctx, std::string_view in, char* out) {
  // GCM output is as long as its input, so each piece lands at its own offset: 2.5 GiB runs as
  // pieces at 0, 1 GiB and 2 GiB.
  for (size_t off = 0; off < in.size(); off += kChunk) {
    const std::string_view part = in.substr(off, kChunk);
    int len = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out + off), &len, bytes(part),
                         static_cast<int>(part.size())) != 1 ||
        static_cast<size_t>(len) != part.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The result is the ciphertext followed by the tag, the layout aesGcmOpen splits again. The nonce
// is not part of it, so the caller must keep it, and must never use it twice with one key.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  RETURN_IF_ERROR(checkSizes(key, nonce));
  ASSIGN_OR_RETURN(Ctx ctx, start(true, key, nonce, aad));
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  int len = 0;
  // The tag exists only after the final call. That call writes no bytes in GCM, so it may point at
  // the tag's place.
  if (!update(ctx.get(), plaintext, out.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + plaintext.size()), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Error::make("AES-GCM: encryption failed");
  }
  return out;
}

Result<SecretBytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  RETURN_IF_ERROR(checkSizes(key, nonce));
  // Also keeps the subtraction below from wrapping around. The message is the same as for a wrong
  // tag.
  if (sealed.size() < kAesGcmTagSize) return Error::make("message authentication failed");
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAesGcmTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  ASSIGN_OR_RETURN(Ctx ctx, start(false, key, nonce, aad));
  // Sized once up front so the plaintext never moves; on failure the
  // SecretBytes destructor wipes whatever was written.
  SecretBytes plain(ciphertext.size());
  int len = 0;
  unsigned char scratch[16];
  // Decryption writes plaintext before anything is verified. The final call compares the tag,
  // which must be set by then, and only its success lets the plaintext out.
  if (!update(ctx.get(), ciphertext, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
    return Error::make("message authentication failed");
  }
  return plain;
}

}  // namespace korvo
