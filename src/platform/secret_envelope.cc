// The framing of the local secret envelope, shared by every platform: magic,
// inner header, digest and all size checks. Only the primitive differs.
#include "platform/secret_envelope.h"

#include "platform/path_util.h"

namespace korvo {

namespace {

// The explicit length keeps the closing NUL in the magic: 13 visible characters plus the NUL make
// 14.
constexpr std::string_view kMagic("KORVO-DPAPI-1\0", 14);
constexpr std::string_view kHeader = "Korvo Commander local secret v1\n";
// The digest starts right after this text: 32 bytes of text and 32 of SHA-256 give the 64 of
// kLocalSecretHeaderSize, where the payload begins.
static_assert(kHeader.size() == 32);
constexpr size_t kMaxPlaintext = kMaxLocalSecretPayload + kLocalSecretHeaderSize;

Error relativeDirError() {
  return Error::make("local secret storage requires an absolute data directory");
}

}  // namespace

// A native cause with code 0 says nothing, so it is dropped; a cause of domain kNone keeps its
// text even when its code is 0.
Error localSecretWindowsError(std::string_view op, const Error& cause) {
  if (cause.ok() || (cause.domain() != Error::Domain::kNone && cause.code() == 0)) {
    return errorf("%s failed", op);
  }
  return errorf("%s: %w", op, cause);
}

// Lays out header text, digest and payload, has the primitive seal the three as one, and puts the
// magic in front unsealed, so that a foreign file can be refused before the primitive runs. An
// empty payload is accepted.
Result<std::string> protectLocalSecret(const std::string& dataDir, std::string_view payload,
                                       const LocalSecretPrimitive& primitive) {
  if (!isAbsolutePath(dataDir)) return relativeDirError();
  if (payload.size() > kMaxLocalSecretPayload) {
    return Error::make("local secret payload is too large");
  }
  SecretBytes plaintext;
  plaintext.reserve(kLocalSecretHeaderSize + payload.size());  // no copy left behind by growth
  plaintext.append(kHeader);
  plaintext.append(sha256(payload));
  plaintext.append(payload);
  Result<std::string> blob = primitive.protect(plaintext.view());
  if (!blob.ok()) {
    return localSecretWindowsError("protect current-user local secret", blob.error());
  }
  if (blob->empty() || blob->size() > kMaxProtectedLocalSecret) {
    return Error::make("Windows returned an invalid protected secret");
  }
  std::string sealed;
  sealed.reserve(kMagic.size() + blob->size());
  sealed.append(kMagic);
  sealed.append(*blob);
  return sealed;
}

Result<SecretBytes> unprotectLocalSecret(const std::string& dataDir, std::string_view sealed,
                                         const LocalSecretPrimitive& primitive) {
  if (!isAbsolutePath(dataDir)) return relativeDirError();
  // At least one byte must follow the magic, so 15 is the smallest size that reaches the
  // primitive.
  if (sealed.size() < kMagic.size() + 1 || sealed.size() > kMaxProtectedLocalSecret ||
      sealed.substr(0, kMagic.size()) != kMagic) {
    return Error::make("invalid Windows local secret format");
  }
  Result<SecretBytes> opened = primitive.unprotect(sealed.substr(kMagic.size()));
  if (!opened.ok()) {
    return localSecretWindowsError("decrypt current-user local secret", opened.error());
  }
  const std::string_view plain = opened->view();
  // The size is tested first: from 64 bytes on, the substr calls below stay in range and the
  // digest is complete. Exactly 64 bytes is an empty payload.
  if (plain.size() < kLocalSecretHeaderSize || plain.size() > kMaxPlaintext ||
      plain.substr(0, kHeader.size()) != kHeader) {
    return Error::make("invalid decrypted local secret envelope");
  }
  const std::string_view payload = plain.substr(kLocalSecretHeaderSize);
  if (!constantTimeEqual(sha256(payload), plain.substr(kHeader.size(), 32))) {
    return Error::make("local secret integrity check failed");
  }
  // payload is only a view into opened, which ends with this call, so the bytes are copied out.
  return SecretBytes(payload);
}

Result<std::string> protectLocalSecret(const std::string& dataDir, std::string_view payload) {
  return protectLocalSecret(dataDir, payload, currentUserSecretPrimitive());
}

Result<SecretBytes> unprotectLocalSecret(const std::string& dataDir, std::string_view sealed) {
  return unprotectLocalSecret(dataDir, sealed, currentUserSecretPrimitive());
}

}  // namespace korvo
