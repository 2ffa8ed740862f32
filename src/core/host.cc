/*
 * Runs one host process from flag parsing to exit, and probes whether a running process already
 * serves the same data directory. runApplication probes first, then creates the App, binds both
 * loopback listeners, writes instance.json and only then begins serving. That file links separate
 * processes: it holds the panel's address and the admin token, and reopenExisting in a later start
 * reads it back and asks that address for its status. After a signal or a quit request the
 * supervisor thread ends first, then the App's work, then the servers, and the file is removed.
 */
#include "core/host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/flags.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"
#include "core/admin_api.h"
#include "core/app.h"
#include "core/public_listener.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_env.h"
#include "platform/shell.h"
#include "platform/signals.h"

namespace korvo {

namespace {

constexpr const char* kBoxTitle = "Korvo Commander";

// Both listeners share the read-header and idle limits; the MCP listener
// allows longer reads and writes (a tool call may take 55 s) and larger
// headers.
HttpServerOptions serverOptions(int readSeconds, int writeSeconds, size_t headerLimit) {
  HttpServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(5);
  o.readTimeout = std::chrono::seconds(readSeconds);
  o.writeTimeout = std::chrono::seconds(writeSeconds);
  o.idleTimeout = std::chrono::seconds(60);
  o.maxHeaderBytes = headerLimit;
  return o;
}

// Returns an empty string when the path cannot be resolved; runApplication then skips the early
// probe and leaves the flag's value to App::create.
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return "";
  return cleanPath(p.string());
}

}  // namespace

std::string defaultDataDir() {
  namespace fs = std::filesystem;
  std::string base = userDataBaseDir();
  // Without a user data directory the temporary one serves as the base; passing ec keeps a failed
  // lookup from throwing.
  if (base.empty()) {
    std::error_code ec;
    base = utf8Path(fs::temp_directory_path(ec));
  }
  return utf8Path(fsPath(base) / "KorvoShare");
}

// The file alone proves nothing, since a host that crashed leaves it behind: true needs a live
// answer from the address it names. A missing file, a malformed member or a failed request gives
// false, and the caller goes on as if no host ran. dataDir is compared as text, so it must be
// absolute and in the form the running host reports.
bool reopenExisting(const std::string& dataDir, bool noBrowser) {
  Result<std::string> text = readFile((std::filesystem::path(dataDir) / "instance.json").string());
  if (!text.ok()) return false;
  Result<json::object> obj = parseJsonObject(*text);
  if (!obj.ok()) return false;
  std::string uiURL, adminToken, uiAddress;
  JsonReader r(*obj);
  if (!r.str("uiURL", &uiURL).ok() || !r.str("adminToken", &adminToken).ok() ||
      !r.str("uiAddress", &uiAddress).ok()) {
    return false;
  }
  Result<ParsedUrl> u = parseUrl(uiURL);
  // Only the form runApplication writes passes, so the token below goes to this machine alone.
  // With the default port, hostPort and uiAddress both name the loopback host with 17321, and the
  // path is /setup.
  if (!u.ok() || u->scheme != "http" || u->hasUserInfo || u->host != "127.0.0.1" || u->hostPort != uiAddress ||
      (u->path != "/" && u->path != "/setup")) {
    return false;
  }
  HttpClientRequest req;
  req.url = "http://" + uiAddress + "/api/status";
  req.headers.set("X-Korvo-Token", adminToken);
  req.timeout = std::chrono::seconds(2);
  // A redirect would lead the request, token header included, to an address the checks above never
  // saw.
  req.followRedirects = false;
  req.maxBodyBytes = 2 * 1024 * 1024;
  Context ctx = Context::background().withTimeout(std::chrono::seconds(2));
  Result<HttpClientResponse> res = httpRequest(ctx, req);
  if (!res.ok() || res->status != 200 || res->bodyTruncated) return false;
  Result<json::object> status = parseJsonObject(res->body);
  if (!status.ok()) return false;
  std::string version, owner;
  JsonReader s(*status);
  if (!s.str("version", &version).ok() || !s.str("dataDir", &owner).ok()) return false;
  // Another instance may have taken the port since the file was written, so the answer must name
  // this very directory.
  if (version.empty() || owner != dataDir) return false;
  if (!noBrowser) shellOpen(uiURL).discard();
  return true;
}

int runApplication(const BuildSettings& settings, const std::vector<std::string>& args) {
  // A client or child that went away is an error on the write, not the end
  // of the host.
  ignoreBrokenPipeSignal();
  std::string dataDirFlag = defaultDataDir();
  int64_t uiPort = 17321;
  int64_t mcpPort = 17322;
  bool noBrowser = true;
  bool startEngine = false;
  FlagSet flags("korvo-share --host");
  flags.addString("data-dir", &dataDirFlag, "Private application data directory");
  flags.addInt("ui-port", &uiPort, "Local control panel port; 0 chooses an available port");
  flags.addInt("mcp-port", &mcpPort, "Local MCP transport port; 0 chooses an available port");
  flags.addBool("no-browser", &noBrowser, "Do not open the local control panel");
  flags.addBool("start-engine", &startEngine, "Start an already installed engine; never opens a tunnel");
  if (std::optional<int> code = parseOrExitCode(flags, args)) return *code;
  // Checked while still 64 bits wide, before the casts to int below; 0 passes and lets the system
  // choose a port.
  if (uiPort < 0 || uiPort > 65535 || mcpPort < 0 || mcpPort > 65535) {
    std::fprintf(stderr, "ports must be between 0 and 65535\n%s", flags.usage().c_str());
    return 2;
  }

  // Comes before App::create, so a second start returns 0 without touching the directory of the
  // running host.
  if (std::string abs = absoluteDir(dataDirFlag); !abs.empty() && reopenExisting(abs, noBrowser)) return 0;

  installShutdownSignals();
  Result<std::unique_ptr<App>> created = App::create(settings, dataDirFlag);
  if (!created.ok()) {
    showStartupError(kBoxTitle, created.error().message());
    return 1;
  }
  App& app = **created;
  // Declared before the servers, so it outlives every handler that uses it.
  OAuthBearerCheck bearerCheck(app.oauth());

  Result<std::unique_ptr<HttpServer>> ui =
      HttpServer::listen("127.0.0.1", static_cast<int>(uiPort), serverOptions(10, 40, 16384));
  if (!ui.ok()) {
    // A host that was still starting at the first probe may hold the port by now; if it serves the
    // same directory, this start ends as a success too.
    if (reopenExisting(app.dataDir(), noBrowser)) return 0;
    showStartupError(kBoxTitle, "控制面板端口被占用。可使用 --ui-port 0 指定空闲端口。\n" + ui.error().message());
    return 1;
  }
  // Writes get 65 s, which leaves 10 s beyond a tool call of 55 s.
  Result<std::unique_ptr<HttpServer>> mcp =
      HttpServer::listen("127.0.0.1", static_cast<int>(mcpPort), serverOptions(15, 65, 32768));
  if (!mcp.ok()) {
    showStartupError(kBoxTitle, "MCP 端口被占用。可使用 --mcp-port 0 指定空闲端口。\n" + mcp.error().message());
    return 1;
  }
  HttpServer& uiServer = **ui;
  HttpServer& mcpServer = **mcp;
  // Taken from the bound listeners, not from the flags: with port 0 the number is known only after
  // listen.
  app.setAddresses(uiServer.address(), mcpServer.address());
  app.setEngineLoop(mcpServer.loop());

  // The token travels in the fragment, so a browser never sends it in a
  // request line.
  const std::string link = "http://" + app.uiAddr() + "/setup#token=" + app.adminToken();
  const std::string instancePath = (std::filesystem::path(app.dataDir()) / "instance.json").string();
  {
    json::object inst;
    inst["adminToken"] = app.adminToken();
    inst["mcpAddress"] = app.mcpAddr();
    inst["uiAddress"] = app.uiAddr();
    inst["uiURL"] = link;
    // Without it a second start cannot find this host; the host still
    // serves, and the failure is in its log.
    if (Error err = atomicWrite(instancePath, compactJson(inst), 0600); !err.ok()) {
      app.log("error", "instance.json: " + err.message());
    }
  }

  auto logServeError = [&app](const Error& err) { app.log("error", err.message()); };
  // The callbacks ask the App at each call, because the base URL and the engine change while the
  // servers run.
  PublicHandlerDeps deps{app.mcpAddr(), [&app] { return app.baseURL(); }, settings.chatgptOrigin,
                         settings.version};
  deps.mcp.authenticator = &bearerCheck;
  deps.mcp.current = [&app] { return app.engineView(); };
  deps.mcp.log = [&app](std::string_view level, std::string_view message) { app.log(level, message); };
  deps.mcp.version = settings.version;
  deps.mcp.platform = settings.platform;
  app.oauth()->Mount(deps.routes);
  // Built while deps is still whole; the next statement moves it away.
  HttpQuickHandler quick = publicQuickHandler(deps);
  mcpServer.start(publicHandler(std::move(deps)), logServeError, std::move(quick));
  // After the MCP server: an engine started from the control panel reads
  // its output on that server's loop, which must be running by then.
  uiServer.start(adminHandler(app), logServeError);
  app.log("info", "独立后台桥接已启动；Korvo Commander 原程序无需运行。");
  if (!noBrowser) shellOpen(link).discard();
  const Context supervision = Context::background().withCancel();
  std::thread supervisor([&app, supervision] { app.maintainConnection(supervision); });
  // The supervisor's first pass may already have begun an operation, in which case this one is
  // refused.
  if (startEngine) {
    // A refusal leaves the host serving without the engine.
    app.beginOperation("启动引擎", [&app](const Context& ctx) { return app.startEngine(ctx); }).discard();
  }

  waitForShutdownSignal(app.quitContext());

  // A supervisor still running after stopAll could find the tunnel or the engine down and start it
  // again, so it is cancelled and joined first.
  supervision.cancel();
  supervisor.join();
  app.stopAll();
  closeChildRegistry();
  // One limit for both servers: if the panel takes 1 s to shut down, 2 s remain for the MCP
  // listener.
  Context deadline = Context::background().withTimeout(std::chrono::seconds(3));
  uiServer.shutdown(deadline).discard();
  mcpServer.shutdown(deadline).discard();
  std::error_code ec;
  // A failed removal is ignored: the probe rejects a leftover file once nothing answers at its
  // address.
  std::filesystem::remove(instancePath, ec);
  return 0;
}

}  // namespace korvo
