/*
 * Backs the control panel's share routes with small functions that work on files and JSON passed
 * to them. The device record and the assistant's progress are read afresh from the data directory
 * on each call, so nothing is cached here. shareStatusDocument only assembles what it is given; a
 * caller that wants live progress runs the state through withConnectProgress first.
 */
#include "share/share_api.h"

#include <filesystem>

#include "platform/files.h"

namespace korvo {

namespace {

std::string pathIn(const std::string& dir, std::string_view name) {
  return utf8Path(fsPath(dir) / fsPath(name));
}

}  // namespace

ShareDeviceInfo readShareDevice(const std::string& dataDir) {
  Result<std::string> text = readFile(pathIn(dataDir, kShareDeviceFile));
  if (!text.ok()) return {};
  Result<json::object> obj = parseJsonObject(*text);
  if (!obj.ok()) return {};
  ShareDeviceInfo info;
  JsonReader r(*obj);
  if (!r.str("deviceId", &info.deviceId).ok() || !r.str("hostname", &info.hostname).ok() ||
      !r.str("gateway", &info.gateway).ok() || !r.boolean("startup", &info.startup).ok()) {
    // Returns a fresh record, not info, so a file with one member of the wrong type does not yield
    // a half-filled device.
    return {};
  }
  return info;
}

Error writeShareStartup(const std::string& dataDir, bool enabled) {
  ShareDeviceInfo info = readShareDevice(dataDir);
  info.startup = enabled;
  return atomicWrite(pathIn(dataDir, kShareDeviceFile), indentJson(toJson(info)), 0600);
}

ShareOnboardingState withConnectProgress(const std::string& dataDir, ShareOnboardingState state) {
  // A progress file left by an earlier run must not replace the message of a finished one.
  if (!state.running) return state;
  Result<std::string> text = readFile(pathIn(dataDir, kShareConnectProgressFile));
  // The script rewrites the file whole at each checkpoint; a read that finds
  // it missing, partial or oversized leaves the state as it is.
  if (!text.ok() || text->size() >= kShareProgressLimit) return state;
  Result<json::object> obj = parseJsonObject(*text);
  if (!obj.ok()) return state;
  ShareConnectResult progress;
  JsonReader r(*obj);
  if (!r.str("stage", &progress.stage).ok() || !r.str("message", &progress.message).ok()) return state;
  // The stage only proves that the checkpoint is complete. It is not copied, so the state keeps
  // its own stage and takes the message alone.
  if (!progress.stage.empty() && !progress.message.empty()) state.message = std::move(progress.message);
  return state;
}

json::object shareStatusDocument(std::string_view chatgptOrigin, std::string_view gatewayURL,
                                 const ShareDeviceInfo& device, const ShareOnboardingState& onboarding) {
  json::object doc;
  doc["connectUrl"] = std::string(chatgptOrigin) + "/plugins";
  doc["device"] = toJson(device);
  doc["gateway"] = gatewayURL;
  doc["onboarding"] = toJson(onboarding);
  doc["pluginUrl"] = kSharePluginURL;
  return doc;
}

Result<ShareActivationRequest> readShareActivation(const json::object& body) {
  ShareActivationRequest req;
  JsonReader r(body);
  RETURN_IF_ERROR(r.str("inviteCode", &req.inviteCode));
  RETURN_IF_ERROR(r.strList("allowedDirectories", &req.allowedDirectories));
  RETURN_IF_ERROR(r.boolean("fileWrites", &req.fileWrites));
  RETURN_IF_ERROR(r.boolean("shell", &req.shell));
  RETURN_IF_ERROR(r.boolean("startup", &req.startup));
  RETURN_IF_ERROR(r.boolean("consent", &req.consent));
  return req;
}

bool isShareInviteCode(std::string_view code) {
  constexpr std::string_view kPrefix = "KORVO-";
  // The prefix has 6 characters, so a valid code is exactly 38 long. The length is tested first,
  // and the loop then sees only the 32 characters after the prefix.
  if (code.size() != kPrefix.size() + 32 || !code.starts_with(kPrefix)) return false;
  for (char c : code.substr(kPrefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvo
