// Times the device-key work of a share enrollment: making the 3072-bit key,
// signing a claim body, and opening a sealed answer (RSA-OAEP of the content
// key, AES-256-GCM of the configuration, the checks). Prints the median of
// 20 runs of each.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/crypto_aead.h"
#include "base/crypto_rsa.h"
#include "share/enrollment.h"

namespace {

using namespace korvo;

// Times key generation, signing and opening one after another on a single thread, and aborts if a
// step fails. Signing and opening share one key made outside the timings. The sealed answer is
// also prepared beforehand, with main playing the gateway, so the cost of sealing stays out of the
// figures.
constexpr int kRuns = 20;

double medianMs(const std::function<void()>& step) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Averages the two middle values, indexes 9 and 10 of 20, so kRuns has to stay even for this to
  // be the median.
  return (ms[kRuns / 2 - 1] + ms[kRuns / 2]) / 2;
}

// What the gateway sends: the content key under the device's public key.
std::string oaepEncrypt(const PrivateKey& key, std::string_view plain) {
  const std::string spki = *publicKeySpki(key);
  // d2i_PUBKEY advances the pointer it is given, so it gets this separate one and spki keeps its
  // own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  // Holds the buffer's capacity going in and the bytes written coming out. A 3072-bit key writes
  // 3072 / 8 = 384 bytes, so the resize below trims 512 to 384.
  size_t len = 512;
  std::string out(len, '\0');
  EVP_PKEY_encrypt_init(ctx);
  // The padding mode comes first because OpenSSL accepts the two digest settings only for OAEP.
  // Both digests must match those used for opening, or decryption fails.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return out;
}

}  // namespace

int main() {
  const double keygen = medianMs([] {
    if (!generateRsaKey(kShareNewKeyBits).ok()) std::abort();
  });

  PrivateKey key = std::move(generateRsaKey(kShareNewKeyBits)).value();
  const std::string body = shareClaimBody("enroll", base64Encode(*publicKeySpki(key), Base64::kURLRaw), 1700000000,
                                          randomSecret(), "INVITE-CODE", "desktop");
  const double sign = medianMs([&] {
    if (!rsaSignSha256(key, body).ok()) std::abort();
  });

  const ShareGateway gateway{"https://gateway.test", "devices.test", ""};
  const std::string id = "0123456789abcdef01234567";
  // The fields agree with each other and with gateway above: the hostname is "pc-", the device id
  // and the gateway's devices domain, here pc-0123456789abcdef01234567.devices.test.
  const std::string config = R"({"deviceId":")" + id + R"(","hostname":"pc-)" + id +
                             R"(.devices.test","tunnelToken":")" + base64Encode(randomBytes(120), Base64::kStd) +
                             R"(","mcpPort":17322,"gateway":"https://gateway.test"})";
  // 32 bytes make an AES-256 key and also fit OAEP with SHA-256, which can carry 384 - 2 * 32 - 2
  // = 318 bytes under this key.
  const std::string contentKey = randomBytes(32);
  const std::string iv = randomBytes(12);
  const ShareSealedResponse sealed{std::string(kShareSealAlgorithm),
                                   base64Encode(oaepEncrypt(key, contentKey), Base64::kURLRaw),
                                   base64Encode(iv, Base64::kURLRaw),
                                   base64Encode(*aesGcmSeal(contentKey, iv, config), Base64::kURLRaw)};
  const double open = medianMs([&] {
    if (!openShareConfiguration(gateway, key, sealed).ok()) std::abort();
  });

  std::printf("share crypto, median of %d runs\n", kRuns);
  std::printf("  make a 3072-bit RSA key     %9.2f ms\n", keygen);
  std::printf("  sign a claim body           %9.2f ms\n", sign);
  std::printf("  open a sealed answer        %9.2f ms\n", open);
  return 0;
}
