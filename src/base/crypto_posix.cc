// crypto.h on Linux: random bytes from the kernel, the rest from OpenSSL.
//
// Nothing on the way from start to idle goes through OpenSSL's providers:
// their first use (any EVP call, and RAND_bytes) loads the default provider,
// which leaves about 1.4 MB of libcrypto resident and keeps its tables for
// the life of the process. So random bytes come straight from getrandom(2),
// the source OpenSSL's own generator seeds from, and SHA-256 (the bearer
// check of every request, the token and ticket hashes, file checks) from
// OpenSSL's SHA-256 routines, the code its provider runs too, without the
// digest fetch that costs each EVP digest about a microsecond. Those
// routines are deprecated since OpenSSL 3.0 and still part of every 3.x.
// AES-GCM and RSA stay on EVP.
#include "base/crypto.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvo {

void setUpCryptoLibrary() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr); }

void secureZero(void* p, size_t n) {
  // glibc's memset behind a barrier the compiler may not remove: every
  // request's body is wiped, and OpenSSL's cleanse took several times the
  // instructions for it.
  if (n != 0) explicit_bzero(p, n);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

Sha256::~Sha256() {
  secureZero(ctx_, sizeof(SHA256_CTX));  // the state of a hashed secret
  delete static_cast<SHA256_CTX*>(ctx_);
}

void Sha256::update(std::string_view bytes) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, static_cast<SHA256_CTX*>(ctx_));
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvo
