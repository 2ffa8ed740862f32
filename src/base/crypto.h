// Cryptographic building blocks: the secure random source, SHA-256,
// constant-time comparison, AES-256-GCM and a self-zeroing secret buffer.
// Stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// Called once at the start of main, before any other thread: sets up the
// crypto library without the parts the program never reads. With OpenSSL,
// its table of error texts (about 0.5 MB resident) is not loaded: no message
// of the host quotes one, and libcurl's TLS failures still name the TLS
// reason, whose texts libssl loads itself. The configuration file is still
// read, since it also governs libcurl's TLS. Nothing to do with CNG.
void setUpCryptoLibrary();

// Overwrites memory in a way the compiler cannot drop.
void secureZero(void* p, size_t n);

// Bytes that hold a secret (keys, tokens, decrypted payloads). Move-only; the
// storage is zeroed when released or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : data_(bytes) {}
  explicit SecretBytes(size_t n) : data_(n, '\0') {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.wipe(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      o.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string_view view() const { return data_; }
  char* data() { return data_.data(); }
  const char* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Growing may move the bytes: reserve first where it matters.
  void reserve(size_t n) { data_.reserve(n); }
  void append(std::string_view bytes) { data_.append(bytes); }
  void wipe() {
    secureZero(data_.data(), data_.capacity());
    data_.clear();
  }

 private:
  std::string data_;
};

// n bytes from the system's secure random source. The source failing is not
// recoverable: the process ends with a message.
std::string randomBytes(size_t n);

// SHA-256 of the bytes, raw (32 bytes).
std::string sha256(std::string_view bytes);

// Incremental SHA-256 for streamed data.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string finish();  // raw 32 bytes; the object is then spent

 private:
  void* ctx_;
};

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvo
