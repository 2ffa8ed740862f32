// Windows (CNG) implementation of crypto.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"

namespace korvo {

void setUpCryptoLibrary() {}

namespace {

// The hash functions have no error return, so a CNG failure ends the process here. Because this
// never returns, callers can use a handle right after their check.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// One provider for the process; CNG algorithm handles are thread-safe.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A function-local static is initialised once even when several threads make the first call
  // together. The handle is not closed here, so it stays usable for as long as hashes may be
  // created.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      fatal("opening the SHA-256 provider");
    }
    return h;
  }();
  return alg;
}

struct HashState {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Working memory that CNG uses for the hash behind the handle. It must stay in place and outlive
  // that handle.
  std::vector<UCHAR> object;
};

HashState* newHash() {
  auto* s = new HashState();
  DWORD objectSize = 0, got = 0;
  if (!BCRYPT_SUCCESS(::BCryptGetProperty(sha256Provider(), BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0))) {
    fatal("SHA-256 object size");
  }
  // Sized before the hash is created and not resized afterwards, since CNG keeps using this
  // address.
  s->object.resize(objectSize);
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256Provider(), &s->hash, s->object.data(), objectSize, nullptr, 0, 0))) {
    fatal("creating a SHA-256 hash");
  }
  return s;
}

void hashUpdate(HashState* s, std::string_view bytes) {
  while (!bytes.empty()) {
    // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls. Empty input makes no call and leaves the hash unchanged.
    const ULONG chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(bytes.size());
    if (!BCRYPT_SUCCESS(::BCryptHashData(s->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0))) {
      fatal("SHA-256 update");
    }
    bytes.remove_prefix(chunk);
  }
}

std::string hashFinish(HashState* s) {
  std::string out(32, '\0');
  // The output length must equal the digest size, 32 bytes. The handle takes no more data after
  // this call.
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(s->hash, reinterpret_cast<PUCHAR>(out.data()), 32, 0))) {
    fatal("SHA-256 finish");
  }
  return out;
}

void hashFree(HashState* s) {
  if (s == nullptr) return;
  // The handle goes first, while the object memory it works in still exists; the delete then frees
  // that memory.
  if (s->hash != nullptr) ::BCryptDestroyHash(s->hash);
  delete s;
}

}  // namespace

void secureZero(void* p, size_t n) {
  if (n != 0) ::SecureZeroMemory(p, n);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // The same 32-bit limit applies here; done marks where the next piece starts.
    const ULONG chunk = n - done > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n - done);
    // The null algorithm handle goes with the system-preferred flag, so no provider has to be
    // opened or kept.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  HashState* s = newHash();
  hashUpdate(s, bytes);
  std::string out = hashFinish(s);
  hashFree(s);
  return out;
}

Sha256::Sha256() : ctx_(newHash()) {}

Sha256::~Sha256() { hashFree(static_cast<HashState*>(ctx_)); }

void Sha256::update(std::string_view bytes) { hashUpdate(static_cast<HashState*>(ctx_), bytes); }

std::string Sha256::finish() { return hashFinish(static_cast<HashState*>(ctx_)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of every byte instead of stopping at the first mismatch. Volatile
  // keeps the compiler from turning the loop into an early exit. For "ab" and "ac" the last step
  // gives 0x62 ^ 0x63 = 1, so the result is false.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace korvo
