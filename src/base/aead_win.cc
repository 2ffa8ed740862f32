// CNG (BCrypt) implementation of crypto_aead.h.
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "base/crypto_aead.h"

namespace korvo {

namespace {

// Sealed secrets are small; one BCrypt call takes at most a ULONG.
constexpr size_t kMaxMessage = std::numeric_limits<ULONG>::max() - kAesGcmTagSize;

// CNG declares even its input buffers as non-const, hence the cast. Use this only for parameters
// that the call reads.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// One AES-GCM provider for the process; CNG algorithm handles may be shared
// between threads. Null when the system has none.
BCRYPT_ALG_HANDLE gcmProvider() {
  // The static is initialized once, even when threads race for it. A failure is kept too: later
  // calls get null without another try.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0))) return h = nullptr;
    const wchar_t* mode = BCRYPT_CHAIN_MODE_GCM;
    // The property size is in bytes and includes the terminating null: the 15 characters of
    // "ChainingModeGCM" make (15 + 1) * 2 = 32.
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(h, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                                            static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0))) {
      ::BCryptCloseAlgorithmProvider(h, 0);
      return h = nullptr;
    }
    return h;
  }();
  return alg;
}

// Owns one key handle and destroys it on every way out of seal and open. It cannot be copied,
// because two owners would destroy the same handle twice.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_ != nullptr) ::BCryptDestroyKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // For the call that creates the key. Use it once per object: a second handle written here would
  // replace the first without destroying it.
  BCRYPT_KEY_HANDLE* out() { return &key_; }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// Runs before the lengths are cast to ULONG, which would silently cut off larger ones.
Error checkSizes(std::string_view key, std::string_view nonce, size_t messageSize, std::string_view aad) {
  if (key.size() != kAesGcmKeySize) return errorf("AES-256-GCM key must be %d bytes", kAesGcmKeySize);
  if (nonce.size() != kAesGcmNonceSize) return errorf("AES-256-GCM nonce must be %d bytes", kAesGcmNonceSize);
  if (messageSize > kMaxMessage || aad.size() > kMaxMessage) return Error::make("AES-GCM: message too large");
  return Error();
}

// On failure the handle stays null or unused and the caller returns at once, so no cipher call
// sees it.
Error importKey(std::string_view key, KeyHandle& handle) {
  BCRYPT_ALG_HANDLE alg = gcmProvider();
  if (alg == nullptr) return Error::make("AES-GCM: cipher setup failed");
  if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(alg, handle.out(), nullptr, 0, bytes(key),
                                                   static_cast<ULONG>(key.size()), 0))) {
    return Error::make("AES-GCM: cipher setup failed");
  }
  return Error();
}

// The result holds pointers, not copies: nonce, aad and tag must stay alive and in place until the
// cipher call returns. Encryption writes the tag through pbTag, decryption reads the expected one
// from it.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::string_view nonce, std::string_view aad, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Clears the structure and fills in its size and version, so it must come before the fields are
  // set.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : bytes(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kAesGcmTagSize);
  return info;
}

}  // namespace

// Returns the ciphertext followed by the tag, as the OpenSSL implementation does, so either can
// open what the other sealed. The caller keeps the nonce and must never use it twice with one key.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  RETURN_IF_ERROR(checkSizes(key, nonce, plaintext.size(), aad));
  KeyHandle handle;
  RETURN_IF_ERROR(importKey(key, handle));
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  // Points into out, so the string must not be resized before the encryption has written the tag.
  auto* tag = reinterpret_cast<PUCHAR>(out.data() + plaintext.size());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, aad, tag);
  ULONG written = 0;
  // The nonce travels in info, so the separate IV argument stays null. No padding flag is set, and
  // the output must be exactly as long as the plaintext.
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(handle.get(), plaintext.empty() ? nullptr : bytes(plaintext),
                                      static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                      reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(plaintext.size()),
                                      &written, 0)) ||
      written != plaintext.size()) {
    return Error::make("AES-GCM: encryption failed");
  }
  return out;
}

Result<SecretBytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  RETURN_IF_ERROR(checkSizes(key, nonce, sealed.size(), aad));
  // Must come before the subtraction below, which would wrap around for a shorter input.
  if (sealed.size() < kAesGcmTagSize) return Error::make("message authentication failed");
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAesGcmTagSize);
  // A copy, because pbTag is a non-const pointer while sealed is a read-only view.
  std::string tag(sealed.substr(ciphertext.size()));
  KeyHandle handle;
  RETURN_IF_ERROR(importKey(key, handle));
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, aad, reinterpret_cast<PUCHAR>(tag.data()));
  // Sized once up front so the plaintext never moves; on failure the
  // SecretBytes destructor wipes whatever was written.
  SecretBytes plain(ciphertext.size());
  ULONG written = 0;
  // One call decrypts and checks the tag. A wrong tag and any other failure give the same error,
  // and plain is returned only on success.
  if (!BCRYPT_SUCCESS(::BCryptDecrypt(handle.get(), ciphertext.empty() ? nullptr : bytes(ciphertext),
                                      static_cast<ULONG>(ciphertext.size()), &info, nullptr, 0,
                                      reinterpret_cast<PUCHAR>(plain.data()), static_cast<ULONG>(ciphertext.size()),
                                      &written, 0)) ||
      written != ciphertext.size()) {
    return Error::make("message authentication failed");
  }
  return plain;
}

}  // namespace korvo
