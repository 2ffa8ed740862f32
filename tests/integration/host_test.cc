// Starts the real host binary on system-chosen ports and talks HTTP to it.
#include <gtest/gtest.h>

#include "integration/host_process.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own temporary directory, its own running host and the Instance read from
// that host's file. Member order matters: members are destroyed in reverse, so host_ kills a child
// that still runs and joins its reader threads before tmp_ removes the directory the child was
// using.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // Port 0 lets the system pick free ports, so a run does not collide with another host. The
    // ports really bound are learned from instance.json below. HostProcess puts --host and
    // --data-dir in front of these arguments.
    host_ = std::make_unique<HostProcess>(data_.string(), std::vector<std::string>{"--ui-port", "0", "--mcp-port", "0"});
    auto inst = waitInstance(data_, *host_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // inst_. The Instance is missing when the host exits early or 10 seconds pass.
    ASSERT_TRUE(inst) << host_->stderrText();
    inst_ = *inst;
  }

  // Calls the management address with the admin token as first header and the extra headers after
  // it. A request that gets no answer comes back from send as status -1 with the error text as
  // body, so it shows up as a status mismatch.
  HttpClientResponse api(std::string method, std::string path, std::string body = "",
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    Call c{std::move(method), std::move(path), {{"X-Korvo-Token", inst_.adminToken}}, std::move(body)};
    for (auto& h : extra) c.headers.push_back(std::move(h));
    return send(inst_.uiAddress, c);
  }

  TempDir tmp_;
  fs::path data_;
  std::unique_ptr<HostProcess> host_;
  Instance inst_;
};

TEST_F(Host, InstanceFileAndStatus) {
  // rfind with position 0 tries only the start of the string, so a result of 0 means "begins
  // with". The two checks after it make sure the file holds the bound ports and not the 0 that was
  // asked for.
  EXPECT_EQ(inst_.uiAddress.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(inst_.uiAddress, "127.0.0.1:0");
  EXPECT_NE(inst_.mcpAddress, "127.0.0.1:0");
  EXPECT_EQ(inst_.uiURL, "http://" + inst_.uiAddress + "/setup#token=" + inst_.adminToken);
  EXPECT_EQ(inst_.adminToken.size(), 43u);
#ifndef _WIN32  // Windows files have ACLs (the profile's), not permission bits
  // The mask keeps only the read, write and execute bits, so the comparison means exactly 0600:
  // the file holds the admin token, and group and others get nothing.
  EXPECT_EQ(fs::status(data_ / "instance.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  HttpClientResponse r = api("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(r.headers.get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  Result<json::object> doc = parseJsonObject(r.body);
  ASSERT_TRUE(doc.ok());
  // An exact count, so a field added to or dropped from the status document fails here even when
  // the fields read below are unchanged.
  EXPECT_EQ(doc->size(), 13u);
  EXPECT_EQ(doc->at("dataDir").as_string(), data_.string());
  EXPECT_EQ(doc->at("workspaceDir").as_string(), (data_ / "workspace").string());
  EXPECT_EQ(doc->at("version").as_string(), "0.2.1");
  EXPECT_TRUE(fs::is_directory(data_ / "workspace"));
  // The start-up line is in the log.
  ASSERT_TRUE(doc->at("logs").is_array());
  EXPECT_EQ(doc->at("logs").as_array()[0].as_object().at("message").as_string(),
            "独立后台桥接已启动；Korvo Commander 原程序无需运行。");
}

TEST_F(Host, GuardsRefuseForeignHostOriginAndToken) {
  const std::string port = inst_.uiAddress.substr(inst_.uiAddress.find(':') + 1);
  std::string wrongToken = inst_.adminToken;
  // Changes one character and keeps the length. The choice between 'B' and 'A' guarantees a
  // difference whatever the random token holds at index 5. The longer token in the table covers
  // the opposite case, a correct beginning with one character too many.
  wrongToken[5] = wrongToken[5] == 'A' ? 'B' : 'A';
  // The rows also fix the order of the guards. A wrong Host gets 403 even with a valid token, and
  // a wrong Origin without any token gets 403, not 401, so both are judged before the token.
  // "localhost" counts as foreign although it usually names the same machine: only the address
  // form is accepted.
  struct Case {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "/api/status", {{"Host", "localhost:" + port}, {"X-Korvo-Token", inst_.adminToken}}}, 403,
       "Invalid host\n"},
      {{"GET", "/", {{"Host", "localhost:" + port}}}, 403, "Invalid host\n"},
      {{"POST", "/api/quit", {{"Origin", "http://evil.example"}, {"X-Korvo-Token", inst_.adminToken}}}, 403,
       "Invalid origin\n"},
      {{"POST", "/api/quit", {{"Origin", "http://localhost:" + port}}}, 403, "Invalid origin\n"},
      {{"GET", "/api/status", {{"X-Korvo-Token", wrongToken}}}, 401,
       "{\"error\":\"请使用桥接管理快捷方式重新打开管理页面\"}\n"},
      {{"GET", "/api/status", {}}, 401, "{\"error\":\"请使用桥接管理快捷方式重新打开管理页面\"}\n"},
      {{"GET", "/api/status", {{"X-Korvo-Token", inst_.adminToken + "x"}}}, 401,
       "{\"error\":\"请使用桥接管理快捷方式重新打开管理页面\"}\n"},
  };
  for (const Case& c : cases) {
    HttpClientResponse r = send(inst_.uiAddress, c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  }
  // The host is still running: the refused quit did nothing.
  EXPECT_EQ(api("GET", "/api/status").status, 200);
  // Same origin passes.
  EXPECT_EQ(api("GET", "/api/status", "", {{"Origin", "http://" + inst_.uiAddress}}).status, 200);
}

// Pins the choice between 404 and 405. Under /api/ an unknown name answers 405 to GET but 404 to
// POST, and POST to the existing /api/status is 404 as well, so neither code tells whether the
// path exists under another method.
TEST_F(Host, RouteTable) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"POST", "/api/status", 404}, {"GET", "/api/config", 405},   {"PUT", "/api/status", 405},
      {"DELETE", "/", 405},         {"POST", "/setup", 404},       {"GET", "/nothing", 404},
      {"GET", "/api/unknown", 405}, {"POST", "/api/unknown", 404},
  };
  for (const Case& c : cases) {
    HttpClientResponse r = api(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
  // These three requests carry no token on purpose. The token sits in the fragment of uiURL, which
  // a browser does not send to the server, so the pages have to load without it.
  HttpClientResponse nf = send(inst_.uiAddress, Call{"GET", "/nothing"});
  EXPECT_EQ(nf.body, "404 page not found\n");
  HttpClientResponse page = send(inst_.uiAddress, Call{"GET", "/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Korvo Bridge · 独立后台桥接管理</title>"), std::string::npos);
  HttpClientResponse setup = send(inst_.uiAddress, Call{"GET", "/setup"});
  EXPECT_EQ(setup.status, 200);
  EXPECT_NE(setup.body.find("<title>Korvo Share · 连接自己的电脑</title>"), std::string::npos);
}

TEST_F(Host, ConfigBadInputChangesNothing) {
  // Paths go into JSON as JSON strings (a Windows path holds backslashes).
  auto quoted = [](const std::string& s) { return compactJson(json::value(s)); };
  // With /tmp/d as data directory this becomes
  // {"allowedDirectories":["/tmp/d"],"fileWritesEnabled":true}. It is stored first, so that there
  // is a settings file whose bytes can be compared after each refused request.
  const std::string good = R"({"allowedDirectories":[)" + quoted(data_.string()) + R"(],"fileWritesEnabled":true})";
  const std::string missing = (tmp_.path() / "no" / "such" / "dir").string();
  ASSERT_EQ(api("POST", "/api/config", good).status, 200);
  const std::string saved = readText(data_ / "settings.json");
  std::string many = "[";
  // Builds 65 entries, one over the limit of 64; the condition leaves out the comma before the
  // first. All entries name the same existing directory, so the refusal shows that entries are
  // counted as sent, repeats included.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + quoted(data_.string());
  many += "]";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {good + " {}", "request must contain one JSON value"},
      {R"({"allowedDirectories":)" + many + "}", "目录数量超过 64"},
      {R"({"allowedDirectories":["rel/dir"]})", "请使用绝对目录路径：rel/dir"},
      {R"({"allowedDirectories":[)" + quoted(missing) + "]}", "目录不存在或无法访问：" + missing},
  };
  for (const Case& c : cases) {
    HttpClientResponse r = api("POST", "/api/config", c.body);
    EXPECT_EQ(r.status, 400);
    Result<json::object> o = parseJsonObject(r.body);
    ASSERT_TRUE(o.ok()) << r.body;
    EXPECT_EQ(o->at("error").as_string(), c.error);
    EXPECT_EQ(readText(data_ / "settings.json"), saved);
  }
  // One value followed by white space is fine.
  EXPECT_EQ(api("POST", "/api/config", good + " \n\t").status, 200);
}

TEST_F(Host, OpenFolderTargetsAreExact) {
  // Wrong case, a trailing space and a missing key all get the same answer: the target is neither
  // trimmed nor case-folded, and no folder is assumed by default.
  for (const char* body : {R"({"target":"Data"})", R"({"target":"workspace "})", R"({})"}) {
    HttpClientResponse r = api("POST", "/api/open-folder", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"unknown folder\"}\n") << body;
  }
  EXPECT_EQ(api("POST", "/api/open-folder", R"({"target":1})").status, 400);
}

// Both starts ask for port 0, so a port clash cannot be what ends the second one; the shared data
// directory is. It must exit with 0 and leave instance.json byte for byte, or the token and
// addresses of the first host would be lost to its clients.
TEST_F(Host, SecondStartReusesTheRunningHost) {
  const std::string before = readText(data_ / "instance.json");
  HostProcess second(data_.string(), {"--ui-port", "0", "--mcp-port", "0"});
  std::optional<int> code = second.waitExit(2s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(readText(data_ / "instance.json"), before);
  EXPECT_EQ(api("GET", "/api/status").status, 200);
}

// The full reply has to arrive before the host goes down, so the body is checked as well as the
// exit code. Removing instance.json is part of an orderly end.
TEST_F(Host, QuitRouteEndsTheHost) {
  HttpClientResponse r = api("POST", "/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::optional<int> code = host_->waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data_ / "instance.json"));
}

TEST_F(Host, TerminateSignalEndsTheHost) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so the checks below do not run on Windows.
  // HostProcess::signal is not declared there either, which is why the call needs the #else.
  GTEST_SKIP() << "a windowless Windows host has no console to send a control event to; /api/quit ends it";
#else
  host_->signal(SIGTERM);
#endif
  // Exit code 0 and the removed file show that SIGTERM is handled. Under the default action the
  // process would die by the signal and instance.json would stay behind.
  std::optional<int> code = host_->waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data_ / "instance.json"));
}

TEST_F(Host, McpListenerGuardsAndBearer) {
  HttpClientResponse h = send(inst_.mcpAddress, Call{"GET", "/health"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"service\":\"Korvo Commander\",\"version\":\"0.2.1\"}\n");
  EXPECT_EQ(h.headers.get("X-Frame-Options"), "DENY");
  // /health needs no bearer, so these three answers depend on the Host and Origin headers alone.
  EXPECT_EQ(send(inst_.mcpAddress, Call{"GET", "/health", {{"Host", "evil.example"}}}).status, 403);
  EXPECT_EQ(send(inst_.mcpAddress, Call{"GET", "/health", {{"Origin", "https://evil.example"}}}).status, 403);
  EXPECT_EQ(send(inst_.mcpAddress, Call{"GET", "/health", {{"Origin", "https://chatgpt.com"}}}).status, 200);

  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  HttpClientResponse anon = send(inst_.mcpAddress, Call{"POST", "/mcp", {{"Content-Type", "application/json"}}, init});
  EXPECT_EQ(anon.status, 401);
  // HTTP requires this header on a 401; it tells the client how to authenticate.
  EXPECT_FALSE(anon.headers.get("WWW-Authenticate").empty());

  HttpClientResponse tok = api("GET", "/api/token");
  ASSERT_EQ(tok.status, 200);
  Result<json::object> t = parseJsonObject(tok.body);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->at("endpoint").as_string(), "http://" + inst_.mcpAddress + "/mcp");
  const std::string bearer(t->at("token").as_string());
  // The token is a parameter so that the same bearer can be tried again after it has been revoked.
  auto mcp = [&](const std::string& body, const std::string& token) {
    return send(inst_.mcpAddress,
                Call{"POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, body});
  };
  HttpClientResponse ok = mcp(init, bearer);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos);
  // Writes are off: the permission answer comes without any engine.
  HttpClientResponse denied =
      mcp(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"write_file","arguments":{}}})", bearer);
  EXPECT_NE(denied.body.find("Tool is disabled by local permissions."), std::string::npos) << denied.body;
  // read_file passes the permission check that stopped write_file, but the fixture starts the host
  // without --start-engine, so the call ends in the error for a missing engine.
  HttpClientResponse stopped =
      mcp(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{}}})", bearer);
  EXPECT_NE(stopped.body.find("-32001"), std::string::npos) << stopped.body;

  // Revoking everything rotates the standalone bearer.
  ASSERT_EQ(api("POST", "/api/revoke").status, 200);
  EXPECT_EQ(mcp(init, bearer).status, 401);
  // The answer is 400 for the unknown id and not 401, so revoking leaves the admin token valid.
  HttpClientResponse decision = api("POST", "/api/oauth/decision", R"({"id":"nope","approve":true})");
  EXPECT_EQ(decision.status, 400);
  // No secret of this run reaches the activity log.
  HttpClientResponse status = api("GET", "/api/status");
  // Searches the whole status document, logs included. The bearer is already revoked here and
  // still must not appear.
  EXPECT_EQ(status.body.find(bearer), std::string::npos);
  EXPECT_EQ(status.body.find(inst_.adminToken), std::string::npos);
}

TEST(HostStart, DamagedSettingsStopStartUp) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  { std::ofstream(data / "settings.json") << "{\"allowedDirectories\": [1,"; }
  HostProcess host(data.string(), {"--ui-port", "0", "--mcp-port", "0"});
  // waitExit joins the reader threads before it returns a code, so the stderr text checked below
  // is no longer growing.
  std::optional<int> code = host.waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(host.stderrText().rfind("Korvo Commander: settings.json: ", 0), 0u) << host.stderrText();
  EXPECT_FALSE(fs::exists(data / "instance.json"));
  // The damaged file must stay as it was, not be replaced by defaults, so that the user can still
  // repair it.
  EXPECT_EQ(readText(data / "settings.json"), "{\"allowedDirectories\": [1,");
}

TEST(HostStart, CommandLine) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderrStart;
    std::string stdoutStart;
  } cases[] = {
      {{"--host", "--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of", ""},
      {{"--host", "-ui-port", "x"}, 2, "invalid value \"x\" for flag -ui-port", ""},
      {{"--host", "-h"}, 0, "", "Usage of"},
      {{"--host", "--help"}, 0, "", "Usage of"},
      // Without --host first the program is the installer, which has no --data-dir.
      {{"--data-dir", "/tmp/x", "--host"}, 2, "flag provided but not defined: -data-dir\nUsage of", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A vector as first argument selects the constructor that passes the arguments unchanged; the
    // other one would add --host itself and spoil the last case. The path given second is not used
    // by that constructor.
    HostProcess p(c.args, (tmp.path() / std::to_string(n++)).string());
    std::optional<int> code = p.waitExit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    // An empty expected start matches any text, because rfind("", 0) is 0. An empty string in the
    // table therefore means "not checked", not "no output".
    EXPECT_EQ(p.stderrText().rfind(c.stderrStart, 0), 0u) << p.stderrText();
    EXPECT_EQ(p.stdoutText().rfind(c.stdoutStart, 0), 0u) << p.stdoutText();
  }
}

TEST(HostStart, StaleOrForeignInstanceFileIsIgnored) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  // A link that points elsewhere must never be trusted, even with a token.
  const char* stale[] = {
      R"({"adminToken":"t","uiAddress":"127.0.0.1:1","uiURL":"http://127.0.0.1:1/setup#token=t"})",
      R"({"adminToken":"t","uiAddress":"10.0.0.1:80","uiURL":"http://10.0.0.1:80/setup"})",
      R"({"adminToken":"t","uiAddress":"127.0.0.1:1","uiURL":"http://u:p@127.0.0.1:1/setup"})",
      R"({"adminToken":"t","uiAddress":"127.0.0.1:1","uiURL":"http://127.0.0.1:1/other"})",
      "not json",
  };
  // All rounds share one data directory, so each host must have quit before the next file is
  // planted; otherwise the next start would find a running host and exit at once.
  for (const char* text : stale) {
    { std::ofstream(data / "instance.json") << text; }
    HostProcess host(data.string(), {"--ui-port", "0", "--mcp-port", "0"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<Instance> inst;
    // The planted file may be read before the host replaces it, so an Instance with the token "t"
    // is not accepted and the wait goes on. If the host has exited, waitInstance returns at once
    // and the loop repeats until the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      inst = waitInstance(data, host, 1s);
      if (inst && inst->adminToken != "t") break;
    }
    // In the failure text, -999 stands for a host that is still running, which keeps it apart from
    // the -1 that HostProcess reports when the program could not be started.
    ASSERT_TRUE(inst && inst->adminToken != "t")
        << text << "\nexit: " << host.waitExit(0ms).value_or(-999) << "\n" << readText(data / "instance.json") << "\n"
        << host.stderrText();
    EXPECT_EQ(send(inst->uiAddress, Call{"POST", "/api/quit", {{"X-Korvo-Token", inst->adminToken}}}).status, 200);
    EXPECT_EQ(host.waitExit(10s), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace korvo::testing
