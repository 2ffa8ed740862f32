// The share edition's pieces of the control panel that need no application
// state: the share status document with the assistant's progress file, the
// device record as the routes read and rewrite it, the activation request and
// the invitation-code format. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "share/enrollment.h"
#include "share/share_connect.h"

namespace korvo {

inline constexpr std::string_view kSharePluginURL = "/api/plugin/export";
// A progress file this long or longer is not read.
inline constexpr size_t kShareProgressLimit = 8192;

// share-device.json of dataDir; a missing, unreadable or undecodable file
// gives the empty record.
ShareDeviceInfo readShareDevice(const std::string& dataDir);

// Sets startup in share-device.json of dataDir (an unreadable file counts
// as the empty record) and writes it back whole, 0600.
Error writeShareStartup(const std::string& dataDir, bool enabled);

// While the assistant runs, the message of a usable progress file (under
// 8,192 bytes, a stage and a message) replaces the state's message.
ShareOnboardingState withConnectProgress(const std::string& dataDir, ShareOnboardingState state);

// The answer to GET /api/share/status: connectUrl, device, gateway,
// onboarding, pluginUrl in that order.
json::object shareStatusDocument(std::string_view chatgptOrigin, std::string_view gatewayURL,
                                 const ShareDeviceInfo& device, const ShareOnboardingState& onboarding);

// The body of POST /api/share/activate.
struct ShareActivationRequest {
  std::string inviteCode;
  std::vector<std::string> allowedDirectories;
  bool fileWrites = false;
  bool shell = false;
  bool startup = false;
  bool consent = false;
};
// Reads the members leniently (missing ones keep their defaults); a member
// of the wrong type is an error.
Result<ShareActivationRequest> readShareActivation(const json::object& body);

// "KORVO-" followed by exactly 32 of A-Z, a-z, 0-9, "-" and "_".
bool isShareInviteCode(std::string_view code);

}  // namespace korvo
