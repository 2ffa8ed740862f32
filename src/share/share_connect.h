// The connect assistant: on the user's request a PowerShell script opens a
// new Chrome window on the ChatGPT plugins page and fills in the form for
// this computer through the page's accessibility tree; the user finishes the
// form. The component owns the onboarding state under its own mutex (a leaf:
// never held while a hook or the script runs) and at most one background
// thread for the running assistant. Where the platform has no assistant
// (anything but Windows) the request is refused and nothing starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/mutex.h"

namespace korvo {

inline constexpr std::string_view kShareConnectProgressFile = "share-connect-progress.json";
inline constexpr auto kShareConnectLimit = std::chrono::seconds(180);

// The App's onboarding state as the share status shows it.
struct ShareOnboardingState {
  bool running = false;
  std::string stage;
  std::string message;
  std::string error;
};
// {"running", "stage", "message", "error"}.
json::value toJson(const ShareOnboardingState& state);

// The script's result line and the progress file's stage and message.
struct ShareConnectResult {
  std::string stage;
  std::string message;
};

// Whether this platform has the assistant (Windows only).
bool shareConnectAvailable();
// The answer to a start request where it has not.
inline constexpr std::string_view kShareConnectUnavailable =
    "此系统不支持自动添加助手。请使用“复制地址并打开插件页（备用）”复制专属地址，在 ChatGPT 中手动添加。";

// The sites the script checks against, as the program was built.
struct ShareConnectSites {
  std::string chatgptOrigin;  // BuildSettings::chatgptOrigin
  std::string deviceDomain;   // BuildSettings::shareDeviceDomain
};

// Runs the assistant script in dataDir for the endpoint (the computer's MCP
// URL) until it ends or ctx does. A result of stage "form_ready" is success;
// every other outcome is an error whose message is the one to show.
Result<ShareConnectResult> runShareConnect(const Context& ctx, const ShareConnectSites& sites,
                                           const std::string& dataDir, const std::string& endpoint);

// The application as the assistant sees it. Every hook is required.
struct ShareConnectHooks {
  std::string dataDir;  // absolute
  ShareConnectSites sites;
  // The MCP URL of this enrolled computer, given the decoded device record's
  // hostname and device id; an error when it is not enrolled.
  std::function<Result<std::string>(const std::string& deviceId, const std::string& hostname)> endpoint;
  // The remote connection runs and an engine is set.
  std::function<bool()> connectionReady;
};

class ShareConnectAssistant {
 public:
  explicit ShareConnectAssistant(ShareConnectHooks hooks) : hooks_(std::move(hooks)) {}
  // Ends a running assistant (its script is killed) and waits for its thread.
  ~ShareConnectAssistant();
  ShareConnectAssistant(const ShareConnectAssistant&) = delete;
  ShareConnectAssistant& operator=(const ShareConnectAssistant&) = delete;

  // Checks the installation, the enrollment and the connection, marks the
  // assistant running and starts it in the background. Any thread.
  Error begin() EXCLUDES(mu_);

  // The route POST /api/share/connect; false (nothing written) for any other
  // path. Any thread.
  bool handle(const HttpRequest& req, HttpResponse& res);

  // A copy of the onboarding state. Any thread.
  ShareOnboardingState state() const EXCLUDES(mu_);

 private:
  void finish(const Result<ShareConnectResult>& outcome) EXCLUDES(mu_);

  const ShareConnectHooks hooks_;
  const Context stop_ = Context::background().withCancel();
  mutable Mutex mu_;
  ShareOnboardingState state_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace korvo
