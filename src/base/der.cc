/*
 * Writes and reads the DER structures that carry RSA keys: PKCS #8 for private keys and
 * SubjectPublicKeyInfo for public ones. Encoding works from the inside out, because each header
 * holds the length of what follows it. Decoding goes from the outside in, with one DerReader per
 * nested value, and checks that nothing is left over at each level. Integers are handled as
 * big-endian magnitudes without leading zeros, so zero is an empty view on both sides. Private
 * numbers stay in SecretBytes, whose buffers are reserved at full size before being filled.
 */
#include "base/der.h"

namespace korvo {

namespace {

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::string_view kRsaEncryptionOid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);

// Returns a view into the same bytes; a value of only zeros becomes empty.
std::string_view stripLeadingZeros(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return v;
}

std::string rsaAlgorithmIdentifier() {
  return derTlv(kDerSequence, derTlv(kDerObjectId, kRsaEncryptionOid) + derTlv(kDerNull, ""));
}

// Appends into a SecretBytes without letting it reallocate (a reallocation
// would leave a copy of the secret behind in freed memory).
void appendAll(SecretBytes& out, std::initializer_list<std::string_view> parts) {
  // Starts from what out already holds, so existing content is kept and counted in the
  // reservation.
  size_t total = out.size();
  for (std::string_view p : parts) total += p.size();
  out.reserve(total);
  for (std::string_view p : parts) out.append(p);
}

// The header of a TLV whose content has this length.
std::string tlvHeader(uint8_t tag, size_t length) {
  std::string out(1, static_cast<char>(tag));
  // Lengths up to 127 fit in the single length byte. Longer ones get a byte of 0x80 plus the
  // number of length bytes, then the length itself, high byte first: 300 gives 82 01 2c after the
  // tag.
  if (length < 0x80) {
    out += static_cast<char>(length);
    return out;
  }
  std::string digits;
  // Takes the low byte first and inserts it at the front, which yields big-endian order with no
  // leading zero byte.
  for (size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xff));
  out += static_cast<char>(0x80 | digits.size());
  out += digits;
  return out;
}

SecretBytes secretInteger(std::string_view magnitude) {
  magnitude = stripLeadingZeros(magnitude);
  // DER integers are signed, so a set top bit needs a zero byte in front to stay positive: 80
  // becomes 02 02 00 80. Zero still needs one content byte, so an empty magnitude becomes 02 01
  // 00.
  const bool pad = magnitude.empty() || (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0;
  SecretBytes out;
  appendAll(out, {tlvHeader(kDerInteger, magnitude.size() + (pad ? 1 : 0)), pad ? std::string_view("\0", 1) : "",
                  magnitude});
  return out;
}

Error notRsaPkcs8() { return Error::make("not a PKCS #8 RSA private key"); }

}  // namespace

std::string derTlv(uint8_t tag, std::string_view content) { return tlvHeader(tag, content.size()) + std::string(content); }

// The result is an ordinary string that is not wiped, so private numbers go through secretInteger
// instead.
std::string derUnsignedInteger(std::string_view magnitude) {
  SecretBytes v = secretInteger(magnitude);
  return std::string(v.view());
}

// Reads one value with the given tag and moves past it; on an error the reader stays where it was.
// The returned content is a view into the input, which must outlive it.
Result<std::string_view> DerReader::read(uint8_t tag) {
  const Error malformed = Error::make("malformed DER");
  if (rest_.size() < 2) return malformed;
  if (static_cast<uint8_t>(rest_[0]) != tag) return errorf("DER: expected tag 0x%02x", tag);
  const auto first = static_cast<uint8_t>(rest_[1]);
  size_t pos = 2;
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7f;
    // 0x80 is the indefinite form; more than four length bytes never fits a key.
    if (count == 0 || count > 4 || rest_.size() < 2 + count) return malformed;
    if (rest_[2] == '\0') return malformed;  // not minimal
    // At most four bytes are shifted in, so the length fits even a 32-bit size_t. 82 01 2c gives
    // (1 << 8) | 0x2c = 300.
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(rest_[2 + i]);
    if (length < 0x80) return malformed;  // the short form was required
    pos += count;
  }
  // The earlier checks ensure pos is within rest_, so the subtraction cannot wrap, whereas adding
  // length to pos could on a 32-bit build.
  if (rest_.size() - pos < length) return malformed;
  const std::string_view content = rest_.substr(pos, length);
  rest_.remove_prefix(pos + length);
  return content;
}

Result<std::string_view> DerReader::readUnsignedInteger() {
  ASSIGN_OR_RETURN(std::string_view v, read(kDerInteger));
  if (v.empty()) return Error::make("malformed DER integer");
  if ((static_cast<uint8_t>(v[0]) & 0x80) != 0) return Error::make("negative DER integer");
  // A leading zero is allowed only where the next byte has its top bit set: 00 80 is 128, but 00
  // 7f is refused because 7f alone would do.
  if (v.size() > 1 && v[0] == '\0' && (static_cast<uint8_t>(v[1]) & 0x80) == 0) {
    return Error::make("malformed DER integer");
  }
  return stripLeadingZeros(v);
}

SecretBytes rsaPkcs8Encode(const RsaKeyParts& key) {
  // The order is fixed by the format, and rsaPkcs8Decode reads the fields back in the same order.
  const SecretBytes parts[] = {secretInteger(""),  // version 0: two primes
                               secretInteger(key.modulus),
                               secretInteger(key.publicExponent),
                               secretInteger(key.privateExponent.view()),
                               secretInteger(key.prime1.view()),
                               secretInteger(key.prime2.view()),
                               secretInteger(key.exponent1.view()),
                               secretInteger(key.exponent2.view()),
                               secretInteger(key.coefficient.view())};
  // Each part already includes its own header, so the sum is the content length of the inner
  // SEQUENCE.
  size_t innerLength = 0;
  for (const SecretBytes& p : parts) innerLength += p.size();
  const std::string innerHeader = tlvHeader(kDerSequence, innerLength);
  // The OCTET STRING wraps the inner SEQUENCE with its header. With an inner length of 1190, that
  // header takes 4 bytes, so this length is 1194.
  const std::string octetHeader = tlvHeader(kDerOctetString, innerHeader.size() + innerLength);
  const std::string version = derUnsignedInteger("");
  const std::string algorithm = rsaAlgorithmIdentifier();
  const size_t outerLength = version.size() + algorithm.size() + octetHeader.size() + innerHeader.size() + innerLength;

  SecretBytes out;
  // outerLength leaves out the outermost header; the extra 8 bytes make room for it, so the
  // appends below need not move the key.
  out.reserve(outerLength + 8);
  appendAll(out, {tlvHeader(kDerSequence, outerLength), version, algorithm, octetHeader, innerHeader});
  for (const SecretBytes& p : parts) out.append(p.view());
  return out;
}

Result<RsaKeyParts> rsaPkcs8Decode(std::string_view der) {
  DerReader top(der);
  Result<std::string_view> info = top.read(kDerSequence);
  // Bytes after the outer SEQUENCE are refused as well.
  if (!info.ok() || !top.done()) return notRsaPkcs8();
  DerReader fields(*info);
  Result<std::string_view> version = fields.readUnsignedInteger();
  // An empty view means the version is zero, the only one accepted.
  if (!version.ok() || !version->empty()) return notRsaPkcs8();
  Result<std::string_view> algorithm = fields.read(kDerSequence);
  if (!algorithm.ok()) return notRsaPkcs8();
  DerReader alg(*algorithm);
  Result<std::string_view> oid = alg.read(kDerObjectId);
  if (!oid.ok() || *oid != kRsaEncryptionOid) return notRsaPkcs8();
  // The algorithm parameters may be absent or an empty NULL; anything else is refused.
  if (!alg.done()) {
    Result<std::string_view> params = alg.read(kDerNull);
    if (!params.ok() || !params->empty() || !alg.done()) return notRsaPkcs8();
  }
  Result<std::string_view> octets = fields.read(kDerOctetString);
  // Optional attributes ([0] IMPLICIT) may follow; a device key has none and
  // anything else there is refused rather than dropped unseen.
  if (!octets.ok() || !fields.done()) return notRsaPkcs8();

  DerReader outer(*octets);
  Result<std::string_view> rsaKey = outer.read(kDerSequence);
  if (!rsaKey.ok() || !outer.done()) return notRsaPkcs8();
  DerReader r(*rsaKey);
  Result<std::string_view> rsaVersion = r.readUnsignedInteger();
  if (!rsaVersion.ok() || !rsaVersion->empty()) return notRsaPkcs8();
  std::string_view values[8];
  for (std::string_view& v : values) {
    Result<std::string_view> next = r.readUnsignedInteger();
    if (!next.ok()) return notRsaPkcs8();
    v = *next;
  }
  // Only the modulus and public exponent must be non-zero here; how the numbers relate to each
  // other is not checked.
  if (!r.done() || values[0].empty() || values[1].empty()) return notRsaPkcs8();
  RsaKeyParts key;
  key.modulus = std::string(values[0]);
  key.publicExponent = std::string(values[1]);
  // The values are views into der, so the private ones are copied straight into SecretBytes
  // without passing through a plain string.
  key.privateExponent = SecretBytes(values[2]);
  key.prime1 = SecretBytes(values[3]);
  key.prime2 = SecretBytes(values[4]);
  key.exponent1 = SecretBytes(values[5]);
  key.exponent2 = SecretBytes(values[6]);
  key.coefficient = SecretBytes(values[7]);
  return key;
}

std::string rsaSpkiEncode(std::string_view modulus, std::string_view publicExponent) {
  const std::string publicKey =
      derTlv(kDerSequence, derUnsignedInteger(modulus) + derUnsignedInteger(publicExponent));
  // A BIT STRING's first content byte counts the unused bits of the last.
  return derTlv(kDerSequence, rsaAlgorithmIdentifier() + derTlv(kDerBitString, std::string(1, '\0') + publicKey));
}

}  // namespace korvo
