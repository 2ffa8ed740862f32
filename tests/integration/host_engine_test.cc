// The built program with an engine, on either platform: the fake engine is
// copied in as the private Node.js (it answers the version probe and the
// package check as Node would, then speaks the engine's MCP protocol), so a
// tool call travels the whole road: bearer check, tool policy, engine pipes.
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <signal.h>
#endif

#include "base/build_settings.h"
#include "integration/host_process.h"
#include "platform/secret_envelope.h"
#include "provision/engine_layout.h"
#include "provision/node_runtime.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFakeEngine = std::string(KORVO_TEST_SUPPORT_DIR) + "/fake_engine" + KORVO_EXE_SUFFIX;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// Polls until the process is gone (a POSIX zombie is reaped by init soon).
bool processGone(int64_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
#ifdef _WIN32
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return true;
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    if (ended) return true;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
#endif
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(HostEngine, ToolCallThroughTheBearerSealedTokenAndNoChildAfterQuit) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path node = fs::path(privateNodePath(data.string(), pinnedNodeRelease("")));
  fs::create_directories(node.parent_path());
  fs::copy_file(kFakeEngine, node);
  // npm where either platform's runtime layout keeps it.
  writeFile(node.parent_path() / "node_modules" / "npm" / "bin" / "npm-cli.js", "// npm\n");
  writeFile(node.parent_path().parent_path() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "// npm\n");
  writeFile(fs::path(enginePaths(data.string()).readyMarker), "0.3.5\n");
  const fs::path pidFile = tmp.path() / "engine.pid";
  setEnv("FAKE_ENGINE_PID_FILE", pidFile.string());  // inherited by the host, then by its engine

  HostProcess host(data.string(), {"--ui-port", "0", "--mcp-port", "0", "--start-engine"});
  std::optional<Instance> inst = waitInstance(data, host, 20s);
  setEnv("FAKE_ENGINE_PID_FILE", "");
  ASSERT_TRUE(inst) << host.stderrText();
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return send(inst->uiAddress, Call{method, path, {{"X-Korvo-Token", inst->adminToken}}, body});
  };

  // Waits until the engine runs; the last status document.
  auto engineRunning = [&]() -> json::object {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      HttpClientResponse r = api("GET", "/api/status");
      EXPECT_EQ(r.status, 200) << r.body;
      Result<json::object> doc = parseJsonObject(r.body);
      if (!doc.ok()) return {};
      if (doc->at("engine").as_object().at("running").as_bool()) return std::move(doc).value();
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the engine did not start: " << r.body;
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  // The engine comes up through the start-up operation.
  json::object status = engineRunning();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.at("platform").as_string(), kBuildPlatform);
#ifdef _WIN32
  EXPECT_EQ(status.at("platform").as_string(), "windows/amd64");
#endif

  // New directories stop the engine, which was started with the old ones;
  // it is started again by hand.
  const std::string config = R"({"allowedDirectories":[)" + compactJson(json::value(data.string())) + "]}";
  HttpClientResponse saved = api("POST", "/api/config", config);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(api("POST", "/api/start").status, 200);
  status = engineRunning();
  ASSERT_FALSE(status.empty());
  ASSERT_EQ(status.at("config").as_object().at("allowedDirectories").as_array().size(), 1u) << compactJson(status);

  // The Tunnel Token is sealed to the user: DPAPI on Windows, the key file
  // on POSIX; never in clear on disk.
  const std::string token = base64Encode(R"({"a":"acct-1","t":"tunnel-1","s":"c2VjcmV0LW9uZQ=="})", Base64::kStd);
  HttpClientResponse tunnel = api("POST", "/api/tunnel/config",
                                  R"({"mode":"named","hostname":"mcp.example.com","token":")" + token + R"("})");
  ASSERT_EQ(tunnel.status, 200) << tunnel.body;
  std::string sealed = readText(data / "token.enc");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_EQ(sealed.find("c2VjcmV0LW9uZQ"), std::string::npos);
#ifdef _WIN32
  // After the program's 14-byte marker comes a DPAPI blob that this user's
  // CryptUnprotectData opens by itself.
  ASSERT_EQ(sealed.substr(0, 14), std::string("KORVO-DPAPI-1\0", 14));
  DATA_BLOB in{static_cast<DWORD>(sealed.size() - 14), reinterpret_cast<BYTE*>(sealed.data() + 14)};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const std::string dpapiPlain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  EXPECT_NE(dpapiPlain.find(token), std::string::npos);
#endif
  Result<SecretBytes> opened = unprotectLocalSecret(data.string(), sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_NE(opened->view().find(token), std::string_view::npos);

  HttpClientResponse tok = api("GET", "/api/token");
  ASSERT_EQ(tok.status, 200);
  Result<json::object> t = parseJsonObject(tok.body);
  ASSERT_TRUE(t.ok());
  const std::string bearer(t->at("token").as_string());
  auto mcp = [&](const std::string& body, const std::string& bearerToken) {
    return send(inst->mcpAddress, Call{"POST",
                                       "/mcp",
                                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearerToken}},
                                       body});
  };
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_directory","arguments":{"path":"here"}}})";
  EXPECT_EQ(mcp(call, "not-the-token").status, 401);
  HttpClientResponse listed = mcp(call, bearer);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The fake engine echoes the arguments as the result text.
  EXPECT_NE(listed.body.find("\"id\":7"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("here"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"error\""), std::string::npos) << listed.body;

  const int64_t enginePid = std::atoll(readText(pidFile).c_str());
  ASSERT_GT(enginePid, 0);
  EXPECT_EQ(api("POST", "/api/quit").status, 200);
  EXPECT_EQ(host.waitExit(15s), std::optional<int>(0)) << host.stderrText();
  EXPECT_FALSE(fs::exists(data / "instance.json"));
  EXPECT_TRUE(processGone(enginePid, 10s)) << "the engine outlived the host";
}

}  // namespace
}  // namespace korvo::testing
