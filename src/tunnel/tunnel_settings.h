// Tunnel settings: validation of the tunnel mode, fixed hostname and Tunnel
// Token; loading tunnel-settings.json and the sealed token.enc at start-up;
// saving them from the control panel with a rollback of token.enc when the
// second write fails. Validators are pure (any thread); loading runs once
// before other threads exist; saving runs on a control-panel request thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/secret_envelope.h"

namespace korvo {

// Tunnel mode and hostname; "quick" with no hostname until one is saved.
struct TunnelConfig {
  std::string mode = "quick";
  std::string hostname;
};

// The body of /api/tunnel/config.
struct TunnelConfigInput {
  std::string mode;
  std::string hostname;
  SecretBytes token;  // empty: the saved token stays
};

inline constexpr size_t kTunnelSettingsReadLimit = 16384;
inline constexpr size_t kTunnelTokenReadLimit = 24576;
inline constexpr std::string_view kTunnelSettingsFile = "tunnel-settings.json";
inline constexpr std::string_view kTunnelTokenFile = "token.enc";

// The lower-case DNS name without trailing dot from a domain or an
// "https://domain[/mcp]" URL; "" for blank input. exampleHostname is shown
// in the message for a name of a single label.
Result<std::string> normalizeTunnelHostname(std::string_view text, std::string_view exampleHostname);
// Mode "quick" (also for blank) or "named" with the normalised hostname;
// "named" needs a hostname.
Result<TunnelConfig> normalizedTunnelConfig(std::string_view mode, std::string_view hostname,
                                            std::string_view exampleHostname);
// The trimmed token ("" for blank): one line of 32..16,384 printable ASCII
// characters that decodes as base64 to at least 16 bytes. Error texts never
// carry the token.
Result<SecretBytes> normalizedTunnelToken(std::string_view token);
// The compact JSON sealed into token.enc:
// {"version":1,"mode":…,"hostname":…,"token":…}.
SecretBytes tunnelSecretEnvelope(const TunnelConfig& config, std::string_view token);
// The text of tunnel-settings.json: mode and hostname, indented by two spaces.
std::string tunnelSettingsJson(const TunnelConfig& config);
// A regular file (links are not followed) of at most limit bytes.
Result<std::string> readTunnelFile(const std::string& path, size_t limit);

// What loading and saving need besides the hooks.
struct TunnelSettingsEnv {
  std::string dataDir;          // absolute data directory
  std::string exampleHostname;  // BuildSettings::exampleHostname
  // Seals token.enc; the current user's primitive when absent (tests pass
  // one with its key in a temporary directory).
  std::shared_ptr<const LocalSecretPrimitive> secretPrimitive;
};

// The application's tunnel configuration and Tunnel Token. Move-only, as
// the token is; copy() makes the one copy a reader takes.
struct TunnelSettings {
  TunnelSettings() = default;
  TunnelSettings(TunnelConfig c, std::string_view t) : config(std::move(c)), token(t) {}
  TunnelSettings(TunnelConfig c, SecretBytes t) : config(std::move(c)), token(std::move(t)) {}
  TunnelSettings copy() const { return TunnelSettings(config, token.view()); }

  TunnelConfig config;
  SecretBytes token;
};

// Reads both files; defaults when neither exists. Never writes.
Result<TunnelSettings> loadTunnelSettings(const TunnelSettingsEnv& env);

// The application record as the save sees it. Every hook is required.
struct TunnelSettingsHooks {
  // The operation lock (App::opMu_): taken without waiting and held for
  // the whole save, so an operation begun meanwhile waits for it.
  Mutex* opMu = nullptr;
  // SetupState.running, read under the application's state lock.
  std::function<bool()> operationRunning;
  // The tunnel configuration and token, read / assigned under the state lock.
  std::function<TunnelSettings()> current;
  std::function<void(TunnelSettings)> commit;
  // Stops a running tunnel.
  std::function<void()> stopTunnel;
  // OAuthServer::RevokeAll and OAuthServer::SetPersistence.
  std::function<Error()> revokeAll;
  std::function<Error(const std::string& dir, const std::string& base)> setPersistence;
  // The activity log.
  std::function<void(std::string_view level, std::string_view message)> log;
};

// Validates and saves the settings: stops the tunnel and revokes every
// grant before anything is written, restores token.enc when writing
// tunnel-settings.json fails, then reconfigures OAuth persistence. Saving
// the settings already in place changes and logs nothing.
Error updateTunnelSettings(const TunnelSettingsEnv& env, const TunnelSettingsHooks& hooks,
                           const TunnelConfigInput& input);

}  // namespace korvo
