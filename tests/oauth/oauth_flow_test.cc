// The whole road of a ChatGPT connection over real loopback HTTP: the 401
// challenge, discovery, registration, the waiting page, approval in the
// control panel, polling, the code exchange, MCP requests, refresh, reuse
// detection and revocation; then the races that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/http.h"
#include "core/public_listener.h"
#include "oauth_harness.h"
#include "oauth_loopback.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using korvo::testing::filesUnder;
using korvo::testing::Harness;
using korvo::testing::kBase;
using korvo::testing::kHost;
using korvo::testing::kRedirect;
using korvo::testing::member;
using korvo::testing::oauthErrorOf;
using korvo::testing::parseObject;
using korvo::testing::redirectParams;

using Headers = std::vector<std::pair<std::string, std::string>>;

using korvo::testing::LoopbackHost;
using korvo::testing::capture;

// The steps run in order on one server, and each feeds the next: values captured from one response
// become the path, header or form field of a later request. ASSERT guards the values later steps
// depend on, while EXPECT lets the run go on to the remaining checks.
TEST(OAuthFlow, ChatgptConnectsUsesRefreshesAndIsRevoked) {
  Harness h;
  // Comes before the first request, because the end of the test reads oauth-state.enc back from
  // this directory and looks for this client's secret digest in it.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  LoopbackHost host(h);
  std::vector<std::string> secrets;  // everything that must never be logged or stored in clear

  // 1. The first MCP request meets the challenge, which points at discovery.
  HttpClientResponse first = host.send("POST", "/mcp", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(first.status, 401);
  const std::string metadataUrl =
      capture(first.headers.get("WWW-Authenticate"), "resource_metadata=\"([^\"]+)\"");
  // Also protects the next request, which drops the length of kBase from this URL to get a path
  // for the loopback host. That cut is only right when the URL starts with kBase.
  ASSERT_EQ(metadataUrl, std::string(kBase) + "/.well-known/oauth-protected-resource/mcp");

  // 2. Discovery.
  const json::object resource = parseObject(host.send("GET", metadataUrl.substr(std::string(kBase).size())).body);
  ASSERT_EQ(member(resource, "resource"), std::string(kBase) + "/mcp");
  const std::string issuer = std::string(resource.at("authorization_servers").as_array()[0].as_string());
  const json::object meta = parseObject(host.send("GET", "/.well-known/oauth-authorization-server").body);
  ASSERT_EQ(member(meta, "issuer"), issuer);
  auto pathOf = [&](const char* name) { return member(meta, name).substr(issuer.size()); };

  // 3. Registration.
  HttpClientResponse reg = host.send("POST", pathOf("registration_endpoint"), {{"Content-Type", "application/json"}},
                                     "{\"client_name\":\"ChatGPT\",\"redirect_uris\":[\"" + std::string(kRedirect) +
                                         "\"],\"token_endpoint_auth_method\":\"client_secret_post\"}");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const json::object client = parseObject(reg.body);
  const std::string clientId = member(client, "client_id");
  const std::string clientSecret = member(client, "client_secret");
  secrets.push_back(clientSecret);

  // 4. The browser opens /authorize and gets the waiting page.
  const std::string verifier = Harness::newVerifier();
  // Only the challenge derived from the verifier travels here. The verifier itself is first sent
  // with the code exchange in step 6, which is what ties the two requests to the same client.
  const std::string authorize =
      pathOf("authorization_endpoint") + "?" +
      encodeQuery({{"response_type", "code"}, {"client_id", clientId}, {"redirect_uri", kRedirect},
                   {"code_challenge", pkceChallengeOf(verifier)}, {"code_challenge_method", "S256"},
                   {"state", "opaque-state"}, {"scope", "desktop offline_access"},
                   {"resource", std::string(kBase) + "/mcp"}});
  HttpClientResponse page = host.send("GET", authorize);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string flowId = capture(page.body, "var flowId = \"([^\"]+)\";");
  const std::string ticket = capture(page.body, "var ticket = \"([^\"]+)\";");
  // Matches exactly nine characters from capital letters, digits 2 to 7 and the hyphen, so a text
  // such as "ABCD-2345" fits.
  const std::string pair = capture(page.body, "class=\"code\"[^>]*>([A-Z2-7-]{9})<");
  secrets.push_back(ticket);

  // 5. The page polls; the person compares the code and approves.
  const Headers pollHeaders = {{"X-OAuth-Ticket", ticket}, {"Origin", kBase}};
  EXPECT_EQ(member(parseObject(host.send("GET", "/oauth/poll?id=" + flowId, pollHeaders).body), "status"), "pending");
  std::vector<OAuthPending> pending = h.server().Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The waiting page and the control panel must show the same code, since comparing the two is how
  // a person knows which browser is being approved.
  EXPECT_EQ(pending[0].code, pair);
  EXPECT_EQ(pending[0].clientName, "ChatGPT");
  // The decision is keyed by the id of the pending entry, not by the code that was compared.
  ASSERT_TRUE(h.server().Decide(pending[0].id, true).ok());
  const json::object approved = parseObject(host.send("GET", "/oauth/poll?id=" + flowId, pollHeaders).body);
  ASSERT_EQ(member(approved, "status"), "approved");
  // The redirect comes back as a field of the poll's JSON rather than as an HTTP redirect, so its
  // query parameters are parsed out here.
  const FormValues back = redirectParams(member(approved, "redirect"));
  EXPECT_EQ(back.get("iss"), issuer);
  EXPECT_EQ(back.get("state"), "opaque-state");
  const std::string code = back.get("code");
  secrets.push_back(code);

  // 6. Code exchange with PKCE.
  HttpClientResponse exchanged =
      host.form(pathOf("token_endpoint"), {{"grant_type", "authorization_code"}, {"code", code},
                                          {"redirect_uri", kRedirect}, {"code_verifier", verifier},
                                          {"client_id", clientId}, {"client_secret", clientSecret}});
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(exchanged.headers.get("Cache-Control"), "no-store");
  const json::object tokens = parseObject(exchanged.body);
  const std::string access = member(tokens, "access_token");
  const std::string refresh1 = member(tokens, "refresh_token");
  secrets.insert(secrets.end(), {access, refresh1});

  // 7. MCP with the access token.
  HttpClientResponse mcp = host.send("POST", "/mcp", {{"Authorization", "Bearer " + access}}, "{}");
  EXPECT_EQ(mcp.status, 200);
  EXPECT_EQ(h.server().AuthorizedClients(), 1);

  // 8. Refresh rotates; presenting the old refresh token again revokes all.
  auto refresh = [&](const std::string& token) {
    // Called twice with the same refresh1: the first call rotates it, the second, after the clock
    // has moved, is the replay.
    return host.form(pathOf("token_endpoint"), {{"grant_type", "refresh_token"}, {"refresh_token", token},
                                                {"client_id", clientId}, {"client_secret", clientSecret}});
  };
  HttpClientResponse rotated = refresh(refresh1);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const json::object tokens2 = parseObject(rotated.body);
  secrets.insert(secrets.end(), {member(tokens2, "access_token"), member(tokens2, "refresh_token")});
  EXPECT_EQ(host.send("POST", "/mcp", {{"Authorization", "Bearer " + member(tokens2, "access_token")}}).status, 200);
  h.clock.advance(61s);  // later than a retry would come
  HttpClientResponse reused = refresh(refresh1);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(member(parseObject(reused.body), "error_description"), "Refresh token reuse detected; reconnect this app.");
  // Reuse brings down the whole grant, not just the replayed token: the access tokens from before
  // and after the rotation are both refused, and the count of authorized clients falls to 0.
  EXPECT_EQ(host.send("POST", "/mcp", {{"Authorization", "Bearer " + member(tokens2, "access_token")}}).status, 401);
  EXPECT_EQ(host.send("POST", "/mcp", {{"Authorization", "Bearer " + access}}).status, 401);
  EXPECT_EQ(h.server().AuthorizedClients(), 0);

  // 9. The standalone bearer, then revocation from the control panel.
  const std::string bearer = h.server().BearerToken();
  secrets.push_back(bearer);
  EXPECT_EQ(host.send("POST", "/mcp", {{"Authorization", "Bearer " + bearer}}).status, 200);
  ASSERT_TRUE(h.server().RevokeAll().ok());
  EXPECT_EQ(host.send("POST", "/mcp", {{"Authorization", "Bearer " + bearer}}).status, 401);
  // Read again after RevokeAll, because the earlier bearer no longer works and the current one has
  // to stay out of the log and files as well.
  secrets.push_back(h.server().BearerToken());

  // Wrong host names never reach the routes.
  EXPECT_EQ(host.send("GET", "/.well-known/oauth-authorization-server", {{"Host", "evil.example"}}).status, 403);

  // Nothing secret in the activity log, in any file, or in the saved state.
  const std::string log = h.log.text();
  std::map<std::string, std::string> files = filesUnder(h.data.path());
  // Searching the encrypted file alone would prove little, so the state is decrypted and added to
  // the map as one more entry, which the loop below scans like the files.
  Result<SecretBytes> plain =
      unprotectLocalSecret(h.data.path(), files[h.data.file("oauth-state.enc")], h.primitive());
  ASSERT_TRUE(plain.ok());
  files["<decrypted snapshot>"] = std::string(plain->view());
  // Shows that the decrypted text really holds this client's record. Without it, an empty snapshot
  // would pass the search for secrets.
  ASSERT_NE(files["<decrypted snapshot>"].find(hexEncode(sha256(clientSecret))), std::string::npos)
      << "the snapshot holds the digest";
  for (const std::string& s : secrets) {
    // An empty string is found at position 0 of any text, so a value that was never captured would
    // otherwise be reported as a leak.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(log.find(s), std::string::npos) << "log holds a secret";
    for (const auto& [name, content] : files) EXPECT_EQ(content.find(s), std::string::npos) << name;
    EXPECT_EQ(h.server().PersistenceError().message().find(s), std::string::npos);
  }
}

TEST(OAuthFlow, ConcurrentReplaysOfAnOldUsedTokenRevokeTheGrant) {
  Harness h;
  LoopbackHost host(h);
  // One client serves all rounds, and each round's connect call gives it new tokens, so a
  // revocation in one round does not spoil the next. Registered with "none", it sends no client
  // secret.
  const korvo::testing::Registered c = h.registerClient("none");
  for (int round = 0; round < 5; ++round) {
    h.clock.advance(30s);  // refills every bucket between rounds
    const json::object tokens = h.connect(c);
    const std::string rt = member(tokens, "refresh_token");
    HttpClientResponse first =
        host.form("/token", {{"grant_type", "refresh_token"}, {"refresh_token", rt}, {"client_id", c.id}});
    // This refresh uses up rt, so each request in the race below presents a token that has already
    // been exchanged.
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string winner = member(parseObject(first.body), "access_token");
    h.clock.advance(61s);  // past the retry window: presenting rt again is a replay
    constexpr int kRacers = 6;
    std::promise<void> go;
    // A starting gate: the racers block on the shared future until set_value releases them
    // together, which makes their requests overlap more than starting them one by one would.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<HttpClientResponse>> racers;
    for (int i = 0; i < kRacers; ++i) {
      // std::launch::async is needed, since a deferred task would only run inside get(), one after
      // another, with no race. Each task copies the shared future and borrows the rest by
      // reference, which holds because all results are collected before the round ends.
      racers.push_back(std::async(std::launch::async, [&, start] {
        start.wait();
        return host.form("/token", {{"grant_type", "refresh_token"}, {"refresh_token", rt}, {"client_id", c.id}});
      }));
    }
    go.set_value();
    int ok = 0, reuse = 0;
    for (auto& f : racers) {
      HttpClientResponse r = f.get();
      if (r.status == 200) {
        ++ok;
      } else if (member(parseObject(r.body), "error_description") ==
                 "Refresh token reuse detected; reconnect this app.") {
        ++reuse;
      } else {
        // A racer that arrives after another has already revoked the grant may find the token
        // simply unknown, so this answer is accepted too.
        EXPECT_EQ(member(parseObject(r.body), "error_description"), "Refresh token is invalid or expired.");
      }
    }
    EXPECT_EQ(ok, 0) << "round " << round;
    // At least one, not all six: the first detection revokes the grant, and how many others still
    // see the reuse message depends on timing.
    EXPECT_GE(reuse, 1) << "round " << round;
    EXPECT_FALSE(h.bearerWorks(winner)) << "the grant is revoked, the winner's tokens too";
    EXPECT_FALSE(h.bearerWorks(member(tokens, "access_token")));
  }
}

TEST(OAuthFlow, RateLimiterHoldsUnderParallelRequests) {
  Harness h;
  LoopbackHost host(h);
  // The clock stands still: exactly the burst passes, whatever the timing.
  constexpr int kPolls = 45;
  std::vector<std::future<int>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::async(std::launch::async, [&] { return host.send("GET", "/oauth/poll?id=x").status; }));
  }
  int limited = 0;
  for (auto& p : polls) {
    const int status = p.get();
    if (status == 429) {
      ++limited;
    } else {
      EXPECT_EQ(status, 400);  // no ticket: past the limiter, refused by validation
    }
  }
  // With a burst of 30 and no refill, 45 polls leave 15 refused. A count that slipped between
  // threads would let more through and lower this number.
  EXPECT_EQ(limited, kPolls - 30);

  constexpr int kRegistrations = 14;
  std::vector<std::future<int>> regs;
  for (int i = 0; i < kRegistrations; ++i) {
    regs.push_back(std::async(std::launch::async, [&] {
      return host
          .send("POST", "/register", {{"Content-Type", "application/json"}},
                "{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}")
          .status;
    }));
  }
  int created = 0;
  for (auto& r : regs) created += r.get() == 201 ? 1 : 0;
  // Of 14 registrations 8 pass. The polls have just spent their burst and the clock has not moved,
  // so registrations must draw on an allowance of their own.
  EXPECT_EQ(created, 8);
}

// Calls the handler directly with request structs, with no socket involved, to check that the
// mounted routes and the bearer check work inside the public handler.
TEST(OAuthFlow, MountPlugsIntoThePublicListener) {
  Harness h;
  PublicHandlerDeps deps;
  deps.mcpAddr = "127.0.0.1:9";
  deps.baseURL = [&h] { return h.base(); };
  deps.chatgptOrigin = korvo::testing::kChatgpt;
  deps.version = "0.2.1";
  OAuthBearerCheck bearerCheck(&h.server());
  // Only a pointer is stored, so bearerCheck must outlive the handler. Being declared before it,
  // it is destroyed after it.
  deps.mcp.authenticator = &bearerCheck;
  // Has to run before deps is moved into publicHandler, as the routes are added to deps itself.
  h.server().Mount(deps.routes);
  HttpHandler handler = publicHandler(std::move(deps));

  HttpRequest discovery;
  discovery.method = "GET";
  discovery.path = "/.well-known/oauth-protected-resource/mcp";
  discovery.host = kHost;
  HttpResponse res;
  handler(discovery, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(member(parseObject(res.body), "resource"), std::string(kBase) + "/mcp");

  HttpRequest mcp;
  mcp.method = "POST";
  mcp.path = "/mcp";
  mcp.host = kHost;
  mcp.body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  HttpResponse challenged;
  handler(mcp, challenged);
  EXPECT_EQ(challenged.status, 401);
  EXPECT_NE(challenged.headers.get("WWW-Authenticate").find("resource_metadata="), std::string::npos);

  // The endpoint's check answers without waiting too, as the server does.
  EXPECT_EQ(bearerCheck.TryAuthenticate(Harness::bearerRequest("Bearer " + h.server().BearerToken())),
            std::optional<bool>(true));
  // Compared with an optional holding false, so a definite refusal is required; an empty optional,
  // meaning no answer yet, would fail the test.
  EXPECT_EQ(bearerCheck.TryAuthenticate(Harness::bearerRequest("Bearer kc_key_wrong")), std::optional<bool>(false));
}

}  // namespace
}  // namespace korvo
