// A certificate authority made at test time, for the tunnel stand-in's TLS:
// makeTestCa writes <dir>/ca.pem and <dir>/ca-key.pem; issueServerCert signs
// a certificate for one DNS name with it. Only tests and test programs trust
// it. Header-only (OpenSSL 3 libcrypto); returns "" / false on failure.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace korvo::testing {

// Makes P-256 certificates in memory with OpenSSL and hands them on as PEM text. newTestCa builds
// a self-signed authority, makeTestCa stores one on disk, and issueServerCert parses such a pair
// again to sign a server certificate. Both kinds start in newCert, which leaves issuer, extensions
// and signature to its caller; the signature must come last because it covers everything else. A
// failed step yields an empty pair, which ok() reports as false.
struct PemPair {
  std::string cert;
  std::string key;
  bool ok() const { return !cert.empty() && !key.empty(); }
};

namespace ca_detail {

// One deleter with an overload per OpenSSL type, so Owned works for these three; another type
// needs its own overload here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Copies the text out, because the data pointer refers to memory the BIO owns and that goes when
// the caller frees it.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

inline std::string certPem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return bioText(bio.get());
}

inline std::string keyPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted, which lets issueServerCert
  // read it back without a password.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  return bioText(bio.get());
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the certificates from which "hash" and "keyid" are worked out;
// for a self-signed certificate, issuer and subject are the same object.
inline bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so the extension is freed here whether or
  // not that worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subject CN `cn` with a random serial, valid from an hour
// ago for two days.
inline Owned<X509> newCert(EVP_PKEY* key, const std::string& cn) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xff becomes 0x7f. DER integers are signed, and a set
  // top bit would cost an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  // The certificate takes its own reference, so the caller still owns the key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace ca_detail

// A new self-signed CA: certificate and private key as PEM.
inline PemPair newTestCa() {
  using namespace ca_detail;
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return {};
  Owned<X509> cert = newCert(key.get(), "Korvo test CA");
  if (!cert) return {};
  // Issuer equal to subject is what makes this a root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The first failure skips the rest. The subject key identifier is needed later: "keyid" in
  // issueServerCert copies it from this certificate. X509_sign returns the signature size, 0 on
  // failure.
  if (!addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return {};
  }
  return {certPem(cert.get()), keyPem(key.get())};
}

// Writes a new CA as <dir>/ca.pem and <dir>/ca-key.pem.
inline bool makeTestCa(const std::filesystem::path& dir) {
  const PemPair ca = newTestCa();
  if (!ca.ok()) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Each temporary stream closes at the end of its statement, so the data is written out before
  // the size is checked below.
  std::ofstream(dir / "ca.pem", std::ios::binary) << ca.cert;
  std::ofstream(dir / "ca-key.pem", std::ios::binary) << ca.key;
  std::filesystem::permissions(dir / "ca-key.pem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  // Earlier errors surface here: file_size returns the largest value on failure, which never
  // equals the key's length.
  return std::filesystem::file_size(dir / "ca-key.pem", ec) == ca.key.size();
}

// A server certificate for dnsName signed by the CA.
inline PemPair issueServerCert(const PemPair& ca, const std::string& dnsName) {
  using namespace ca_detail;
  // These BIOs read the strings in place without copying, so ca must outlive them.
  Owned<BIO> caCertBio(BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size())));
  Owned<BIO> caKeyBio(BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size())));
  Owned<X509> caCert(PEM_read_bio_X509(caCertBio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  // Text that is not valid PEM, an empty pair included, parses to null and ends here.
  if (!caCert || !caKey || !key) return {};
  Owned<X509> cert = newCert(key.get(), dnsName);
  if (!cert) return {};
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  // TLS clients match the host name against this entry, for example "DNS:a.test".
  const std::string san = "DNS:" + dnsName;
  // Here the issuer is the CA certificate, and the CA's key signs; the new key only goes into the
  // certificate and the returned pair.
  if (!addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid") ||
      !addExt(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    return {};
  }
  return {certPem(cert.get()), keyPem(key.get())};
}

}  // namespace korvo::testing
