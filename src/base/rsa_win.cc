// CNG (BCrypt) implementation of crypto_rsa.h. CNG reads and writes keys
// only as its own blobs, so PKCS #8 and SubjectPublicKeyInfo go through the
// program's DER code (base/der.h).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto_rsa.h"
#include "base/der.h"

namespace korvo {

// Creates, converts and uses RSA keys held as CNG key handles. Impl owns the handle and keeps the
// bit length beside it, recorded when the key is generated or imported. Decoding turns DER into
// RsaKeyParts, lays these out as a full private blob and imports it; encoding exports the same
// blob and cuts it back into parts. Generation and import share one provider handle, while the
// other operations borrow the key's handle through keyOf and fail if it is null. Exports, signing
// and decryption first ask CNG for the size, then fill a buffer.
struct PrivateKey::Impl {
  Impl() = default;
  ~Impl() {
    if (key != nullptr) ::BCryptDestroyKey(key);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  BCRYPT_KEY_HANDLE key = nullptr;
  int bits = 0;
};

namespace {

// CNG declares its input buffers as non-const pointers, hence the cast. Use it only for arguments
// that CNG reads, not for output.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The static is initialised once, even when several threads arrive together, and the handle is
// then shared by later calls. Null means the provider could not be opened, which callers check.
BCRYPT_ALG_HANDLE rsaProvider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_RSA_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return alg;
}

BCRYPT_KEY_HANDLE keyOf(const PrivateKey& key) { return key.impl() != nullptr ? key.impl()->key : nullptr; }

// A number left-padded with zeros to exactly `width` bytes; false when it
// does not fit.
bool appendPadded(SecretBytes& out, std::string_view magnitude, size_t width) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  // Leading zeros are gone by now, so only significant bytes count. With width 4, the bytes 00 01
  // 02 become 00 00 01 02, while five significant bytes are refused before anything is appended.
  if (magnitude.size() > width) return false;
  out.append(std::string(width - magnitude.size(), '\0'));
  out.append(magnitude);
  return true;
}

// The key's BCRYPT_RSAFULLPRIVATE_BLOB: header, then e, n, p, q, dp, dq,
// qinv and d, big-endian.
Result<SecretBytes> exportFullPrivate(BCRYPT_KEY_HANDLE key) {
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(::BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0))) {
    return Error::make("RSA key export failed");
  }
  SecretBytes blob(size);
  // `size` is passed by value as the capacity and by address for the result. The minimum lets the
  // caller copy the header out without checking again.
  if (!BCRYPT_SUCCESS(::BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB,
                                        reinterpret_cast<PUCHAR>(blob.data()), size, &size, 0)) ||
      size != blob.size() || size < sizeof(BCRYPT_RSAKEY_BLOB)) {
    return Error::make("RSA key export failed");
  }
  return blob;
}

// Imports a BCRYPT_RSAFULLPRIVATE_BLOB. Some CNG versions take only the
// shorter private blob (header, e, n, p, q), from which they derive the
// rest; that form is tried second.
Result<PrivateKey> importFullPrivate(SecretBytes& blob, int bits) {
  BCRYPT_ALG_HANDLE alg = rsaProvider();
  if (alg == nullptr) return Error::make("RSA is not available");
  auto impl = std::make_unique<PrivateKey::Impl>();
  auto* data = reinterpret_cast<PUCHAR>(blob.data());
  if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &impl->key, data,
                                            static_cast<ULONG>(blob.size()), 0))) {
    // The short blob is a prefix of the full one, so changing the magic in place and passing a
    // smaller length is enough. This alters the caller's blob. The header is copied out and back
    // because the byte buffer need not be aligned for the struct.
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, data, sizeof header);
    header.Magic = BCRYPT_RSAPRIVATE_MAGIC;
    std::memcpy(data, &header, sizeof header);
    // For a 2048-bit key with a 3-byte exponent and 128-byte primes this is 24 + 3 + 256 + 128 +
    // 128 = 539 bytes.
    const size_t shortSize =
        sizeof header + header.cbPublicExp + header.cbModulus + header.cbPrime1 + header.cbPrime2;
    // Impl's destructor destroys a non-null handle, so nothing from the failed import may remain
    // here.
    impl->key = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPRIVATE_BLOB, &impl->key, data,
                                              static_cast<ULONG>(shortSize), 0))) {
      impl->key = nullptr;
      return Error::make("not a PKCS #8 private key");
    }
  }
  impl->bits = bits;
  return PrivateKey(std::move(impl));
}

}  // namespace

// Defined where Impl is complete, which destroying a std::unique_ptr<Impl> requires.
PrivateKey::PrivateKey() = default;
PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

// Only RSA keys are ever read or made here.
bool PrivateKey::isRsa() const { return impl_ != nullptr && impl_->key != nullptr; }

// Returns the recorded length without asking CNG, so code that creates an Impl must set `bits`
// along with `key`.
int PrivateKey::rsaBits() const { return isRsa() ? impl_->bits : 0; }

Result<PrivateKey> generateRsaKey(int bits) {
  BCRYPT_ALG_HANDLE alg = rsaProvider();
  if (alg == nullptr) return Error::make("RSA key generation setup failed");
  // Impl owns the handle as soon as it is generated, so a failure to finalize still destroys it on
  // return. CNG does not let a new key pair be used until it is finalized.
  auto impl = std::make_unique<PrivateKey::Impl>();
  // CNG's public exponent is 65537.
  if (!BCRYPT_SUCCESS(::BCryptGenerateKeyPair(alg, &impl->key, static_cast<ULONG>(bits), 0)) ||
      !BCRYPT_SUCCESS(::BCryptFinalizeKeyPair(impl->key, 0))) {
    return Error::make("RSA key generation failed");
  }
  impl->bits = bits;
  return PrivateKey(std::move(impl));
}

Result<SecretBytes> privateKeyToPkcs8(const PrivateKey& key) {
  BCRYPT_KEY_HANDLE handle = keyOf(key);
  if (handle == nullptr) return Error::make("no private key");
  ASSIGN_OR_RETURN(SecretBytes blob, exportFullPrivate(handle));
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, blob.data(), sizeof header);
  // Widths in blob order: e, n, p, q, dp, dq, qinv, d. The header has no separate sizes for the
  // last four: dp and qinv are as wide as p, dq as wide as q, and d as wide as the modulus.
  const size_t widths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2,
                           header.cbPrime1,    header.cbPrime2,  header.cbPrime1, header.cbModulus};
  size_t need = sizeof header;
  for (size_t w : widths) need += w;
  // Checked before slicing, so the substr calls below stay inside the blob. A 2048-bit key with a
  // 3-byte exponent needs 24 + 3 + 256 + 5 * 128 + 256 = 1179 bytes.
  if (blob.size() < need) return Error::make("PKCS #8 encoding failed");
  // These are views into `blob`, which must stay alive and unchanged until the parts are copied
  // out.
  std::string_view fields[8];
  size_t at = sizeof header;
  for (int i = 0; i < 8; ++i) {
    fields[i] = blob.view().substr(at, widths[i]);
    at += widths[i];
  }
  // The private exponent comes last in the blob, so it is taken from fields[7]; exponent1,
  // exponent2 and coefficient are dp, dq and qinv.
  RsaKeyParts parts;
  parts.publicExponent = std::string(fields[0]);
  parts.modulus = std::string(fields[1]);
  parts.prime1 = SecretBytes(fields[2]);
  parts.prime2 = SecretBytes(fields[3]);
  parts.exponent1 = SecretBytes(fields[4]);
  parts.exponent2 = SecretBytes(fields[5]);
  parts.coefficient = SecretBytes(fields[6]);
  parts.privateExponent = SecretBytes(fields[7]);
  return rsaPkcs8Encode(parts);
}

Result<PrivateKey> privateKeyFromPkcs8(std::string_view der) {
  Result<RsaKeyParts> parts = rsaPkcs8Decode(der);
  if (!parts.ok()) return Error::make("not a PKCS #8 private key");
  const size_t modulusSize = parts->modulus.size();
  // Both primes get the wider one's width, and the shorter is padded. Primes of 128 and 127 bytes
  // both take 128, which also fixes the width of dp, dq and qinv.
  const size_t primeSize = std::max(parts->prime1.size(), parts->prime2.size());
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
  header.BitLength = static_cast<ULONG>(modulusSize * 8);
  // The bit length counts from the modulus' top set bit.
  for (unsigned char top = static_cast<unsigned char>(parts->modulus.front()); (top & 0x80) == 0; top <<= 1) {
    // One bit less for each zero bit above the top set bit: a 256-byte modulus starting with 0x40
    // gives 2047, and one starting with 0x01 gives 2041.
    --header.BitLength;
  }
  header.cbPublicExp = static_cast<ULONG>(parts->publicExponent.size());
  header.cbModulus = static_cast<ULONG>(modulusSize);
  header.cbPrime1 = static_cast<ULONG>(primeSize);
  header.cbPrime2 = static_cast<ULONG>(primeSize);
  SecretBytes blob;
  // The exact final size: n and d take the modulus width, and p, q, dp, dq and qinv the prime
  // width.
  blob.reserve(sizeof header + header.cbPublicExp + 2 * modulusSize + 5 * primeSize);
  blob.append(std::string_view(reinterpret_cast<const char*>(&header), sizeof header));
  // The order of these calls is the blob's field order and must not change, since CNG finds the
  // fields by position. The chain stops at the first number too wide for its field.
  const bool fits = appendPadded(blob, parts->publicExponent, header.cbPublicExp) &&
                    appendPadded(blob, parts->modulus, modulusSize) &&
                    appendPadded(blob, parts->prime1.view(), primeSize) &&
                    appendPadded(blob, parts->prime2.view(), primeSize) &&
                    appendPadded(blob, parts->exponent1.view(), primeSize) &&
                    appendPadded(blob, parts->exponent2.view(), primeSize) &&
                    appendPadded(blob, parts->coefficient.view(), primeSize) &&
                    appendPadded(blob, parts->privateExponent.view(), modulusSize);
  if (!fits) return Error::make("not a PKCS #8 private key");
  // The computed bit length becomes what rsaBits reports for the imported key.
  return importFullPrivate(blob, static_cast<int>(header.BitLength));
}

Result<std::string> publicKeySpki(const PrivateKey& key) {
  BCRYPT_KEY_HANDLE handle = keyOf(key);
  if (handle == nullptr) return Error::make("no private key");
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(::BCryptExportKey(handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0))) {
    return Error::make("public key encoding failed");
  }
  std::string blob(size, '\0');
  if (!BCRYPT_SUCCESS(::BCryptExportKey(handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, reinterpret_cast<PUCHAR>(blob.data()),
                                        size, &size, 0)) ||
      size < sizeof(BCRYPT_RSAKEY_BLOB)) {
    return Error::make("public key encoding failed");
  }
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, blob.data(), sizeof header);
  // The public blob is the header, then e, then n, so a 2048-bit key with a 3-byte exponent needs
  // 24 + 3 + 256 = 283 bytes.
  if (size < sizeof header + header.cbPublicExp + header.cbModulus) return Error::make("public key encoding failed");
  const std::string_view exponent = std::string_view(blob).substr(sizeof header, header.cbPublicExp);
  const std::string_view modulus = std::string_view(blob).substr(sizeof header + header.cbPublicExp, header.cbModulus);
  // The encoder takes the modulus first, the reverse of the blob's order. Both views point into
  // `blob`, which lives until the return.
  return rsaSpkiEncode(modulus, exponent);
}

Result<std::string> rsaSignSha256(const PrivateKey& key, std::string_view message) {
  if (!key.isRsa()) return Error::make("RSA signature needs an RSA key");
  // BCryptSignHash signs a finished digest rather than a message, so the hashing is done here.
  std::string digest = sha256(message);
  // Names the digest's algorithm, because PKCS #1 v1.5 padding includes an identifier of the hash.
  // It must match the function that made `digest`.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(::BCryptSignHash(keyOf(key), &padding, bytes(digest), static_cast<ULONG>(digest.size()),
                                       nullptr, 0, &size, BCRYPT_PAD_PKCS1))) {
    return Error::make("RSA signature failed");
  }
  std::string sig(size, '\0');
  if (!BCRYPT_SUCCESS(::BCryptSignHash(keyOf(key), &padding, bytes(digest), static_cast<ULONG>(digest.size()),
                                       reinterpret_cast<PUCHAR>(sig.data()), size, &size, BCRYPT_PAD_PKCS1))) {
    return Error::make("RSA signature failed");
  }
  sig.resize(size);
  return sig;
}

Result<SecretBytes> rsaOaepSha256Decrypt(const PrivateKey& key, std::string_view ciphertext) {
  if (!key.isRsa()) return Error::make("RSA decryption needs an RSA key");
  // OAEP with SHA-256 and no label; data encrypted under a label will not decrypt.
  BCRYPT_OAEP_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, nullptr, 0};
  ULONG size = 0;
  if (!BCRYPT_SUCCESS(::BCryptDecrypt(keyOf(key), bytes(ciphertext), static_cast<ULONG>(ciphertext.size()), &padding,
                                      nullptr, 0, nullptr, 0, &size, BCRYPT_PAD_OAEP))) {
    return Error::make("RSA-OAEP decryption failed");
  }
  SecretBytes buffer(size);
  if (!BCRYPT_SUCCESS(::BCryptDecrypt(keyOf(key), bytes(ciphertext), static_cast<ULONG>(ciphertext.size()), &padding,
                                      nullptr, 0, reinterpret_cast<PUCHAR>(buffer.data()), size, &size,
                                      BCRYPT_PAD_OAEP))) {
    return Error::make("RSA-OAEP decryption failed");
  }
  // The second call sets `size` to the plaintext's real length, which can be less than the
  // buffer's, so only that prefix is returned.
  return SecretBytes(buffer.view().substr(0, size));
}

}  // namespace korvo
