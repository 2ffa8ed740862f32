/*
 * Drives the /mcp endpoint and the host and origin guard in front of it, with a fake engine
 * process behind. Most tests build a request in memory and run it through the workers' handler;
 * some compare that with the quick handler meant for the I/O thread, and those that need a real
 * connection start a loopback listener. The engine is shared by the whole suite, while switches,
 * authenticator, log and handlers are new for each test. A test changes the switches or the engine
 * through the fake application, and the handlers see the change on the next request.
 */
#include "engine/mcp_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/fake_engine_launcher.h"
#include "core/public_listener.h"
#include "support/wine.h"

namespace korvo {
namespace {

using korvo::testing::FakeEngineOptions;
using korvo::testing::launchFake;
using korvo::testing::LogSink;

// Nothing has to listen here: requests built in memory carry it as their host and the guard is
// configured with the same text. The "listener origin" case below repeats it as a literal and has
// to change with it.
constexpr const char* kMcpAddr = "127.0.0.1:17322";
constexpr const char* kToken = "test-token-4f1c";

class TestAuthenticator : public McpAuthenticator {
 public:
  // Compares the whole header value, scheme included, so a missing header or a bare token fails.
  bool Authenticate(const HttpRequest& req) override {
    return req.headers.get("Authorization") == std::string("Bearer ") + kToken;
  }
  // The same answer, or "would wait" while wouldWait is set.
  std::optional<bool> TryAuthenticate(const HttpRequest& req) override {
    // An empty optional means "not known yet", which differs from false: the quick handler must
    // then leave the request alone and not refuse it.
    if (wouldWait.load()) return std::nullopt;
    return Authenticate(req);
  }
  // Atomic because handlers may run on a server's threads while the test thread sets it.
  std::atomic<bool> wouldWait{false};
  void Challenge(HttpResponse& res, const HttpRequest&) override {
    res.headers.set("WWW-Authenticate", R"(Bearer resource_metadata="http://127.0.0.1/.well-known")");
    writePlainError(res, 401, "Unauthorized");
  }
};

// The application's side: switches and the current engine, changed by tests.
class FakeApp {
 public:
  // Copying under the lock gives the caller switches and an engine that come from the same set()
  // call, never a mix of two.
  McpEngineView view() const {
    MutexLock lock(&mu_);
    return view_;
  }
  void set(ToolPermissions perms, std::shared_ptr<Engine> engine) {
    MutexLock lock(&mu_);
    view_ = McpEngineView{perms, std::move(engine)};
  }

 private:
  mutable Mutex mu_;
  McpEngineView view_ GUARDED_BY(mu_);
};

// The handlers hold pointers into the fixture (auth_ directly, app_ and log_ through callbacks),
// so no handler or server may outlive the test that made it. Servers are therefore locals of the
// test body, which are gone before the fixture is destroyed.
class McpEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three log notifications per call, as the real engine writes them.
    Result<std::shared_ptr<Engine>> e = launchFake({.mode = "logs"});
    ASSERT_TRUE(e.ok()) << e.error().message();
    // The static is a plain pointer to a shared_ptr, so no destructor runs for it at program exit;
    // the engine's release happens in TearDownTestSuite instead.
    engine_ = new std::shared_ptr<Engine>(*e);
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    // Both switches start off. The first one governs tools such as write_file, the second one
    // tools such as start_process, as the permission test below shows.
    app_.set({false, false}, *engine_);
    handler_ = publicHandler(deps(&auth_));
    quick_ = publicQuickHandler(deps(&auth_));
  }

  // Passing null for auth configures a server without the endpoint. The remaining values are the
  // ones the expected texts below rely on, among them the platform, the version and the public
  // base address.
  PublicHandlerDeps deps(McpAuthenticator* auth) {
    PublicHandlerDeps d;
    d.mcpAddr = kMcpAddr;
    d.baseURL = [] { return std::string("https://abc-def.trycloudflare.com"); };
    d.chatgptOrigin = "https://chatgpt.com";
    d.version = "0.2.1";
    d.mcp.authenticator = auth;
    // A callback and not a stored view, so app_.set() after SetUp still reaches handlers that
    // already exist.
    d.mcp.current = [this] { return app_.view(); };
    d.mcp.log = log_.func();
    d.mcp.platform = "linux/amd64";
    // Stands in for an authorization route. Its recognisable body proves that the request passed
    // the guard and was routed by path.
    d.routes["/token"] = [](const HttpRequest&, HttpResponse& res) { writePlainError(res, 200, "token route"); };
    return d;
  }

  // Builds a request without a connection. An empty contentType leaves the header out altogether,
  // and bearer false does the same for Authorization, so the absence of each can be tested.
  static HttpRequest mcpRequest(std::string method, std::string body,
                                std::string contentType = "application/json", bool bearer = true) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = req.path = "/mcp";
    req.host = kMcpAddr;
    if (!contentType.empty()) req.headers.set("Content-Type", contentType);
    if (bearer) req.headers.set("Authorization", std::string("Bearer ") + kToken);
    req.body = std::move(body);
    return req;
  }
  HttpResponse send(std::string method, std::string body, std::string contentType = "application/json",
                    bool bearer = true) {
    const HttpRequest req = mcpRequest(std::move(method), std::move(body), std::move(contentType), bearer);
    // runHandler also covers replies that are completed later; an empty optional means that no
    // reply was sent.
    std::optional<HttpResponse> res = runHandler(handler_, req);
    EXPECT_TRUE(res.has_value()) << "the reply was dropped";
    // A default HttpResponse has status 200, so the failure recorded above, and not the status, is
    // what reveals a dropped reply.
    return res ? std::move(*res) : HttpResponse();
  }
  HttpResponse post(std::string body) { return send("POST", std::move(body)); }

  // The same handler behind a real loopback listener, for what only a
  // connection shows; null (with a failure) when it cannot listen.
  std::unique_ptr<HttpServer> serveOverLoopback() {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    Result<std::unique_ptr<HttpServer>> server = HttpServer::listen("127.0.0.1", 0, HttpServerOptions{});
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (!server.ok()) return nullptr;
    PublicHandlerDeps d = deps(&auth_);
    // The real address is known only after listening. With the fixed one left in place, the guard
    // would refuse the host that clients of this listener send.
    d.mcpAddr = (*server)->address();
    // Made in a statement of its own while d is still whole, because d is moved into the other
    // handler next.
    HttpQuickHandler quick = publicQuickHandler(d);
    (*server)->start(publicHandler(std::move(d)), nullptr, std::move(quick));
    return std::move(server).value();
  }
  // An authenticated JSON POST to that listener's /mcp.
  static HttpClientRequest mcpRequest(const HttpServer& server, std::string body) {
    HttpClientRequest req;
    req.method = "POST";
    req.url = "http://" + server.address() + "/mcp";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    req.body = std::move(body);
    return req;
  }

  // Returns a JSON null after a failure, which is why callers check is_object() before they look
  // up members.
  static json::value parsed(const HttpResponse& res) {
    Result<json::value> v = parseJson(res.body);
    EXPECT_TRUE(v.ok()) << res.body;
    return v.ok() ? *v : json::value();
  }

  // The arguments the engine received, as the fake echoes them.
  json::object engineArguments(const HttpResponse& res) {
    // The reply is parsed twice: once as the JSON-RPC envelope, then the text of the first content
    // item, which is itself JSON. An error reply has no result and gives an empty object, so the
    // caller's check for an expected member fails and prints the body.
    json::value v = parsed(res);
    const json::value* text = v.is_object() ? v.get_object().if_contains("result") : nullptr;
    if (text == nullptr) return {};
    Result<json::value> args = parseJson(text->at("content").at(0).at("text").as_string());
    return args.ok() && args->is_object() ? args->get_object() : json::object();
  }

  static std::shared_ptr<Engine>* engine_;
  // Members are destroyed in reverse order, so the handlers below go before the authenticator,
  // application and log they refer to. Keep them declared last.
  TestAuthenticator auth_;
  FakeApp app_;
  LogSink log_;
  HttpHandler handler_;
  HttpQuickHandler quick_;
};

std::shared_ptr<Engine>* McpEndpoint::engine_ = nullptr;

TEST_F(McpEndpoint, ErrorCodes) {
  // kRunning uses the suite's engine and kNone passes a null pointer. kStopped and kFresh launch a
  // private engine, stopped beforehand in the first case and alive in the second, so that stopping
  // or crashing it leaves the shared one usable.
  enum class EngineState { kRunning, kNone, kStopped, kFresh };
  struct Case {
    const char* name;
    std::string body;
    EngineState engine;
    // Only input that cannot be read as one request gives HTTP status 400; the other errors travel
    // in a reply with status 200.
    int status;
    int64_t code;
    std::string message;
    const char* id;  // raw id expected in the reply
  };
  // A fixed warning followed by the engine's own error text. It differs from the message for a
  // stopped engine because here the tool may already have changed something before the engine
  // died.
  const std::string unconfirmed =
      "Tool did not return a confirmed result. Do not automatically repeat a mutation; check the local task "
      "state. local engine stopped";
  const std::string stopped = "Local engine is stopped. Start it in the Korvo Commander control panel.";
  // The boundary between the first two codes is easy to miss: a method of the wrong type is
  // -32700, a missing one is -32600. A wrong version without an id is still answered, with id
  // null, so validity is judged before a message is treated as a notification.
  const Case cases[] = {
      {"not JSON", "{", EngineState::kRunning, 400, -32700, "Invalid JSON request", "null"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", EngineState::kRunning, 400, -32700,
       "Invalid JSON request", "null"},
      {"two values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", EngineState::kRunning, 400, -32700,
       "Invalid JSON request", "null"},
      {"method not a text", R"({"jsonrpc":"2.0","id":1,"method":5})", EngineState::kRunning, 400, -32700,
       "Invalid JSON request", "null"},
      {"version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", EngineState::kRunning, 200, -32600,
       "Invalid JSON-RPC request", "1"},
      {"no method", R"({"jsonrpc":"2.0","id":"a"})", EngineState::kRunning, 200, -32600, "Invalid JSON-RPC request",
       R"("a")"},
      {"bad version, no id", R"({"jsonrpc":"2","method":"ping"})", EngineState::kRunning, 200, -32600,
       "Invalid JSON-RPC request", "null"},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", EngineState::kRunning, 200,
       -32601, "Method not supported", "2"},
      {"method case", R"({"jsonrpc":"2.0","id":2,"method":"Ping"})", EngineState::kRunning, 200, -32601,
       "Method not supported", "2"},
      {"call without params", R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", EngineState::kRunning, 200,
       -32602, "Invalid tool arguments", "3"},
      {"call with empty name", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":""}})",
       EngineState::kRunning, 200, -32602, "Invalid tool arguments", "3"},
      {"call with a list as arguments",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_file","arguments":[]}})",
       EngineState::kRunning, 200, -32602, "Invalid tool arguments", "3"},
      {"call with a number as name", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":1}})",
       EngineState::kRunning, 200, -32602, "Invalid tool arguments", "3"},
      {"no engine", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file"}})",
       EngineState::kNone, 200, -32001, stopped, "4"},
      {"stopped engine", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file"}})",
       EngineState::kStopped, 200, -32001, stopped, "4"},
      {"engine dies during the call",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"read_file","arguments":{"fake":"crash"}}})",
       EngineState::kFresh, 200, -32002, unconfirmed, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Engine> engine = *engine_;
    if (c.engine == EngineState::kNone) engine = nullptr;
    // The crash case makes the engine exit in the middle of a call, which would break the tests
    // that follow if it hit the shared process.
    if (c.engine == EngineState::kStopped || c.engine == EngineState::kFresh) {
      Result<std::shared_ptr<Engine>> e = launchFake({});
      ASSERT_TRUE(e.ok()) << e.error().message();
      engine = *e;
      if (c.engine == EngineState::kStopped) engine->Stop();
    }
    app_.set({false, false}, engine);
    HttpResponse res = post(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
    json::value v = parsed(res);
    ASSERT_TRUE(v.is_object()) << res.body;
    EXPECT_EQ(v.at("jsonrpc"), "2.0");
    // Comparing the id as JSON text keeps the number 1 apart from the string "1".
    EXPECT_EQ(compactJson(v.at("id")), c.id);
    EXPECT_EQ(v.at("error").at("code"), c.code);
    EXPECT_EQ(v.at("error").at("message"), json::value(c.message));
    EXPECT_FALSE(v.get_object().contains("result"));
  }
}

TEST_F(McpEndpoint, IdComesBackExactlyAsSent) {
  // These ids would change if they were parsed and printed again: 1.0 and -0 may lose their form,
  // the long number does not fit 64 bits, and the escape could turn into a plain character. An
  // explicit null is an id as well and gets an answer, unlike a missing one.
  for (const char* id : {"null", R"("abc")", "1.0", "12345678901234567890123", R"("\u00e9")", "-0"}) {
    SCOPED_TRACE(id);
    // The blanks around the id are deliberate input: the reply must contain the value without
    // them.
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","method":"ping","id": )") + id + " }");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})" + "\n");
  }
}

// The last body is a tool call without an id. It is acknowledged like a notification and must not
// run, since nobody could be told its result.
TEST_F(McpEndpoint, MessagesWithoutIdAreAcknowledgedOnly) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"read_file"}})"}) {
    SCOPED_TRACE(body);
    HttpResponse res = post(body);
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "");
  }
  // A tool call that runs leaves an entry in this log, so an empty log shows that none was made.
  EXPECT_TRUE(log_.entries().empty()) << "a notification reached the engine";
}

TEST_F(McpEndpoint, AuthenticationComesFirst) {
  // This request is wrong twice, by method and by missing bearer. Getting 401 and not 405 proves
  // the order of the checks.
  HttpResponse anon = send("GET", "", "", false);
  EXPECT_EQ(anon.status, 401);
  EXPECT_TRUE(anon.headers.has("WWW-Authenticate"));
  // Not even a parse error is revealed.
  EXPECT_EQ(send("POST", "{", "application/json", false).status, 401);

  HttpResponse get = send("GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.get("Allow"), "POST");
  EXPECT_EQ(get.body, "");
}

TEST_F(McpEndpoint, ContentTypeMustBeJson) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The media type is compared without regard to letter case, and a parameter such as charset is
  // ignored.
  EXPECT_EQ(send("POST", ping, "APPLICATION/JSON; charset=UTF-8").status, 200);
  for (const char* type : {"text/plain", "", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    HttpResponse res = send("POST", ping, type);
    EXPECT_EQ(res.status, 415);
    EXPECT_EQ(res.body, R"({"error":"Content-Type must be application/json"})"
                        "\n");
  }
}

TEST_F(McpEndpoint, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* params;
    const char* want;
  };
  // A version the endpoint knows is echoed, anything else falls back to 2025-11-25. A number as
  // version, or params that are no object, also lead to the fallback and not to an error.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20250326})", "2025-11-25"},
      {R"("text")", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}");
    ASSERT_EQ(res.status, 200);
    json::value r = parsed(res).at("result");
    EXPECT_EQ(r.at("protocolVersion"), c.want);
    EXPECT_EQ(compactJson(r.at("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(compactJson(r.at("serverInfo")), R"({"name":"Korvo Share","version":"0.2.1"})");
    // The text contains the platform given in deps(), here linux/amd64, so it changes along with
    // that value.
    EXPECT_EQ(r.at("instructions"),
              "File and terminal tools on the user's own computer, running linux/amd64. Use commands appropriate "
              "to this operating system. Only use for user-authorized tasks. File tools are confined to the "
              "locally approved directories; terminal commands run with the local user's system permissions. "
              "Tool availability is controlled locally. No built-in call or connection-duration quota. Do not "
              "automatically repeat a failed or timed-out mutation.");
  }
}

TEST_F(McpEndpoint, ToolsListFollowsTheSwitchesAndTheEngine) {
  // Returns the names in the order of the reply, so the comparisons below check order as well as
  // selection.
  auto listed = [&] {
    std::vector<std::string> names;
    json::value v = parsed(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    for (const json::value& t : v.at("result").at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  };
  // With both switches off only the reading tools remain of what the fake engine offers.
  EXPECT_EQ(listed(), (std::vector<std::string>{"get_config", "list_directory", "read_file"}));
  app_.set({true, true}, *engine_);
  EXPECT_EQ(listed(), (std::vector<std::string>{"edit_block", "get_config", "list_directory", "read_file",
                                                "read_process_output", "start_process", "write_file"}));
  // Without an engine the list is empty but still a proper result, whereas a permitted tool call
  // in that state is an error.
  app_.set({true, true}, nullptr);
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(McpEndpoint, DisabledToolGetsThePermissionResultWithoutAnEngine) {
  const std::string want =
      R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Tool is disabled by local )"
      R"(permissions. Change permissions in the Korvo Commander control panel, refresh tools, and start a new )"
      R"(chat."}],"isError":true}})"
      "\n";
  struct Case {
    const char* tool;
    ToolPermissions perms;
  };
  // The first two cases turn on only the switch that does not belong to the tool, so mixing the
  // two up would let the call through. set_config_value is refused even with both on.
  for (const Case& c : {Case{"write_file", {false, true}}, Case{"start_process", {true, false}},
                        Case{"set_config_value", {true, true}}}) {
    SCOPED_TRACE(c.tool);
    // With no engine present, a call that got past the permission check would end in error -32001.
    // Receiving the permission result shows that this check comes first.
    app_.set(c.perms, nullptr);
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")") +
                            c.tool + R"(","arguments":{}}})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, want);
  }
}

TEST_F(McpEndpoint, ProcessToolTimeoutIsBounded) {
  app_.set({true, true}, *engine_);
  struct Case {
    const char* tool;
    const char* timeout;  // JSON, or null to leave the member out
    const char* want;     // JSON the engine receives
  };
  // For the bounded tools a number from 0 to 2500 passes as it is, fractions included: 0, 12.5 and
  // 1200 stay. Everything else becomes 2500, be it larger (2500.5), negative, absent, null, a
  // string or a boolean. 18446744073709551615 is the largest unsigned 64-bit value and would turn
  // into -1 if forced into a signed one.
  const Case cases[] = {
      {"start_process", "60000", "2500"},
      {"start_process", R"("5000")", "2500"},
      {"start_process", "1200", "1200"},
      {"start_process", nullptr, "2500"},
      {"start_process", "null", "2500"},
      {"start_process", "-1", "2500"},
      {"start_process", "0", "0"},
      {"start_process", "2500", "2500"},
      {"start_process", "2500.5", "2500"},
      {"start_process", "12.5", "12.5"},
      {"start_process", "18446744073709551615", "2500"},
      {"read_process_output", "9999", "2500"},
      {"interact_with_process", "true", "2500"},
      // Only the three named tools are bounded.
      {"force_terminate", "60000", "60000"},
      {"read_file", "60000", "60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.timeout ? c.timeout : "absent"));
    // The text is put together by hand so that the timeout reaches the handler exactly as written
    // in the table, or not at all.
    std::string args = R"({"command":"ls")";
    if (c.timeout != nullptr) args += std::string(R"(,"timeout_ms":)") + c.timeout;
    args += "}";
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                            c.tool + R"(","arguments":)" + args + "}}");
    json::object got = engineArguments(res);
    // In the rows without a timeout the member can only have come from the handler, which has to
    // add the bound and not merely lower a given one.
    ASSERT_TRUE(got.contains("timeout_ms")) << res.body;
    EXPECT_EQ(compactJson(got.at("timeout_ms")), c.want);
    EXPECT_EQ(got.at("command"), "ls");
  }
}

TEST_F(McpEndpoint, MissingOrNullArgumentsBecomeAnEmptyObject) {
  for (const char* params : {R"({"name":"read_file"})", R"({"name":"read_file","arguments":null})"}) {
    SCOPED_TRACE(params);
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + params + "}");
    json::value v = parsed(res);
    // The fake engine echoes what it received, so "{}" shows that it was sent an empty object and
    // neither null nor nothing.
    EXPECT_EQ(v.at("result").at("content").at(0).at("text"), "{}") << res.body;
  }
}

TEST_F(McpEndpoint, EngineResultAndErrorPassUnchanged) {
  struct Case {
    const char* fake;
    std::string want;
  };
  // The raw result is full of details that parsing and printing would alter: blanks inside
  // objects, an escaped and a plain é, the escape \/, the trailing zero of 1.50, 1E+2 and a
  // 23-digit number. The second case asks the same of an engine error, whose code and data must
  // arrive untouched.
  const Case cases[] = {
      {"raw", R"({"jsonrpc":"2.0","id":"x","result":{ "content" : [ { "type":"text", "text":"caf\u00e9 é )"
              R"(\ud83d\ude00 <&> \/" } ], "n": 1.50, "big": 12345678901234567890123, "e": 1E+2 }})"
              "\n"},
      {"fail", R"({"jsonrpc":"2.0","id":"x","error":{"code": -32603, "message":"boom", "data": {"detail": 1.50}}})"
               "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    HttpResponse res = post(std::string(R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":)") +
                            R"({"name":"read_file","arguments":{"fake":")" + c.fake + R"("}}})");
    // An error reported by the engine is still a completed exchange, hence 200 in both cases.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
}

TEST_F(McpEndpoint, PermittedToolTheEngineDoesNotListIsForwarded) {
  // create_directory does not appear in the list the fake engine gives above, even with both
  // switches on. The local switch alone decides whether a call is forwarded, and an unknown name
  // is left to the engine.
  app_.set({true, false}, *engine_);
  HttpResponse res = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_directory"}})");
  json::value v = parsed(res);
  ASSERT_TRUE(v.is_object()) << res.body;
  EXPECT_EQ(v.at("result").at("tool"), "create_directory") << res.body;
}

TEST_F(McpEndpoint, TwentyMebibyteResultPassesByteForByteOverLoopbackHttp) {
  // 20 << 20 is 20,971,520 bytes of text before JSON escaping.
  constexpr size_t kBytes = 20 << 20;
  std::unique_ptr<HttpServer> server = serveOverLoopback();
  ASSERT_TRUE(server);
  HttpClientRequest req = mcpRequest(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                              R"("params":{"name":"read_file","arguments":{"fake":"big","bytes":)" +
                                                  std::to_string(kBytes) + "}}}");
  // The body is larger than the text, because each quote in it is escaped as two bytes. The 64 MiB
  // limit leaves ample room for that.
  req.maxBodyBytes = 64 << 20;
  Result<HttpClientResponse> res = httpRequest(Context::background().withTimeout(std::chrono::seconds(60)), req);
  // Shutting down ahead of the assertions means that a failed one, which returns at once, does not
  // skip it.
  server->shutdown(Context::background().withTimeout(std::chrono::seconds(3))).discard();
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("X-Content-Type-Options"), "nosniff");
  // What the fake writes: é中😀"a repeated, then padding, in one text item.
  const std::string unit = "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"a";
  std::string text;
  while (text.size() + unit.size() <= kBytes) text += unit;
  text.append(kBytes - text.size(), 'x');
  json::object item;
  item["type"] = "text";
  item["text"] = text;
  json::object result;
  result["content"] = json::array{json::value(std::move(item))};
  const std::string want = R"({"jsonrpc":"2.0","id":1,"result":)" + compactJson(result) + "}\n";
  // The size is checked first, and the contents are compared inside EXPECT_TRUE, so a mismatch
  // does not print two bodies of more than 20 MB.
  ASSERT_EQ(res->body.size(), want.size());
  EXPECT_TRUE(res->body == want);
}

TEST_F(McpEndpoint, ClientThatHangsUpEndsItsToolCall) {
  if (testing::runningUnderWine()) {
    GTEST_SKIP() << "the client here is WinHTTP, and wine does not abort a blocked WinHTTP call (nor close its "
                    "connection) when the caller closes the request handle, so the server never sees the hang-up";
  }
  // The engine would answer after 3 s; the client gives up after 200 ms.
  // The call ends with the connection (the log shows it), not with the
  // engine's late answer, and the engine serves the next call.
  std::unique_ptr<HttpServer> server = serveOverLoopback();
  ASSERT_TRUE(server);
  HttpClientRequest req = mcpRequest(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                              R"("params":{"name":"read_file","arguments":{"fake":"sleep","ms":3000}}})");
  // Taken before the request, so the time measured below includes the client's 200 ms of waiting.
  const Clock::time_point start = Clock::now();
  Result<HttpClientResponse> gaveUp =
      httpRequest(Context::background().withTimeout(std::chrono::milliseconds(200)), req);
  EXPECT_FALSE(gaveUp.ok());

  std::vector<std::pair<std::string, std::string>> entries;
  // Polls for up to 5 s, longer than the engine's 3 s sleep. A call that ended only with the late
  // answer would therefore still be seen, and then fail the 2000 ms check instead of looking like
  // a missing entry.
  while (entries.empty() && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    entries = log_.entries();
  }
  const auto ended = Clock::now() - start;
  ASSERT_EQ(entries.size(), 1u);
  // Only the form in whole milliseconds is accepted, which formatElapsed uses below one second, so
  // this also limits the logged duration of the call.
  EXPECT_TRUE(std::regex_match(entries[0].second, std::regex("read_file · [0-9]+ms"))) << entries[0].second;
  EXPECT_LT(ended, std::chrono::milliseconds(2000));

  // The same engine must still answer while the abandoned call may be sleeping in it.
  req.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file"}})";
  Result<HttpClientResponse> next = httpRequest(Context::background().withTimeout(std::chrono::seconds(20)), req);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find(R"("result")"), std::string::npos) << next->body;
  server->shutdown(Context::background().withTimeout(std::chrono::seconds(3))).discard();
}

TEST_F(McpEndpoint, ToolCallsAreLogged) {
  HttpResponse res = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file"}})");
  ASSERT_EQ(res.status, 200);
  std::vector<std::pair<std::string, std::string>> entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "tool");
  // A fast call can round to zero milliseconds, which is written "0s" and not "0ms", so the
  // pattern allows both forms.
  EXPECT_TRUE(std::regex_match(entries[0].second, std::regex("read_file · ([0-9]+ms|0s|[0-9]+(\\.[0-9]+)?s)")))
      << entries[0].second;
}

TEST(ElapsedText, WholeMillisecondsAsTheLogShowsThem) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  // Below a second the unit is ms, except that zero is "0s". From a second on, trailing zeros of
  // the fraction are dropped: 1500 gives 1.5s. Once a larger unit appears the smaller ones are
  // written even when zero, so 3600000 gives 1h0m0s and 60500 gives 1m0.5s.
  const Case cases[] = {{0, "0s"},        {15, "15ms"},     {999, "999ms"},    {1000, "1s"},
                        {1234, "1.234s"}, {1500, "1.5s"},   {55000, "55s"},    {61000, "1m1s"},
                        {60500, "1m0.5s"}, {3600000, "1h0m0s"}};
  for (const Case& c : cases) EXPECT_EQ(formatElapsed(std::chrono::milliseconds(c.ms)), c.want) << c.ms;
}

TEST_F(McpEndpoint, GuardChecksHostAndOriginBeforeRouting) {
  struct Case {
    const char* name;
    const char* host;
    const char* origin;
    const char* path;
    int status;
    const char* body;  // start of the body
  };
  // None of these requests carries a bearer, so the 403 for a foreign origin on /mcp, where 401
  // would otherwise follow, shows that the guard runs before authentication. The path "/mcp/"
  // gives 404 because paths match exactly.
  const Case cases[] = {
      {"other host", "evil.example", "", "/health", 403, "Invalid host"},
      {"host of the public base", "abc-def.trycloudflare.com", "", "/health", 200, R"({"service":"Korvo Commander")"},
      {"ChatGPT origin", kMcpAddr, "https://chatgpt.com", "/health", 200, "{"},
      {"listener origin", kMcpAddr, "http://127.0.0.1:17322", "/health", 200, "{"},
      {"public base origin", kMcpAddr, "https://abc-def.trycloudflare.com", "/health", 200, "{"},
      {"other origin", kMcpAddr, "https://evil.example", "/health", 403, "Invalid origin"},
      {"other origin on /mcp", kMcpAddr, "https://evil.example", "/mcp", 403, "Invalid origin"},
      {"unknown path", kMcpAddr, "", "/mcp/", 404, "404 page not found"},
      {"OAuth route", kMcpAddr, "", "/token", 200, "token route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "GET";
    req.target = req.path = c.path;
    req.host = c.host;
    if (*c.origin != '\0') req.headers.set("Origin", c.origin);
    HttpResponse res;
    handler_(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << res.body;
    // The three headers are expected on every row, so refusals and unknown paths must carry them
    // too.
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");

    // The I/O thread's handler gives /health the same answer and leaves
    // every other path, untouched, to the workers.
    HttpResponse quick;
    const bool taken = quick_(req, quick);
    // Taken means answered, not accepted: the /health rows that the guard refuses are also handled
    // here, with the same 403.
    EXPECT_EQ(taken, std::string_view(c.path) == "/health");
    if (taken) {
      EXPECT_EQ(quick.status, res.status);
      EXPECT_EQ(quick.headers, res.headers);
      EXPECT_EQ(quick.body, res.body);
    } else {
      // This is the state of a fresh HttpResponse. A handler that returned false after writing to
      // it would spoil the answer the workers give later.
      EXPECT_EQ(quick.status, 200);
      EXPECT_TRUE(quick.headers.fields().empty());
      EXPECT_EQ(quick.body, "");
    }
  }
}

// The I/O thread's handler answers /mcp exactly as the workers do when the
// bearer checks without waiting, and leaves the request untouched to them
// otherwise.
TEST_F(McpEndpoint, QuickHandlerAnswersMcpAsTheWorkersDoOrLeavesItUntouched) {
  // File changes on and processes off, so one table can hold both a call that reaches the engine
  // and one that is refused.
  app_.set({true, false}, *engine_);
  const std::string echo = R"({"jsonrpc":"2.0","id":"c-1","method":"tools/call",)"
                           R"("params":{"name":"read_file","arguments":{"path":"/tmp/x"}}})";
  struct Case {
    const char* name;
    HttpRequest req;
    bool wouldWait = false;
    // Most rows keep this default. Where kPipeTryWrite is false, the quick handler is expected to
    // take no row at all.
    bool quick = kPipeTryWrite;  // answered on the I/O thread
  };
  // The two padded messages sit on either side of the size limit. Their fixed text is 49 bytes, so
  // padding of kQuickMcpMessageBytes - 49 gives exactly the limit, which is still quick, and one
  // more byte goes to the workers.
  std::vector<Case> cases = {
      {"ping", mcpRequest("POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})")},
      {"initialize", mcpRequest("POST", R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})")},
      {"tools/list", mcpRequest("POST", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")},
      {"disabled tool", mcpRequest("POST", R"({"jsonrpc":"2.0","id":4,"method":"tools/call",)"
                                           R"("params":{"name":"start_process"}})")},
      {"tool call", mcpRequest("POST", echo)},
      {"notification", mcpRequest("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})")},
      {"bad JSON", mcpRequest("POST", "{")},
      {"GET", mcpRequest("GET", "")},
      {"form body", mcpRequest("POST", "a=b", "application/x-www-form-urlencoded")},
      {"largest quick message",
       mcpRequest("POST", R"({"jsonrpc":"2.0","id":5,"method":"ping","pad":")" +
                              std::string(kQuickMcpMessageBytes - 49, 'p') + "\"}")},
      {"larger message", mcpRequest("POST", R"({"jsonrpc":"2.0","id":6,"method":"ping","pad":")" +
                                                std::string(kQuickMcpMessageBytes - 48, 'p') + "\"}"),
       false, false},
      {"no bearer", mcpRequest("POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "application/json", false),
       false, false},
      {"bearer check would wait", mcpRequest("POST", R"({"jsonrpc":"2.0","id":8,"method":"ping"})"), true, false},
  };
  {
    // Built apart from the table because the Origin header has to be added to the finished
    // request.
    Case foreign{"foreign origin", mcpRequest("POST", R"({"jsonrpc":"2.0","id":9,"method":"ping"})")};
    foreign.req.headers.set("Origin", "https://evil.example");
    cases.push_back(std::move(foreign));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth_.wouldWait = c.wouldWait;
    // The workers' answer serves as the reference, so the table needs no expected bodies.
    std::optional<HttpResponse> worker = runHandler(handler_, c.req);
    ASSERT_TRUE(worker.has_value());

    // A deferred quick answer comes through its route, as from the server.
    std::promise<std::optional<HttpResponse>> deferred;
    HttpResponse quick;
    // A tool call may be answered after quick_ has returned, possibly from another thread. The
    // promise carries that late reply back to this thread.
    quick.setReplyRoute([&deferred] {
      return [&deferred](std::optional<HttpResponse> r) { deferred.set_value(std::move(r)); };
    });
    const bool taken = quick_(c.req, quick);
    EXPECT_EQ(taken, c.quick);
    if (!taken) {
      // Nothing may be pending either: a reply that arrived after the request was handed over
      // would answer it twice.
      EXPECT_FALSE(quick.deferred());
      EXPECT_EQ(quick.status, 200);
      EXPECT_TRUE(quick.headers.fields().empty());
      EXPECT_EQ(quick.body, "");
      continue;
    }
    std::optional<HttpResponse> answer;
    if (quick.deferred()) {
      std::future<std::optional<HttpResponse>> f = deferred.get_future();
      // Waiting with a limit turns a reply that never comes into a failure and not into a hanging
      // test.
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      answer = f.get();
      ASSERT_TRUE(answer.has_value());
    } else {
      // An answer given at once is already in quick, and the promise stays unused.
      answer = std::move(quick);
    }
    EXPECT_EQ(answer->status, worker->status);
    EXPECT_EQ(answer->headers, worker->headers);
    EXPECT_EQ(answer->body, worker->body);
  }
  auth_.wouldWait = false;
}

// The request has a valid bearer, so the 404 comes from the endpoint being absent and not from a
// refusal.
TEST_F(McpEndpoint, NoAuthenticatorMeansNoEndpoint) {
  handler_ = publicHandler(deps(nullptr));
  HttpResponse res = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// A local MCP client configured with http://localhost:<port>/mcp names the
// listener "localhost"; no outside name can, so the guard admits it for the
// listener's own port only.
TEST_F(McpEndpoint, LocalhostWithTheListenersPortPassesOverLoopbackHttp) {
  std::unique_ptr<HttpServer> server = serveOverLoopback();
  ASSERT_TRUE(server);
  // The address ends in ":port", and the system picked the port, so it has to be read back.
  const std::string port = server->address().substr(server->address().rfind(':') + 1);
  // Any port that differs will do. The one below is used, such as 39999 for 40000, and 2 when the
  // port is 1, so that 0 never occurs.
  const std::string otherPort = std::to_string(std::stoi(port) == 1 ? 2 : std::stoi(port) - 1);
  struct Case {
    std::string name, host, origin;
    int status;
    std::string body;  // start of the body
  };
  // Host and origin are judged separately, and localhost mixes with the numeric address. An origin
  // must also match by scheme and port: https, another port or no port is refused, even when the
  // host itself is accepted.
  const Case cases[] = {
      {"localhost host", "localhost:" + port, "", 200, R"({"service":"Korvo Commander")"},
      {"localhost host and origin", "localhost:" + port, "http://localhost:" + port, 200, "{"},
      {"localhost origin, address host", "127.0.0.1:" + port, "http://localhost:" + port, 200, "{"},
      {"localhost, other port", "localhost:" + otherPort, "", 403, "Invalid host"},
      {"localhost without port", "localhost", "", 403, "Invalid host"},
      {"https localhost origin", "localhost:" + port, "https://localhost:" + port, 403, "Invalid origin"},
      {"localhost origin, other port", "localhost:" + port, "http://localhost:" + otherPort, 403, "Invalid origin"},
      {"localhost origin without port", "localhost:" + port, "http://localhost", 403, "Invalid origin"},
      {"foreign host", "evil.example:" + port, "", 403, "Invalid host"},
      {"foreign origin", "localhost:" + port, "http://evil.example:" + port, 403, "Invalid origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientRequest req;
    req.method = "GET";
    req.url = "http://" + server->address() + "/health";
    // The connection goes to the address in the URL; only the name the server is told changes.
    req.headers.set("Host", c.host);
    if (!c.origin.empty()) req.headers.set("Origin", c.origin);
    Result<HttpClientResponse> res = httpRequest(Context::background().withTimeout(std::chrono::seconds(10)), req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.rfind(c.body, 0), 0u) << res->body;
  }
  // An MCP request addressed to localhost reaches the endpoint.
  HttpClientRequest mcp = mcpRequest(*server, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  mcp.headers.set("Host", "localhost:" + port);
  mcp.headers.set("Origin", "http://localhost:" + port);
  Result<HttpClientResponse> pong = httpRequest(Context::background().withTimeout(std::chrono::seconds(10)), mcp);
  server->shutdown(Context::background().withTimeout(std::chrono::seconds(3))).discard();
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->status, 200) << pong->body;
  EXPECT_NE(pong->body.find(R"("id":7)"), std::string::npos) << pong->body;
}

}  // namespace
}  // namespace korvo
