// AES-256-GCM sealing of small secrets (stored tokens and keys). Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace korvo {

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// ciphertext || 16-byte tag. The key must be 32 bytes, the nonce 12; a nonce
// must never be used twice with one key.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad = {});

// Inverse of aesGcmSeal. A wrong key, nonce, data or tag gives the error
// "message authentication failed" and no plaintext.
Result<SecretBytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad = {});

}  // namespace korvo
