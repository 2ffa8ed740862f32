// The local secret envelope: seals small secrets (tokens, state snapshots,
// keys) to the current OS user before they are written to disk, with a fixed
// inner header and a SHA-256 digest so that a blob that opens but holds
// something else is refused. Stateless; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace korvo {

inline constexpr size_t kMaxLocalSecretPayload = 16777216;     // 16 MiB
inline constexpr size_t kMaxProtectedLocalSecret = 16785408;   // 0x1002000
inline constexpr size_t kLocalSecretHeaderSize = 64;           // header text + digest

// The primitive that binds bytes to the current user account: DPAPI on
// Windows, AES-256-GCM under a per-user key file on POSIX. A failed native
// call is returned as its native error; the framing words it.
class LocalSecretPrimitive {
 public:
  virtual ~LocalSecretPrimitive() = default;
  virtual Result<std::string> protect(std::string_view plaintext) const = 0;
  virtual Result<SecretBytes> unprotect(std::string_view blob) const = 0;
};

// The current user's primitive, shared by the process.
const LocalSecretPrimitive& currentUserSecretPrimitive();

// A primitive with its key in keyDir (POSIX: keyDir/local-secret.key; empty
// means $XDG_CONFIG_HOME/korvo-share, else ~/.config/korvo-share). On Windows
// the key belongs to the system and keyDir must be empty.
std::unique_ptr<LocalSecretPrimitive> newUserSecretPrimitive(const std::string& keyDir);

// Seals payload; dataDir must be absolute (it is not mixed into the seal, so
// moving the data directory keeps sealed files readable).
Result<std::string> protectLocalSecret(const std::string& dataDir, std::string_view payload);
Result<std::string> protectLocalSecret(const std::string& dataDir, std::string_view payload,
                                       const LocalSecretPrimitive& primitive);

// Opens what protectLocalSecret sealed for the same user; a fresh copy.
Result<SecretBytes> unprotectLocalSecret(const std::string& dataDir, std::string_view sealed);
Result<SecretBytes> unprotectLocalSecret(const std::string& dataDir, std::string_view sealed,
                                         const LocalSecretPrimitive& primitive);

// "<op> failed" when there is no cause or its native code is 0, else
// "<op>: <cause>" with the cause kept reachable.
Error localSecretWindowsError(std::string_view op, const Error& cause);

}  // namespace korvo
