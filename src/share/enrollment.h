// Device identity and enrollment with the share gateway: the device key
// sealed in share-device-key.enc, the signed claim (enroll or recover), the
// opening and checking of the gateway's sealed answer, saving the result into
// the tunnel, OAuth and share-device.json settings, and the public MCP
// address of an enrolled computer. Everything runs on the activation
// operation's task except shareConnectEndpoint (a control-panel request); no
// lock of its own: the application's state is reached through ShareSaveHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto_rsa.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/secret_envelope.h"
#include "tunnel/tunnel_settings.h"

namespace korvo {

inline constexpr std::string_view kShareDeviceKeyFile = "share-device-key.enc";
inline constexpr std::string_view kShareDeviceFile = "share-device.json";
inline constexpr std::string_view kShareSealAlgorithm = "RSA-OAEP-SHA256+A256GCM";
inline constexpr int kShareNewKeyBits = 3072;
inline constexpr int kShareMinKeyBits = 2048;
inline constexpr size_t kShareAnswerLimit = 65536;
inline constexpr size_t kShareCiphertextLimit = 32768;

// The gateway as this build knows it.
struct ShareGateway {
  std::string url;           // BuildSettings::shareGatewayURL: https origin, no trailing slash
  std::string deviceDomain;  // BuildSettings::shareDeviceDomain
  // PEM file of the authority trusted for the gateway instead of the
  // system's. Only tests set it, for the test authority of their reference
  // gateway; the product leaves it empty.
  std::string caFile;
};

// The body of a 200 answer to a claim.
struct ShareSealedResponse {
  std::string algorithm;
  std::string key;         // unpadded base64url of the RSA-OAEP content key
  std::string iv;          // unpadded base64url of the 12-byte nonce
  std::string ciphertext;  // unpadded base64url of ciphertext || tag
};

// The plaintext inside the seal.
struct ShareConfiguration {
  std::string deviceId;
  std::string hostname;
  std::string tunnelToken;
  int64_t mcpPort = 0;
  std::string gateway;
};

// share-device.json.
struct ShareDeviceInfo {
  std::string deviceId;
  std::string hostname;
  std::string gateway;
  bool startup = false;
};
// {"deviceId", "hostname", "gateway", "startup"} in that order.
json::value toJson(const ShareDeviceInfo& info);

// The device key of dataDir: made (3072 bits, e 65537) and sealed into
// share-device-key.enc when the file is missing, otherwise opened from it.
// The file is never rewritten once it exists. primitive: the current user's
// when null.
Result<PrivateKey> shareIdentity(const std::string& dataDir, const LocalSecretPrimitive* primitive = nullptr);

// What a claim gives: the configuration is meaningful only when err is ok.
// status is the answer's HTTP status, 0 when no answer arrived.
struct ShareClaim {
  ShareConfiguration config;
  int status = 0;
  Error err;
};

// Sends the signed claim ("recover", or "enroll" with the invitation code)
// and opens the answer. Cancelling ctx aborts the exchange. Touches no file.
ShareClaim claimShareConfiguration(const Context& ctx, const ShareGateway& gateway, const PrivateKey& key,
                                   std::string_view action, std::string_view inviteCode);

// The exact compact claim body, members in order; the code and the host name
// are left out when empty. For claimShareConfiguration and its tests.
std::string shareClaimBody(std::string_view action, std::string_view publicKey, int64_t timestamp,
                           std::string_view nonce, std::string_view inviteCode, std::string_view deviceLabel);

// Opens and checks a sealed answer, stopping at the first broken rule.
Result<ShareConfiguration> openShareConfiguration(const ShareGateway& gateway, const PrivateKey& key,
                                                  const ShareSealedResponse& sealed);

// The application as the save sees it. Every hook is required.
struct ShareSaveHooks {
  std::string dataDir;  // absolute
  std::string mcpAddr;  // "127.0.0.1:<port>" of the MCP listener
  // Seals token.enc; the current user's primitive when absent.
  std::shared_ptr<const LocalSecretPrimitive> secretPrimitive;
  // The tunnel configuration and token, read / assigned under the
  // application's state lock (held for nothing else).
  std::function<TunnelSettings()> currentTunnel;
  std::function<void(TunnelSettings)> commitTunnel;
  // OAuthServer::SetPersistence, SetNoExpiry and RevokeAll.
  std::function<Error(const std::string& dir, const std::string& base)> setPersistence;
  std::function<Error(bool)> setNoExpiry;
  std::function<Error()> revokeAll;
  // The logon task switch and the keep-connected switch.
  std::function<Error(bool)> setShareStartup;
  std::function<Error(bool)> setKeepConnected;
};

// Saves an opened configuration: token.enc, tunnel-settings.json, the
// application's tunnel state, OAuth persistence for "https://" + hostname
// with no-expiry grants (revoking every grant when the token changed),
// share-device.json, the logon task and keep-connected. The first error stops
// it; what was written before stays. An installation enrolled under another
// hostname, or listening on another port, is refused before anything is
// written.
Error saveShareConfiguration(const ShareSaveHooks& hooks, bool startup, const ShareConfiguration& config);

// "https://" + hostname + "/mcp" of an enrolled computer's record.
Result<std::string> shareConnectEndpoint(const ShareGateway& gateway, const ShareDeviceInfo& info);

struct HostPort {
  std::string host;
  int port = 0;
};
// Host and decimal port of "host:port" (read as the authority of an http URL).
Result<HostPort> netSplitAddress(std::string_view address);

// 24 characters from 0-9 and a-f.
bool isShareDeviceId(std::string_view id);

}  // namespace korvo
