// The host program built with test settings: `test_host --host ARGS...` runs
// the normal host start-up, with the cloudflared download site and digest
// the keep-connected period and the share gateway taken from the environment, so tests can
// serve the tunnel stand-in from a local download server. The product binary
// has no such override; this program is built with the tests only.
//
//   KORVO_TEST_CLOUDFLARED_SITE     e.g. http://127.0.0.1:40123
//   KORVO_TEST_CLOUDFLARED_SHA256   digest of the file served there
//   KORVO_TEST_KEEP_CONNECTED_MS    supervisor period in milliseconds
//   KORVO_TEST_SHARE_GATEWAY_URL    the reference share gateway's base URL
//   KORVO_TEST_SHARE_GATEWAY_CA     PEM of the test authority it serves under
//   KORVO_TEST_SHARE_DEVICE_DOMAIN  the device domain it was started with
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "core/host.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = korvo::programArguments(argc, argv);
  if (args.size() < 2 || args[1] != "--host") {
    std::fputs("usage: test_host --host [host flags]\n", stderr);
    return 2;
  }
  args.erase(args.begin(), args.begin() + 2);
  korvo::BuildSettings settings = korvo::defaultBuildSettings();
  if (const char* site = std::getenv("KORVO_TEST_CLOUDFLARED_SITE")) settings.cloudflaredSite = site;
  if (const char* sha = std::getenv("KORVO_TEST_CLOUDFLARED_SHA256")) settings.cloudflaredSha256 = sha;
  if (const char* ms = std::getenv("KORVO_TEST_KEEP_CONNECTED_MS")) {
    settings.keepConnectedPeriod = std::chrono::milliseconds(std::atoll(ms));
  }
  if (const char* url = std::getenv("KORVO_TEST_SHARE_GATEWAY_URL")) settings.shareGatewayURL = url;
  if (const char* ca = std::getenv("KORVO_TEST_SHARE_GATEWAY_CA")) settings.shareGatewayCaFile = ca;
  if (const char* domain = std::getenv("KORVO_TEST_SHARE_DEVICE_DOMAIN")) settings.shareDeviceDomain = domain;
  return korvo::runApplication(settings, args);
}
