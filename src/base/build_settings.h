// Values fixed when the program is built. App receives one BuildSettings at
// construction; tests build their own with local servers.
#pragma once

#include <chrono>
#include <string>

namespace korvo {

#if defined(_WIN32)
inline constexpr const char* kBuildPlatform = "windows/amd64";
#else
inline constexpr const char* kBuildPlatform = "linux/amd64";
#endif

struct BuildSettings {
  std::string version;            // program version text
  std::string platform;           // "windows/amd64" or "linux/amd64"
  std::string chatgptOrigin;      // https origin of the ChatGPT web client
  std::string quickTunnelDomain;  // quick-tunnel service domain
  std::string nodeDistSite;       // official Node.js distribution site
  std::string cloudflaredSite;    // cloudflared release download site
  std::string cloudflaredSha256;  // digest of this platform's pinned cloudflared file
  std::string shareGatewayURL;    // share gateway base URL
  std::string shareDeviceDomain;  // domain of device hostnames
  std::string pluginSchemaHost;   // https origin of the plugin package schemas
  std::string publisherName;      // publisher's display name
  std::string exampleHostname;    // example hostname shown to users
  // Period of the keep-connected supervisor.
  std::chrono::milliseconds keepConnectedPeriod{std::chrono::seconds(15)};
  // PEM file of the authority trusted for the share gateway instead of the
  // system's. Empty in the product; only the test host sets it, for the
  // test authority of its reference gateway.
  std::string shareGatewayCaFile;
};

// The values this binary was built with.
const BuildSettings& defaultBuildSettings();

}  // namespace korvo
