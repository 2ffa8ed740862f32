// Connections as they arrive through the tunnel: every request comes from the
// connector on loopback and names its caller in Cf-Connecting-Ip. Rate
// limits per caller, retried refreshes, clients that ask for no scope, full
// tables, paused persistence, and the 401 challenge, all over real loopback
// HTTP.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/http.h"
#include "oauth/oauth_http.h"
#include "oauth_harness.h"
#include "oauth_loopback.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using korvo::testing::capture;
using korvo::testing::Harness;
using korvo::testing::Headers;
using korvo::testing::kBase;
using korvo::testing::kRedirect;
using korvo::testing::LoopbackHost;
using korvo::testing::member;
using korvo::testing::parseObject;
using korvo::testing::redirectParams;
using korvo::testing::Registered;

// Both addresses come from ranges reserved for documentation, so they belong to no real host. They
// travel in the Cf-Connecting-Ip header, while the TCP peer stays on loopback.
constexpr char kFlooder[] = "203.0.113.66";
constexpr char kChatgptEdge[] = "198.51.100.20";

// Works on its own copy of extra and appends the caller's address last. The request must end up
// with exactly one Cf-Connecting-Ip header: with two, the server falls back to the loopback peer
// and callers would share one budget.
Headers fromEdge(const std::string& ip, Headers extra = {}) {
  extra.emplace_back("Cf-Connecting-Ip", ip);
  return extra;
}

std::string errorDescription(const HttpClientResponse& r) { return member(parseObject(r.body), "error_description"); }

// A client of the tunnelled host, speaking from one edge address.
class EdgeClient {
 public:
  // Keeps references to the harness and the host, so both must outlive the client. It has no
  // changing state of its own, which lets several threads call refresh() on one object.
  EdgeClient(Harness& h, LoopbackHost& host, std::string ip) : h_(h), host_(host), ip_(std::move(ip)) {}

  // Sends the body as given and checks nothing, so a test can count refusals with it.
  // registerClient() builds on it and expects success.
  HttpClientResponse registerRaw(const std::string& json) {
    return host_.send("POST", "/register", fromEdge(ip_, {{"Content-Type", "application/json"}}), json);
  }

  // Uses EXPECT because ASSERT can only leave a function that returns void. For method "none" the
  // reply has no client_secret, so the secret comes back empty, and token() takes an empty secret
  // as the sign of a public client.
  Registered registerClient(const std::string& method = "none", bool refresh = true) {
    const std::string grants = refresh ? R"(["authorization_code","refresh_token"])" : R"(["authorization_code"])";
    HttpClientResponse r = registerRaw(R"({"client_name":"ChatGPT","redirect_uris":[")" + std::string(kRedirect) +
                                       R"("],"token_endpoint_auth_method":")" + method + R"(","grant_types":)" +
                                       grants + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    const json::object o = parseObject(r.body);
    return Registered{member(o, "client_id"), member(o, "client_secret")};
  }

  // GET /authorize; scope nullptr leaves the parameter out.
  HttpClientResponse authorize(const Registered& c, const std::string& challenge, const char* scope) {
    std::vector<std::pair<std::string, std::string>> p = {{"client_id", c.id},
                                                          {"redirect_uri", kRedirect},
                                                          {"response_type", "code"},
                                                          {"code_challenge", challenge},
                                                          {"code_challenge_method", "S256"},
                                                          {"state", "st"}};
    // A null pointer and an empty string make different requests: null sends no scope parameter,
    // "" sends "scope=" with nothing after it. The scope test needs both.
    if (scope != nullptr) p.emplace_back("scope", scope);
    return host_.send("GET", "/authorize?" + encodeQuery(p), fromEdge(ip_));
  }

  // What the waiting page holds, plus the PKCE verifier that the client keeps to itself until the
  // code exchange.
  struct Page {
    std::string flowId, ticket, scope, verifier;
  };
  // Draws a new verifier for each page and sends only its S256 challenge. The flow ID and the
  // ticket are then read out of the page's script, because poll() needs both and the server gives
  // them nowhere else in this exchange.
  Page openPage(const Registered& c, const char* scope) {
    Page p;
    p.verifier = Harness::newVerifier();
    HttpClientResponse r = authorize(c, pkceChallengeOf(p.verifier), scope);
    // Some refusals arrive as a redirect with the error in its query, so the failure message
    // prints Location as well as the body.
    EXPECT_EQ(r.status, 200) << r.headers.get("Location") << r.body;
    p.flowId = capture(r.body, "var flowId = \"([^\"]+)\";");
    p.ticket = capture(r.body, "var ticket = \"([^\"]+)\";");
    p.scope = capture(r.body, "Requested scope:</dt>\\s*<dd[^>]*>([^<]+)<");
    return p;
  }

  HttpClientResponse poll(const Page& p) {
    // The flow ID goes in the query and the ticket in a header. A poll with the right ID but
    // without its ticket is refused.
    return host_.send("GET", "/oauth/poll?id=" + queryEscape(p.flowId), fromEdge(ip_, {{"X-OAuth-Ticket", p.ticket}}));
  }

  HttpClientResponse token(const Registered& c, std::vector<std::pair<std::string, std::string>> form) {
    Headers headers = fromEdge(ip_);
    // Chooses the authentication from the secret alone: with one, HTTP Basic; without one,
    // client_id as a form field. A client registered for client_secret_post would therefore not
    // get through here.
    if (!c.secret.empty()) {
      headers.emplace_back("Authorization", "Basic " + base64Encode(c.id + ":" + c.secret, Base64::kStd));
    } else {
      form.emplace_back("client_id", c.id);
    }
    return host_.form("/token", form, headers);
  }

  HttpClientResponse refresh(const Registered& c, const std::string& rt) {
    return token(c, {{"grant_type", "refresh_token"}, {"refresh_token", rt}});
  }

  // The whole pairing: page, approval at the computer, poll, exchange.
  json::object connect(const Registered& c, const char* scope = "desktop offline_access") {
    const Page p = openPage(c, scope);
    // Approves by calling the server directly, as no HTTP route stands for the user's decision
    // here. It has to come before the poll, because an undecided flow also answers 200 but with
    // status "pending" and no redirect to take the code from.
    EXPECT_TRUE(h_.server().Decide(p.flowId, true).ok());
    HttpClientResponse polled = poll(p);
    EXPECT_EQ(polled.status, 200) << polled.body;
    const std::string code = redirectParams(member(parseObject(polled.body), "redirect")).get("code");
    // The redirect URI must repeat the one sent to /authorize, and the verifier must be the one
    // behind that page's challenge; otherwise the exchange fails with invalid_grant.
    HttpClientResponse r = token(c, {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", kRedirect},
                                     {"code_verifier", p.verifier}});
    EXPECT_EQ(r.status, 200) << r.body;
    return parseObject(r.body);
  }

  // The status of an MCP request with the access token.
  int mcp(const std::string& accessToken) {
    // The body is an empty JSON object because only the token check matters: 200 means the access
    // token is live, 401 that it was refused.
    return host_
        .send("POST", "/mcp",
              fromEdge(ip_, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + accessToken}}), "{}")
        .status;
  }

 private:
  Harness& h_;
  LoopbackHost& host_;
  std::string ip_;
};

// Valid for 1 to 254. The loops below stay at 100 or less, so the addresses ending in 200 and 250
// are still unused when a test needs a caller with an untouched budget.
std::string ipOf(int i) { return "192.0.2." + std::to_string(i); }

// Calls rateCaller() directly instead of going over HTTP, since a real loopback connection could
// not show a peer such as 198.51.100.7. When the header cannot be used, the result is the peer
// address without its port.
TEST(OAuthEdge, CallerIsTheEdgeAddressOnlyFromLoopback) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<const char*> header;
    const char* want;
  };
  const Case cases[] = {
      {"tunnel connector, IPv4 caller", "127.0.0.1:40000", {"203.0.113.5"}, "203.0.113.5"},
      {"tunnel connector on ::1", "[::1]:40000", {"203.0.113.5"}, "203.0.113.5"},
      {"other loopback address", "127.0.0.53:1", {" 203.0.113.5 "}, "203.0.113.5"},
      {"IPv6 caller counted by its /64", "127.0.0.1:1", {"2001:db8:1:2:aaaa::1"}, "2001:db8:1:2::/64"},
      {"IPv4-mapped caller", "127.0.0.1:1", {"::ffff:203.0.113.5"}, "203.0.113.5"},
      {"not from loopback: header ignored", "198.51.100.7:5", {"203.0.113.5"}, "198.51.100.7"},
      {"two headers: ignored", "127.0.0.1:1", {"203.0.113.5", "203.0.113.6"}, "127.0.0.1"},
      {"not an address: ignored", "127.0.0.1:1", {"evil.example"}, "127.0.0.1"},
      {"address with port: ignored", "127.0.0.1:1", {"203.0.113.5:80"}, "127.0.0.1"},
      {"shortened IPv4: ignored", "127.0.0.1:1", {"203.113"}, "127.0.0.1"},
      {"no header", "127.0.0.1:1", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.remoteAddr = c.peer;
    // Adds each value as a header line of its own, so the case with two values really produces two
    // headers. An empty list adds none.
    for (const char* v : c.header) req.headers.add("Cf-Connecting-Ip", v);
    EXPECT_EQ(rateCaller(req), c.want) << c.name;
  }
}

// The clock is never advanced here, so no bucket refills and the counts are exact: of 60
// registrations 8 pass and 52 get 429.
TEST(OAuthEdge, OneFloodingCallerLeavesOthersTheirBudget) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient flooder(h, host, kFlooder);
  EdgeClient other(h, host, kChatgptEdge);
  const std::string reg = R"({"redirect_uris":[")" + std::string(kRedirect) + R"("]})";

  // The flooder spends its own registration budget many times over; its
  // refused requests cost nobody else anything.
  int created = 0, limited = 0;
  for (int i = 0; i < 60; ++i) {
    const int status = flooder.registerRaw(reg).status;
    // Each comparison adds 0 or 1. Any third status would leave both counters short of the
    // expected 8 and 52.
    created += status == 201;
    limited += status == 429;
  }
  EXPECT_EQ(created, 8);
  EXPECT_EQ(limited, 52);
  EXPECT_EQ(other.registerRaw(reg).status, 201) << "another edge address still registers";

  // The same for junk at /token.
  int junkPassed = 0;
  for (int i = 0; i < 60; ++i) {
    // Counts whatever gets past the limiter, even though authentication then refuses it. The
    // budget for one caller at /token is 20, so the remaining 40 requests see 429.
    junkPassed += flooder.token(Registered{"kc_client_nobody", ""}, {{"grant_type", "refresh_token"}}).status != 429;
  }
  EXPECT_EQ(junkPassed, 20);
  // 401 rather than 429 shows that this caller's request reached client authentication.
  EXPECT_EQ(other.token(Registered{"kc_client_nobody", ""}, {{"grant_type", "refresh_token"}}).status, 401);
}

TEST(OAuthEdge, ConnectedClientsRefreshWhileJunkHasSpentEveryBudget) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered secretClient = chatgpt.registerClient("client_secret_basic");
  const Registered publicClient = chatgpt.registerClient("none");
  // Both clients have to be connected before the junk starts, because their code exchanges also go
  // through /token.
  std::string rtSecret = member(chatgpt.connect(secretClient), "refresh_token");
  std::string rtPublic = member(chatgpt.connect(publicClient), "refresh_token");

  // Anonymous junk from many edge addresses, including ChatGPT's own, until
  // the shared token budget is gone.
  int lastStatus = 0;
  // Spreads 200 requests over 100 addresses, two from each, far below the 20 that one caller may
  // send. When the last one gets 429, it is therefore the shared budget that ran out and not a
  // caller's own.
  for (int i = 0; i < 200; ++i) {
    EdgeClient junk(h, host, ipOf(i % 100 + 1));
    lastStatus = junk.token(Registered{"kc_client_nobody", ""}, {{"grant_type", "refresh_token"}, {"refresh_token", "x"}})
                     .status;
  }
  // Spends the budget of the genuine client's own address too. The guesses carry its real client
  // ID but a made-up token, so naming a known client is not enough to be served.
  for (int i = 0; i < 25; ++i) {
    chatgpt.token(Registered{publicClient.id, ""}, {{"grant_type", "refresh_token"}, {"refresh_token", "kc_rt_guess"}});
  }
  ASSERT_EQ(lastStatus, 429) << "the anonymous budget is spent";
  // This address has sent nothing before, so only the shared budget can be refusing it.
  EXPECT_EQ(EdgeClient(h, host, "192.0.2.200").token(Registered{"kc_client_nobody", ""}, {}).status, 429);

  // Refreshes that prove their client and grant are still served.
  for (int round = 0; round < 3; ++round) {
    HttpClientResponse a = chatgpt.refresh(secretClient, rtSecret);
    ASSERT_EQ(a.status, 200) << a.body;
    rtSecret = member(parseObject(a.body), "refresh_token");
    HttpClientResponse b = chatgpt.refresh(publicClient, rtPublic);
    ASSERT_EQ(b.status, 200) << b.body;
    rtPublic = member(parseObject(b.body), "refresh_token");
    EXPECT_EQ(chatgpt.mcp(member(parseObject(b.body), "access_token")), 200);
  }
}

// Walks one grant through both sides of the retry window: a repeat after 30 seconds is answered, a
// repeat after 61 seconds ends the grant.
TEST(OAuthEdge, RetriedRefreshWithinAMinuteKeepsTheGrant) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered c = chatgpt.registerClient("client_secret_basic");
  const std::string r1 = member(chatgpt.connect(c), "refresh_token");

  // The answer of the first refresh is lost; the client retries 30 s later.
  HttpClientResponse lost = chatgpt.refresh(c, r1);
  ASSERT_EQ(lost.status, 200) << lost.body;
  h.clock.advance(30s);
  HttpClientResponse retried = chatgpt.refresh(c, r1);
  ASSERT_EQ(retried.status, 200) << retried.body;
  const json::object kept = parseObject(retried.body);
  const json::object dropped = parseObject(lost.body);
  // The retry is not a replay of the stored answer. It issues a second pair, so for a while two
  // unused refresh tokens stand side by side in one grant.
  EXPECT_NE(member(kept, "refresh_token"), member(dropped, "refresh_token"));
  EXPECT_EQ(chatgpt.mcp(member(kept, "access_token")), 200);

  // Another client presenting it gets nothing and ends nothing.
  const Registered stranger = chatgpt.registerClient("none");
  // The token is bound to its client. The refusal must also leave the grant alone, which the next
  // refresh by the rightful client confirms.
  EXPECT_EQ(chatgpt.refresh(stranger, r1).status, 400);

  // Whichever reply the client kept goes on; using it retires its sibling.
  HttpClientResponse next = chatgpt.refresh(c, member(kept, "refresh_token"));
  ASSERT_EQ(next.status, 200) << next.body;
  HttpClientResponse sibling = chatgpt.refresh(c, member(dropped, "refresh_token"));
  EXPECT_EQ(sibling.status, 400);
  // The wording matters: a retired sibling counts as simply invalid, not as reuse, so presenting
  // it does not revoke the grant.
  EXPECT_EQ(errorDescription(sibling), "Refresh token is invalid or expired.");
  const json::object current = parseObject(next.body);
  EXPECT_EQ(chatgpt.mcp(member(current, "access_token")), 200) << "the grant lives on";

  // Outside the minute, presenting a used token again still ends the grant.
  HttpClientResponse fresh = chatgpt.refresh(c, member(current, "refresh_token"));
  ASSERT_EQ(fresh.status, 200);
  // One second past the window. Access tokens last 1800 seconds, so the 401 at the end comes from
  // the revocation and not from age.
  h.clock.advance(61s);
  HttpClientResponse replay = chatgpt.refresh(c, member(current, "refresh_token"));
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(errorDescription(replay), "Refresh token reuse detected; reconnect this app.");
  EXPECT_EQ(chatgpt.mcp(member(parseObject(fresh.body), "access_token")), 401);
}

TEST(OAuthEdge, ParallelRefreshesWithOneTokenAllSucceedAndTheFirstUsedWins) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered c = chatgpt.registerClient("none");
  const std::string rt = member(chatgpt.connect(c), "refresh_token");
  constexpr int kRacers = 6;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // Declared after the host and the client, so it is destroyed before them. If an ASSERT leaves
  // the test early, the futures from std::async wait for their threads while those objects still
  // exist.
  std::vector<std::future<HttpClientResponse>> racers;
  for (int i = 0; i < kRacers; ++i) {
    // std::launch::async forces a thread for each racer; a deferred call would run only at get()
    // and nothing would race. Each lambda takes its own copy of the shared_future, since one
    // shared_future object should not be used by several threads at once.
    racers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return chatgpt.refresh(c, rt);
    }));
  }
  // Releases all waiting racers together, so that their requests overlap as far as possible.
  go.set_value();
  std::vector<json::object> replies;
  for (auto& f : racers) {
    HttpClientResponse r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    replies.push_back(parseObject(r.body));
  }
  // A set drops duplicates, so six entries mean that six different refresh tokens were issued.
  std::set<std::string> distinct;
  for (const json::object& r : replies) distinct.insert(member(r, "refresh_token"));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kRacers));
  for (const json::object& r : replies) EXPECT_EQ(chatgpt.mcp(member(r, "access_token")), 200);

  // The client kept the fourth reply and uses it: the others retire.
  ASSERT_EQ(chatgpt.refresh(c, member(replies[3], "refresh_token")).status, 200);
  for (int i = 0; i < kRacers; ++i) {
    // The fourth token was used a moment ago, and repeating it within the minute would count as a
    // retry, not as a retired sibling.
    if (i == 3) continue;
    EXPECT_EQ(errorDescription(chatgpt.refresh(c, member(replies[i], "refresh_token"))),
              "Refresh token is invalid or expired.")
        << i;
  }
}

TEST(OAuthEdge, UsedRefreshTokensDoNotPileUp) {
  Harness h;
  // Persistence is on only so that the saved state can be read back and its refresh tokens
  // counted.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered c = chatgpt.registerClient("none");
  std::string rt = member(chatgpt.connect(c), "refresh_token");
  for (int i = 0; i < 30; ++i) {
    h.clock.advance(10s);  // refills the token bucket
    HttpClientResponse r = chatgpt.refresh(c, rt);
    ASSERT_EQ(r.status, 200) << r.body;
    rt = member(parseObject(r.body), "refresh_token");
  }
  std::map<std::string, std::string> files = korvo::testing::filesUnder(h.data.path());
  // The state file is sealed, so it has to be opened with the harness's primitive before the JSON
  // can be parsed.
  Result<SecretBytes> plain = unprotectLocalSecret(h.data.path(), files[h.data.file("oauth-state.enc")], h.primitive());
  ASSERT_TRUE(plain.ok());
  const json::object snapshot = parseObject(std::string(plain->view()));
  ASSERT_TRUE(snapshot.at("refresh").is_array());
  int used = 0, unused = 0;
  // The conditional picks one of the two counters itself, not a copy, and the increment applies to
  // the one picked.
  for (const json::value& r : snapshot.at("refresh").as_array()) (r.at("used").as_bool() ? used : unused)++;
  // Refreshes come ten seconds apart, so several earlier used tokens are still younger than a
  // minute, yet they are gone. Once a successor has been used, its predecessor no longer needs to
  // be kept for a retry.
  EXPECT_EQ(used, 1) << "only the latest used token is kept";
  EXPECT_EQ(unused, 1);
}

TEST(OAuthEdge, ClientThatAsksForNoScopeGetsOfflineAccess) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered refreshing = chatgpt.registerClient("none", true);
  const Registered codeOnly = chatgpt.registerClient("none", false);
  struct Case {
    const char* name;
    // A reference, so both registrations above must outlive the table.
    const Registered& client;
    const char* scope;  // nullptr: no parameter
    const char* want;
    bool refreshToken;
  };
  const Case cases[] = {
      {"absent, refresh client", refreshing, nullptr, "desktop offline_access", true},
      {"empty, refresh client", refreshing, "", "desktop offline_access", true},
      {"explicit desktop honoured", refreshing, "desktop", "desktop", false},
      {"absent, code-only client", codeOnly, nullptr, "desktop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.clock.advance(60s);
    const EdgeClient::Page page = chatgpt.openPage(c.client, c.scope);
    EXPECT_EQ(page.scope, c.want) << "the waiting page";
    const std::vector<OAuthPending> listed = h.server().Pending();
    // Exactly one entry also proves that the flow of the case before has left the list after being
    // decided and collected.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].scope, c.want) << "the pairing dialog";
    ASSERT_TRUE(h.server().Decide(page.flowId, true).ok());
    const std::string code = redirectParams(member(parseObject(chatgpt.poll(page).body), "redirect")).get("code");
    HttpClientResponse r = chatgpt.token(c.client, {{"grant_type", "authorization_code"},
                                                    {"code", code},
                                                    {"redirect_uri", kRedirect},
                                                    {"code_verifier", page.verifier}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object tokens = parseObject(r.body);
    EXPECT_EQ(member(tokens, "scope"), c.want);
    // A refresh token comes with the code exchange exactly when the granted scope includes
    // offline_access. The third case shows that a client able to refresh gets none if it asks for
    // "desktop" alone.
    EXPECT_EQ(!member(tokens, "refresh_token").empty(), c.refreshToken);
  }
}

TEST(OAuthEdge, ChallengeSaysWhenAPresentedTokenWasRefused) {
  Harness h;
  LoopbackHost host(h);
  // The error member is added only when a Bearer token was presented and refused. The scheme name
  // is matched without regard to case, while another scheme is answered as if no credentials had
  // come.
  const std::string challenge = "Bearer realm=\"Korvo Commander\", resource_metadata=\"" + std::string(kBase) +
                                "/.well-known/oauth-protected-resource/mcp\", scope=\"desktop\"";
  struct Case {
    const char* name;
    const char* authorization;  // nullptr: none
    std::string want;
  };
  const Case cases[] = {
      {"no credentials", nullptr, challenge},
      {"unknown token", "Bearer kc_at_unknown", challenge + ", error=\"invalid_token\""},
      {"scheme in small letters", "bearer kc_at_unknown", challenge + ", error=\"invalid_token\""},
      {"other scheme", "Basic eDp5", challenge},
  };
  for (const Case& c : cases) {
    Headers headers = fromEdge(kChatgptEdge, {{"Content-Type", "application/json"}});
    if (c.authorization != nullptr) headers.emplace_back("Authorization", c.authorization);
    HttpClientResponse r = host.send("POST", "/mcp", headers, "{}");
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.headers.get("WWW-Authenticate"), c.want) << c.name;
  }
}

TEST(OAuthEdge, FullClientTableEvictsTheLeastRecentlyUsedIdleClient) {
  Harness h;
  LoopbackHost host(h);
  // 128 clients from many edge addresses: the oldest has a live grant, the
  // second a pairing request waiting; the third is the oldest idle one.
  // 128 clients from many edge addresses. The two used least recently are
  // in use: one has a live grant, one a pairing request waiting.
  EdgeClient chatgpt(h, host, kChatgptEdge);
  std::vector<Registered> clients;
  std::string access;
  EdgeClient::Page waiting;
  for (int i = 0; i < static_cast<int>(kMaxClients); ++i) {
    if (i % 32 == 0) h.clock.advance(85s);  // refills the shared budget
    EdgeClient edge(h, host, ipOf(i / 8 + 1));
    clients.push_back(edge.registerClient("none"));
    h.clock.advance(1s);
    // Runs once, as soon as the first two clients exist, so every later client is more recently
    // used than they are. Without their grant and their waiting request they would be the first to
    // go.
    if (i == 1) {
      access = member(chatgpt.connect(clients[0], "desktop"), "access_token");
      waiting = chatgpt.openPage(clients[1], "desktop");
    }
  }
  // By now 382 seconds have passed since the first client connected, well inside the 1800 seconds
  // of its access token.
  h.clock.advance(1s);
  const Registered newest = EdgeClient(h, host, "192.0.2.250").registerClient("none");
  ASSERT_FALSE(newest.id.empty()) << "room was made";

  EXPECT_EQ(chatgpt.mcp(access), 200) << "the connected client stays";
  EXPECT_EQ(chatgpt.poll(waiting).status, 200) << "the waiting one stays";
  // An evicted client is unknown to /authorize and gets a plain 400. The fourth client still gets
  // its page, so only one entry was removed.
  EXPECT_EQ(chatgpt.authorize(clients[2], pkceChallengeOf(Harness::newVerifier()), "desktop").status, 400)
      << "the least recently used idle client went";
  EXPECT_EQ(chatgpt.authorize(clients[3], pkceChallengeOf(Harness::newVerifier()), "desktop").status, 200);
  EXPECT_EQ(chatgpt.authorize(newest, pkceChallengeOf(Harness::newVerifier()), "desktop").status, 200);
}

TEST(OAuthEdge, FullClientTableOfClientsInUseRefusesRegistration) {
  Harness h;
  LoopbackHost host(h);
  for (int i = 0; i < static_cast<int>(kMaxClients); ++i) {
    if (i % 32 == 0) h.clock.advance(100s);
    EdgeClient edge(h, host, ipOf(i / 8 + 1));
    const Registered c = edge.registerClient("none", false);
    // Gives each client a live grant, which leaves no idle entry to evict. The first grant is 400
    // seconds old at the last registration, so its access token has not expired.
    edge.connect(c, "desktop");
  }
  h.clock.advance(100s);
  HttpClientResponse r = EdgeClient(h, host, "192.0.2.250")
                             .registerRaw(R"({"redirect_uris":[")" + std::string(kRedirect) + R"("]})");
  EXPECT_EQ(r.status, 429);
  // The rate limiter answers 429 as well; only this description shows that the full table was the
  // reason.
  EXPECT_EQ(errorDescription(r),
            "Client registration capacity reached. Reuse a connection or reset the local OAuth state.");
}

TEST(OAuthEdge, OneClientCannotHoldEveryPairingSlot) {
  Harness h;
  LoopbackHost host(h);
  EdgeClient flooder(h, host, kFlooder);
  const Registered greedy = flooder.registerClient("none");
  std::vector<EdgeClient::Page> pages;
  for (int i = 0; i < static_cast<int>(kMaxPending) + 6; ++i) {
    if (i % 15 == 0) h.clock.advance(30s);  // refills the caller's budget
    // openPage() expects 200 each time, so a client over its limit is not refused. Its oldest
    // waiting request is dropped to make room for the new one.
    pages.push_back(flooder.openPage(greedy, "desktop"));
    h.clock.advance(1s);
  }
  std::vector<OAuthPending> listed = h.server().Pending();
  EXPECT_EQ(listed.size(), kMaxPendingPerClient);
  // The newest requests are the ones kept.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i % 25 == 0) h.clock.advance(10s);  // refills the caller's poll budget
    // Only the last kMaxPendingPerClient pages are still known; the ones before them answer 404.
    // Polling a waiting flow does not use it up, so the order of the polls does not matter.
    const int want = i + kMaxPendingPerClient >= pages.size() ? 200 : 404;
    EXPECT_EQ(flooder.poll(pages[i]).status, want) << i;
  }

  EdgeClient chatgpt(h, host, kChatgptEdge);
  const Registered genuine = chatgpt.registerClient("none");
  const EdgeClient::Page page = chatgpt.openPage(genuine, nullptr);
  listed = h.server().Pending();
  ASSERT_EQ(listed.size(), kMaxPendingPerClient + 1);
  // The newest request stands first in the list, ahead of those the other client still holds.
  EXPECT_EQ(listed[0].id, page.flowId) << "the genuine request reaches the dialog";
}

TEST(OAuthEdge, RecoveryFromAnInterruptedSaveKeepsClientsAndTheNoExpiryMode) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  Registered c;
  std::string oldAccess;
  {
    LoopbackHost host(h);
    EdgeClient chatgpt(h, host, kChatgptEdge);
    c = chatgpt.registerClient("none");
    oldAccess = member(chatgpt.connect(c), "access_token");
  }
  // The host died between writing the marker and removing it.
  {
    // The inner scope closes the stream, so the marker is fully on disk before the server restarts
    // and looks for it.
    std::ofstream marker(h.data.file("oauth-state.pending"), std::ios::binary);
    marker << "Korvo OAuth state update in progress\n";
  }
  h.restart();
  ASSERT_FALSE(h.server().SetPersistence(h.data.path(), kBase).ok());
  // The call reports an error because nothing can be saved during the pause, but the mode still
  // takes effect in memory, as the refresh after 31 days shows.
  EXPECT_FALSE(h.server().SetNoExpiry(true).ok()) << "paused: the error stands";
  LoopbackHost host(h);
  EdgeClient chatgpt(h, host, kChatgptEdge);
  EXPECT_EQ(chatgpt.mcp(oldAccess), 401);

  // The user resets the connections; the client's cached ID still works.
  ASSERT_TRUE(h.server().RevokeAll().ok());
  EXPECT_FALSE(std::filesystem::exists(h.data.file("oauth-state.pending")));
  EXPECT_EQ(chatgpt.mcp(oldAccess), 401) << "grants and tokens of the file are dropped";
  // Connects with the client ID registered before the interruption, so this only works if the
  // reset kept the client table.
  const json::object tokens = chatgpt.connect(c);
  ASSERT_FALSE(member(tokens, "refresh_token").empty());
  // The mode set during the pause applies: past 30 days the grant lives on.
  h.clock.advance(31 * 24h);
  HttpClientResponse r = chatgpt.refresh(c, member(tokens, "refresh_token"));
  EXPECT_EQ(r.status, 200) << r.body;

  // Saving the connection settings again also ends a pause and keeps clients.
  h.restart();
  {
    std::ofstream marker(h.data.file("oauth-state.pending"), std::ios::binary);
    marker << "Korvo OAuth state update in progress\n";
  }
  ASSERT_FALSE(h.server().SetPersistence(h.data.path(), kBase).ok());
  LoopbackHost again(h);
  EdgeClient chatgpt2(h, again, kChatgptEdge);
  // The same call with the same arguments failed just before. The first reports the interrupted
  // save, the repeat starts saving again.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  EXPECT_EQ(chatgpt2.authorize(c, pkceChallengeOf(Harness::newVerifier()), "desktop").status, 200);
}

}  // namespace
}  // namespace korvo
