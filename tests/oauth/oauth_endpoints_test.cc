// Every OAuth endpoint against malformed, oversized, duplicated and hostile
// input: the specified answer, and no change of the saved state.
#include <gtest/gtest.h>

#include "oauth_harness.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using korvo::testing::Authorization;
using korvo::testing::Harness;
using korvo::testing::kBase;
using korvo::testing::kChatgpt;
using korvo::testing::kRedirect;
using korvo::testing::kResource;
using korvo::testing::member;
using korvo::testing::oauthErrorOf;
using korvo::testing::parseObject;
using korvo::testing::redirectParams;
using korvo::testing::Registered;

using Headers = std::vector<std::pair<std::string, std::string>>;
using ErrorPair = std::pair<std::string, std::string>;

// A harness whose state is saved, so "changes nothing" can be read off the
// sealed file: every save re-seals with a new nonce.
class OAuthEndpoint : public ::testing::Test {
 protected:
  // Runs before each test, and a failed ASSERT here keeps the test body from running without saved
  // state.
  void SetUp() override { ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok()); }
  // Returns the sealed bytes as they are, for comparing before and after. Equal results mean that
  // nothing was saved in between. A file that does not exist reads as an empty string, because
  // operator[] on the map creates the entry.
  std::string saved() { return korvo::testing::filesUnder(h.data.path())[h.data.file("oauth-state.enc")]; }
  // Opens the sealed file and decodes it, for tests that need to know what was saved and not just
  // whether. If decoding fails, the check is recorded and an empty state is returned, so the
  // caller's own size checks fail too.
  OAuthSavedState decodedState() {
    Result<SecretBytes> plain = unprotectLocalSecret(h.data.path(), saved(), h.primitive());
    EXPECT_TRUE(plain.ok());
    Result<OAuthSavedState> s = oauthDecodeSavedState(plain->view(), kChatgpt);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : OAuthSavedState();
  }
  // gtest builds a new fixture for each test, so clock, rate limits and client table start fresh
  // every time.
  Harness h;
};

// Applies to refusals and redirects as well as successes. The Content-Security-Policy is only
// checked for being there, because the authorize page has its own with a nonce;
// AuthorizePageAndLimits checks that one in full.
void expectSecurityHeaders(const HttpResponse& res) {
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.get("Pragma"), "no-cache");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(res.headers.get("Content-Security-Policy").empty());
}

TEST_F(OAuthEndpoint, GuardsInOrderOnEveryRoute) {
  struct Route {
    const char* path;
    const char* method;
  } routes[] = {{"/.well-known/oauth-authorization-server", "GET"},
                {"/.well-known/oauth-protected-resource", "GET"},
                {"/.well-known/oauth-protected-resource/mcp", "GET"},
                {"/register", "POST"},
                {"/authorize", "GET"},
                {"/oauth/poll", "GET"},
                {"/token", "POST"}};
  for (const Route& r : routes) {
    // The opposite method for each route: POST where GET is right, and GET for /register and
    // /token.
    const std::string wrong = std::string(r.method) == "GET" ? "POST" : "GET";
    HttpResponse res = h.call(wrong, r.path);
    EXPECT_EQ(res.status, 405) << r.path;
    EXPECT_EQ(res.headers.get("Allow"), r.method) << r.path;
    EXPECT_EQ(oauthErrorOf(res), ErrorPair("invalid_request", "HTTP method not supported.")) << r.path;
    expectSecurityHeaders(res);
    EXPECT_EQ(h.call("get", r.path).status, 405) << "method names are case-sensitive";

    // Even the origin of the supported client is refused, and so is an Origin header with an empty
    // value: a present header has to match the server's own base address. Requests without the
    // header pass this guard.
    for (const char* origin : {kChatgpt, "https://evil.example", ""}) {
      HttpResponse o = h.call(r.method, r.path, {{"Origin", origin}});
      EXPECT_EQ(o.status, 403) << r.path << " " << origin;
      EXPECT_EQ(oauthErrorOf(o), ErrorPair("access_denied", "Origin is not allowed."));
    }
    // Two Origin headers are refused although each would be right alone.
    HttpResponse twice = h.call(r.method, r.path, {{"Origin", kBase}, {"Origin", kBase}});
    EXPECT_EQ(twice.status, 403) << r.path;
    // Only the absence of 403 is checked, since past the guard each route gives its own answer to
    // a request without parameters or body.
    EXPECT_NE(h.call(r.method, r.path, {{"Origin", kBase}}).status, 403) << r.path;
  }
  // Without a public base address each endpoint answers 503, but a wrong method is still reported
  // as 405, so the method check runs before this one.
  h.setBase("");
  for (const Route& r : routes) {
    HttpResponse res = h.call(r.method, r.path);
    EXPECT_EQ(res.status, 503) << r.path;
    EXPECT_EQ(oauthErrorOf(res), ErrorPair("temporarily_unavailable", "Start the public HTTPS connection first."));
    EXPECT_EQ(h.call(r.method == std::string("GET") ? "POST" : "GET", r.path).status, 405) << "method first";
  }
}

TEST_F(OAuthEndpoint, MetadataDocuments) {
  HttpResponse as = h.call("GET", "/.well-known/oauth-authorization-server");
  ASSERT_EQ(as.status, 200);
  EXPECT_EQ(as.headers.get("Content-Type"), "application/json");
  // Compares the whole document byte for byte, including the sorted member names and the final
  // newline. Any added or reordered member shows up here.
  EXPECT_EQ(as.body,
            "{\"authorization_endpoint\":\"https://korvo.example.com/authorize\","
            "\"authorization_response_iss_parameter_supported\":true,"
            "\"code_challenge_methods_supported\":[\"S256\"],"
            "\"grant_types_supported\":[\"authorization_code\",\"refresh_token\"],"
            "\"issuer\":\"https://korvo.example.com\","
            "\"registration_endpoint\":\"https://korvo.example.com/register\","
            "\"response_types_supported\":[\"code\"],"
            "\"scopes_supported\":[\"desktop\",\"offline_access\"],"
            "\"token_endpoint\":\"https://korvo.example.com/token\","
            "\"token_endpoint_auth_methods_supported\":[\"none\",\"client_secret_post\",\"client_secret_basic\"]}\n");
  // Both paths serve the same document, with and without the /mcp suffix.
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    HttpResponse pr = h.call("GET", path);
    ASSERT_EQ(pr.status, 200);
    EXPECT_EQ(pr.body,
              "{\"authorization_servers\":[\"https://korvo.example.com\"],\"bearer_methods_supported\":[\"header\"],"
              "\"resource\":\"https://korvo.example.com/mcp\",\"scopes_supported\":[\"desktop\",\"offline_access\"]}\n");
  }
  // The authorization server's metadata has no such suffixed variant, and a trailing slash makes a
  // different path: both are 404, not 405.
  EXPECT_EQ(h.call("GET", "/.well-known/oauth-authorization-server/mcp").status, 404);
  EXPECT_EQ(h.call("POST", "/register/").status, 404);
}

TEST_F(OAuthEndpoint, RegistrationDefaultsAndAnswer) {
  // Only the required member is sent, so the values checked below are the server's defaults.
  HttpResponse res = h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}");
  ASSERT_EQ(res.status, 201) << res.body;
  expectSecurityHeaders(res);
  const json::object a = parseObject(res.body);
  EXPECT_EQ(member(a, "client_name"), "ChatGPT OAuth client");
  EXPECT_EQ(member(a, "token_endpoint_auth_method"), "client_secret_basic");
  EXPECT_EQ(member(a, "scope"), "desktop offline_access");
  EXPECT_EQ(a.at("grant_types"), json::value(json::array{"authorization_code", "refresh_token"}));
  // Zero means that the secret does not expire. The member is required whenever a secret is
  // issued, and the public client below gets neither.
  EXPECT_EQ(a.at("client_secret_expires_at").as_int64(), 0);
  // The harness clock has not been advanced yet, so this is its fixed starting time in Unix
  // seconds.
  EXPECT_EQ(a.at("client_id_issued_at").as_int64(), 1765800000);
  EXPECT_EQ(member(a, "client_secret").rfind("kc_secret_", 0), 0u);
  // Members sorted by name.
  EXPECT_EQ(res.body.rfind("{\"client_id\":", 0), 0u);
  EXPECT_LT(res.body.find("\"client_secret\""), res.body.find("\"grant_types\""));

  // Only the digest is kept.
  const OAuthSavedState s = decodedState();
  ASSERT_EQ(s.clients.size(), 1u);
  // The saved value is the hex form of the SHA-256 of the whole secret, including its kc_secret_
  // prefix.
  EXPECT_EQ(s.clients[0].secretHash, hexEncode(sha256(member(a, "client_secret"))));

  // A public client without the refresh grant. A scope of only spaces counts as none, and the
  // default then leaves out offline_access because the client could not use it. Spaces around the
  // name are trimmed, while the one inside and the non-ASCII letters stay.
  HttpResponse pub = h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) +
                                   "\"],\"token_endpoint_auth_method\":\"none\",\"grant_types\":[\"authorization_code\"],"
                                   "\"client_name\":\"  Ärger 助手  \",\"scope\":\"   \"}");
  ASSERT_EQ(pub.status, 201) << pub.body;
  const json::object p = parseObject(pub.body);
  EXPECT_FALSE(p.contains("client_secret"));
  EXPECT_FALSE(p.contains("client_secret_expires_at"));
  EXPECT_EQ(member(p, "scope"), "desktop");
  EXPECT_EQ(member(p, "client_name"), "Ärger 助手");
  EXPECT_EQ(p.at("grant_types"), json::value(json::array{"authorization_code"}));

  // The scope is normalised: repeated words collapse and the order becomes the server's own, so
  // "offline_access desktop desktop" is answered as "desktop offline_access".
  HttpResponse reordered = h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) +
                                         "\"],\"scope\":\"offline_access desktop desktop\"}",
                                         "198.51.100.8:1");
  EXPECT_EQ(member(parseObject(reordered.body), "scope"), "desktop offline_access");
  // The media type is compared without regard to case, and a charset parameter does not disturb
  // it.
  EXPECT_EQ(h.call("POST", "/register", {{"Content-Type", "Application/JSON; charset=UTF-8"}},
                   "{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}", "198.51.100.9:1")
                .status,
            201);
}

TEST_F(OAuthEndpoint, RegistrationRefusalsChangeNothing) {
  const std::string good = "\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]";
  // Nine copies of a valid URI, one more than the eight allowed, so the count is what fails and
  // not the callback check. The first copy gets no comma in front.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"" + kRedirect + "\"";
  struct Case {
    std::string contentType;
    std::string body;
    int status;
    ErrorPair error;
  };
  // Covers wrong member types as well as broken syntax: a string where a list belongs, or a number
  // as the client name. A body whose excess length falls inside the document lands here too, since
  // the document does not end within the size limit.
  const ErrorPair badJson{"invalid_client_metadata", "Invalid registration JSON."};
  // Anything after the first complete document counts as a second one, even a lone letter. So does
  // padding with spaces, once it takes the body over the size limit.
  const ErrorPair twoDocs{"invalid_client_metadata", "Only one JSON document is allowed."};
  // A body of just "null" gets this far: it parses as a registration with no members and so with
  // no redirect URIs.
  const ErrorPair count{"invalid_redirect_uri", "Register between one and eight ChatGPT redirect URIs."};
  // The match is exact, so a supported callback with a query added is refused. A null inside the
  // list fails here as a bad URI and not as bad JSON.
  const ErrorPair callback{"invalid_redirect_uri", "Only exact supported ChatGPT callback URIs are allowed."};
  const ErrorPair name{"invalid_client_metadata", "Client name is invalid."};
  // "desktop" must be included, unknown words are refused, and offline_access needs the
  // refresh_token grant, which the last case does not register.
  const ErrorPair scope{"invalid_client_metadata", "Unsupported scope."};
  const Case cases[] = {
      {"text/plain", "{" + good + "}", 415, {"invalid_request", "Registration requires application/json."}},
      {"", "{" + good + "}", 415, {"invalid_request", "Registration requires application/json."}},
      {"application/json", "", 400, badJson},
      {"application/json", "{" + good, 400, badJson},
      {"application/json", "[1]", 400, badJson},
      {"application/json", "{\"redirect_uris\":\"" + std::string(kRedirect) + "\"}", 400, badJson},
      {"application/json", "{" + good + ",\"client_name\":5}", 400, badJson},
      {"application/json", "{" + good + ",\"client_name\":\"" + std::string(16384, 'a') + "\"}", 400, badJson},
      {"application/json", "{" + good + "}{" + good + "}", 400, twoDocs},
      {"application/json", "{" + good + "} x", 400, twoDocs},
      {"application/json", "{" + good + "}" + std::string(16384, ' '), 400, twoDocs},
      {"application/json", "null", 400, count},
      {"application/json", "{\"redirect_uris\":[]}", 400, count},
      {"application/json", "{\"redirect_uris\":[" + nine + "]}", 400, count},
      {"application/json", "{\"redirect_uris\":[\"https://evil.example/cb\"]}", 400, callback},
      {"application/json", "{\"redirect_uris\":[\"" + std::string(kRedirect) + "\",null]}", 400, callback},
      {"application/json", "{\"redirect_uris\":[\"" + std::string(kRedirect) + "?x=1\"]}", 400, callback},
      {"application/json", "{" + good + ",\"client_name\":\"" + std::string(161, 'n') + "\"}", 400, name},
      {"application/json", "{" + good + ",\"client_name\":\"a\\tb\"}", 400, name},
      {"application/json", "{" + good + ",\"client_name\":\"a\\nb\"}", 400, name},
      {"application/json", "{" + good + ",\"client_name\":\"a\\u0085b\"}", 400, name},
      {"application/json", "{" + good + ",\"token_endpoint_auth_method\":\"private_key_jwt\"}", 400,
       {"invalid_client_metadata", "Unsupported token authentication method."}},
      {"application/json", "{" + good + ",\"response_types\":[\"token\"]}", 400,
       {"invalid_client_metadata", "Only authorization code responses are supported."}},
      {"application/json", "{" + good + ",\"response_types\":[\"code\",\"code\"]}", 400,
       {"invalid_client_metadata", "Only authorization code responses are supported."}},
      {"application/json", "{" + good + ",\"grant_types\":[\"implicit\"]}", 400,
       {"invalid_client_metadata", "Unsupported grant type."}},
      {"application/json", "{" + good + ",\"grant_types\":[\"refresh_token\"]}", 400,
       {"invalid_client_metadata", "Authorization code grant is required."}},
      {"application/json", "{" + good + ",\"scope\":\"offline_access\"}", 400, scope},
      {"application/json", "{" + good + ",\"scope\":\"desktop admin\"}", 400, scope},
      {"application/json",
       "{" + good + ",\"grant_types\":[\"authorization_code\"],\"scope\":\"desktop offline_access\"}", 400, scope},
  };
  const std::string before = saved();
  int i = 0;
  for (const Case& c : cases) {
    // Each case from its own address and after a pause, so the rate limit
    // never decides.
    h.clock.advance(20s);
    Headers headers;
    // An empty content type in the table stands for no header at all, not for a header with an
    // empty value.
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    HttpResponse res = h.call("POST", "/register", headers, c.body, "203.0.113." + std::to_string(++i) + ":1");
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 120);
    EXPECT_EQ(oauthErrorOf(res), c.error) << c.body.substr(0, 120);
  }
  // Unchanged bytes show that no refused registration caused a save, not even one that wrote the
  // same content again.
  EXPECT_EQ(saved(), before);
}

TEST_F(OAuthEndpoint, FullRegistrationTableMakesRoomFromIdleClients) {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    // Ten seconds is the time one caller needs to earn one more registration. It also gives each
    // client its own time of last use, which makes the order of eviction certain.
    h.clock.advance(10s);
    HttpResponse r = h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}");
    ASSERT_EQ(r.status, 201) << i;
    ids.push_back(member(parseObject(r.body), "client_id"));
  }
  // Every client is idle: the one used least recently makes room, and the
  // table stays at its size on disk too.
  h.clock.advance(10s);
  // The 129th registration. The client table holds 128, so ids[0], the oldest, has to leave for
  // it.
  ASSERT_EQ(h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}").status, 201);
  OAuthSavedState s = decodedState();
  EXPECT_EQ(s.clients.size(), 128u);
  for (const OAuthSavedClient& saved : s.clients) EXPECT_NE(saved.id, ids[0]);
  // RevokeAll keeps the clients; the next least recently used one goes.
  ASSERT_TRUE(h.server().RevokeAll().ok());
  h.clock.advance(10s);
  ASSERT_EQ(h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}").status, 201);
  s = decodedState();
  EXPECT_EQ(s.clients.size(), 128u);
  for (const OAuthSavedClient& saved : s.clients) EXPECT_NE(saved.id, ids[1]);
}

TEST_F(OAuthEndpoint, AuthorizeRefusals) {
  const Registered c = h.registerClient();
  // A client without the refresh grant, needed for the last redirect case: the scope it asks for
  // is valid in itself but not for this client.
  const Registered plain = h.registerClient("none", false);
  const std::string challenge = pkceChallengeOf(Harness::newVerifier());
  // Starts from a valid request and applies the changes. Each changed key is removed first, so it
  // never appears twice, and then added with its new value. "<absent>" leaves it out, while ""
  // sends it empty, as the resource case needs.
  auto params = [&](std::vector<std::pair<std::string, std::string>> changes, const Registered& who) {
    std::vector<std::pair<std::string, std::string>> p = {
        {"client_id", who.id}, {"redirect_uri", kRedirect}, {"response_type", "code"},
        {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"state", "s"}};
    for (auto& change : changes) {
      const std::string& key = change.first;
      std::erase_if(p, [&key](const auto& e) { return e.first == key; });
      if (change.second != "<absent>") p.emplace_back(key, change.second);
    }
    return "/authorize?" + encodeQuery(p);
  };
  // Faults found before the client and its redirect URI are confirmed. The server has no confirmed
  // place to send the browser back to, so it answers 400 with JSON and no Location header.
  struct JsonCase {
    std::string target;
    std::string description;
  } jsonCases[] = {
      {"/authorize?" + std::string(8193, 'a'), "Authorization request is too large."},
      {params({}, c) + "&state=s", "Malformed or duplicate authorization parameters."},
      {params({}, c) + "&redirect_uri=" + queryEscape(kRedirect), "Malformed or duplicate authorization parameters."},
      {params({}, c) + "&x=%zz", "Malformed or duplicate authorization parameters."},
      {params({}, c) + "&x;y=1", "Malformed or duplicate authorization parameters."},
      {params({{"client_id", "kc_client_unknown"}}, c), "Client or registered redirect URI is invalid."},
      {params({{"redirect_uri", "https://chatgpt.com/connector/oauth/other"}}, c),
       "Client or registered redirect URI is invalid."},
      {params({{"redirect_uri", "<absent>"}}, c), "Client or registered redirect URI is invalid."},
  };
  for (const JsonCase& j : jsonCases) {
    // Time for the caller's budget to refill, so that validation and not the rate limit gives the
    // answer.
    h.clock.advance(3s);
    HttpResponse res = h.call("GET", j.target);
    EXPECT_EQ(res.status, 400) << j.target.substr(0, 100);
    EXPECT_EQ(oauthErrorOf(res), ErrorPair("invalid_request", j.description)) << j.target.substr(0, 100);
    EXPECT_FALSE(res.headers.has("Location"));
  }
  // Once client and redirect URI match, errors go back to the client in a 303. An S256 challenge
  // is a 32-byte digest in base64url without padding, always 43 characters. The cases try 42, 44,
  // and 43 with a "=" at the end.
  struct RedirectCase {
    std::string target;
    std::string error;
  } redirectCases[] = {
      {params({{"response_type", "token"}}, c), "invalid_request"},
      {params({{"code_challenge_method", "plain"}}, c), "invalid_request"},
      {params({{"code_challenge_method", "<absent>"}}, c), "invalid_request"},
      {params({{"code_challenge", challenge.substr(0, 42)}}, c), "invalid_request"},
      {params({{"code_challenge", challenge + "A"}}, c), "invalid_request"},
      {params({{"code_challenge", challenge.substr(0, 42) + "="}}, c), "invalid_request"},
      {params({{"state", std::string(2049, 's')}}, c), "invalid_request"},
      {params({{"resource", ""}}, c), "invalid_target"},
      {params({{"resource", "https://other.example/mcp"}}, c), "invalid_target"},
      {params({{"scope", "admin"}}, c), "invalid_scope"},
      {params({{"scope", "offline_access"}}, c), "invalid_scope"},
      {params({{"scope", "desktop offline_access"}}, plain), "invalid_scope"},
  };
  for (const RedirectCase& r : redirectCases) {
    h.clock.advance(3s);
    HttpResponse res = h.call("GET", r.target);
    ASSERT_EQ(res.status, 303) << r.target.substr(0, 120) << res.body;
    const std::string location = res.headers.get("Location");
    // The error goes to the registered redirect URI, with the query starting right after it.
    EXPECT_EQ(location.rfind(std::string(kRedirect) + "?", 0), 0u);
    const FormValues q = redirectParams(location);
    EXPECT_EQ(q.get("error"), r.error) << r.target.substr(0, 120);
    EXPECT_EQ(q.get("iss"), kBase);
    EXPECT_FALSE(q.has("code"));
    expectSecurityHeaders(res);
  }
  // The over-long state is still echoed.
  h.clock.advance(3s);
  // Sent once more because the loop above checks only the error. The refused 2,049-byte state must
  // come back whole, or the client could not match the answer to its request.
  HttpResponse longState = h.call("GET", params({{"state", std::string(2049, 's')}}, c));
  EXPECT_EQ(redirectParams(longState.headers.get("Location")).get("state"), std::string(2049, 's'));
  // None of the refusals left a flow behind for the user to decide on.
  EXPECT_TRUE(h.server().Pending().empty());
}

TEST_F(OAuthEndpoint, AuthorizePageAndLimits) {
  const Registered c = h.registerClient();
  // resource absent is fine, and a state of exactly 2,048 bytes comes back unchanged.
  const std::string state(2048, 'x');
  std::vector<std::pair<std::string, std::string>> p = {
      {"client_id", c.id}, {"redirect_uri", kRedirect}, {"response_type", "code"},
      {"code_challenge", pkceChallengeOf(Harness::newVerifier())}, {"code_challenge_method", "S256"},
      {"state", state}};
  HttpResponse page = h.call("GET", "/authorize?" + encodeQuery(p));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // Kept in a variable because the match results point into the string, and the nonce is read from
  // them afterwards.
  const std::string csp = page.headers.get("Content-Security-Policy");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(csp, m,
                               std::regex("default-src 'none'; script-src 'nonce-([A-Za-z0-9_-]{24})'; style-src "
                                          "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri "
                                          "'none'; form-action 'none'")))
      << csp;
  // The script tag must carry the nonce from the header, otherwise the browser would not run the
  // script and the page could not poll.
  EXPECT_NE(page.body.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
  std::vector<OAuthPending> pending = h.server().Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].scope, "desktop offline_access") << "no scope asks for what the client registered";

  Authorization a;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("var flowId = \"([^\"]+)\";")));
  a.flowId = m[1];
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("var ticket = \"([^\"]+)\";")));
  a.ticket = m[1];
  // Deciding and collecting this flow also takes it off the waiting list, so the count of 64 below
  // starts from zero.
  ASSERT_TRUE(h.server().Decide(a.flowId, true).ok());
  const FormValues q = redirectParams(member(parseObject(h.poll(a).body), "redirect"));
  EXPECT_EQ(q.get("state"), state);

  // 64 flows of 16 clients wait; the 65th is sent back.
  std::vector<Registered> clients = {c};
  // Adds 16 clients to the first, giving indexes 0 to 16. The ten seconds keep the registrations
  // within the rate limit.
  for (int i = 1; i < 17; ++i) {
    h.clock.advance(10s);
    clients.push_back(h.registerClient());
  }
  // Dividing by 4 spreads the flows so that no client holds more than four: i from 1 to 3 goes to
  // client 0, 4 to 63 to clients 1 to 15, and 64 to client 16. That is 3 + 60 + 1 = 64.
  for (int i = 1; i < 65; ++i) {
    h.clock.advance(2s);
    h.authorize(clients[i / 4]);
  }
  EXPECT_EQ(h.server().Pending().size(), 64u);
  h.clock.advance(2s);
  // Client 16 has only one flow waiting, so its own limit is not the cause. The total is full, and
  // unlike a client over its own limit the request is refused, with no older flow dropped.
  HttpResponse full = h.call("GET", h.authorizeTarget(clients[16], pkceChallengeOf(Harness::newVerifier())));
  ASSERT_EQ(full.status, 303);
  EXPECT_EQ(redirectParams(full.headers.get("Location")).get("error"), "temporarily_unavailable");
}

TEST_F(OAuthEndpoint, PollAnswers) {
  const Registered c = h.registerClient();
  Authorization a = h.authorize(c, "desktop", "");
  // Moves the clock one second before each poll. At three polls a second that more than pays for
  // the request.
  auto pollWith = [&](const std::string& target, Headers headers) {
    h.clock.advance(1s);
    return h.call("GET", target, std::move(headers));
  };
  const std::string id = "/oauth/poll?id=" + a.flowId;
  const ErrorPair invalid{"invalid_request", "Invalid polling request."};
  // The first case has a query of 1,025 bytes: "id=" and 1,022 letters. IDs and tickets of 101
  // characters are refused as malformed. A well-formed but wrong ticket gets the same 404 as an
  // unknown flow, so the answer does not tell whether the flow exists.
  struct Case {
    std::string target;
    Headers headers;
    int status;
    ErrorPair error;
  } cases[] = {
      {"/oauth/poll?id=" + std::string(1022, 'a'), {{"X-OAuth-Ticket", a.ticket}}, 400,
       {"invalid_request", "Polling request is too large."}},
      {id + "&id=" + a.flowId, {{"X-OAuth-Ticket", a.ticket}}, 400, invalid},
      {id + "&x=%", {{"X-OAuth-Ticket", a.ticket}}, 400, invalid},
      {"/oauth/poll?id=" + std::string(101, 'f'), {{"X-OAuth-Ticket", a.ticket}}, 400, invalid},
      {id, {}, 400, invalid},
      {id, {{"X-OAuth-Ticket", a.ticket}, {"X-OAuth-Ticket", a.ticket}}, 400, invalid},
      {id, {{"X-OAuth-Ticket", std::string(101, 't')}}, 400, invalid},
      {id, {{"X-OAuth-Ticket", a.ticket.substr(1)}}, 404, {"invalid_request", "Authorization request is unavailable."}},
      {"/oauth/poll?id=flow_unknown", {{"X-OAuth-Ticket", a.ticket}}, 404,
       {"invalid_request", "Authorization request is unavailable."}},
  };
  for (const Case& k : cases) {
    HttpResponse res = pollWith(k.target, k.headers);
    EXPECT_EQ(res.status, k.status) << k.target.substr(0, 80);
    EXPECT_EQ(oauthErrorOf(res), k.error) << k.target.substr(0, 80);
  }
  // The flow is still waiting after all the refused polls, including the one with a wrong ticket,
  // so failed polls do not use it up.
  HttpResponse waiting = pollWith(id, {{"X-OAuth-Ticket", a.ticket}});
  EXPECT_EQ(waiting.body, "{\"status\":\"pending\"}\n");

  ASSERT_TRUE(h.server().Decide(a.flowId, false).ok());
  // A denial is a normal answer to the poll, hence 200. The page gets a redirect that carries the
  // error back to the client, with access_denied and the issuer but no code.
  HttpResponse denied = pollWith(id, {{"X-OAuth-Ticket", a.ticket}});
  ASSERT_EQ(denied.status, 200);
  const std::string redirect = member(parseObject(denied.body), "redirect");
  EXPECT_EQ(member(parseObject(denied.body), "status"), "denied");
  EXPECT_EQ(redirect, std::string(kRedirect) + "?error=access_denied&iss=" + queryEscape(kBase));
  // The first poll that delivers a decision removes the flow, so a repeat looks like an unknown
  // one. The approved flow below behaves the same way.
  EXPECT_EQ(pollWith(id, {{"X-OAuth-Ticket", a.ticket}}).status, 404) << "collected once";

  Authorization b = h.authorize(c);
  ASSERT_TRUE(h.server().Decide(b.flowId, true).ok());
  HttpResponse approved = h.poll(b);
  const std::string location = member(parseObject(approved.body), "redirect");
  EXPECT_EQ(member(parseObject(approved.body), "status"), "approved");
  ASSERT_EQ(location.find(std::string(kRedirect) + "?code=kc_code_"), 0u) << location;
  // The issuer is percent-encoded as a query value, and the state follows it unchanged.
  EXPECT_NE(location.find("&iss=https%3A%2F%2Fkorvo.example.com&state=st-1"), std::string::npos);
  EXPECT_EQ(h.poll(b).status, 404);
}

TEST_F(OAuthEndpoint, TokenRequestShapeRefusals) {
  const Registered c = h.registerClient();
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string basic = "Basic " + base64Encode(c.id + ":" + c.secret, Base64::kStd);
  const ErrorPair shape{"invalid_request", "Use form-encoded token parameters in the POST body only."};
  const ErrorPair malformed{"invalid_request", "Malformed or duplicate token parameters."};
  // The order of checks shows in the last two cases. A wrong resource is reported although no
  // client is named, so it comes before authentication. A client that sends its ID without its
  // secret gets 401 although the grant type is unsupported, so authentication comes before the
  // grant type.
  struct Case {
    std::string target;
    Headers headers;
    std::string body;
    int status;
    ErrorPair error;
  } cases[] = {
      {"/token?grant_type=authorization_code", form, "grant_type=authorization_code", 400, shape},
      {"/token", {{"Content-Type", "application/json"}}, "{\"grant_type\":\"authorization_code\"}", 400, shape},
      {"/token", {}, "grant_type=authorization_code", 400, shape},
      {"/token", form, "grant_type=a&grant_type=a", 400, malformed},
      {"/token", form, "grant_type=%zz", 400, malformed},
      {"/token", form, "grant_type=refresh_token&pad=" + std::string(16384, 'p'), 400, malformed},
      {"/token", form, "grant_type=authorization_code&resource=", 400,
       {"invalid_target", "Resource does not match this MCP endpoint."}},
      {"/token", form, "grant_type=client_credentials&client_id=" + c.id, 401,
       {"invalid_client", "Client authentication failed."}},
  };
  const std::string before = saved();
  for (const Case& k : cases) {
    h.clock.advance(2s);
    HttpResponse res = h.call("POST", k.target, k.headers, k.body);
    EXPECT_EQ(res.status, k.status) << k.target << " " << k.body.substr(0, 60);
    EXPECT_EQ(oauthErrorOf(res), k.error) << k.body.substr(0, 60);
  }
  h.clock.advance(2s);
  // The same grant type with valid credentials now gets past authentication and fails on the grant
  // itself.
  HttpResponse unsupported = h.call("POST", "/token", {form[0], {"Authorization", basic}}, "grant_type=client_credentials");
  EXPECT_EQ(oauthErrorOf(unsupported),
            ErrorPair("unsupported_grant_type", "Only authorization_code and refresh_token grants are supported."));
  // A lone '?' is no query.
  h.clock.advance(2s);
  // The body is empty, so grant_type is absent; that is answered like an unsupported one.
  EXPECT_EQ(oauthErrorOf(h.call("POST", "/token?", {form[0], {"Authorization", basic}}, "")).first,
            "unsupported_grant_type");
  // Covers the two authenticated requests as well: proving a client without getting a token saves
  // nothing.
  EXPECT_EQ(saved(), before);
}

// Uses a grant type the server does not support as a probe. A client that passes authentication
// gets unsupported_grant_type, one that fails gets invalid_client, and no token is issued either
// way.
TEST_F(OAuthEndpoint, TokenClientAuthenticationMethods) {
  const Registered basicClient = h.registerClient("client_secret_basic");
  const Registered postClient = h.registerClient("client_secret_post");
  h.clock.advance(10s);
  const Registered publicClient = h.registerClient("none");
  const std::string form = "grant_type=client_credentials";
  auto basic = [](const Registered& r, const std::string& secret) {
    return "Basic " + base64Encode(r.id + ":" + secret, Base64::kStd);
  };
  // Each client must use exactly the method it registered. The right secret sent the wrong way
  // fails, as does a second credential beside a correct one. Repeating the client_id in the form
  // is allowed next to Basic if it names the same client.
  struct Case {
    const char* name;
    std::string authorization;  // "" for none
    std::string extra;          // appended form fields
    bool authenticated;
  } cases[] = {
      {"basic ok", basic(basicClient, basicClient.secret), "", true},
      {"basic wrong secret", basic(basicClient, basicClient.secret + "x"), "", false},
      {"basic secret in form", "", "&client_id=" + basicClient.id + "&client_secret=" + basicClient.secret, false},
      {"basic plus form secret", basic(basicClient, basicClient.secret), "&client_secret=" + basicClient.secret, false},
      {"basic with other form id", basic(basicClient, basicClient.secret), "&client_id=" + postClient.id, false},
      {"basic with same form id", basic(basicClient, basicClient.secret), "&client_id=" + basicClient.id, true},
      {"post ok", "", "&client_id=" + postClient.id + "&client_secret=" + postClient.secret, true},
      {"post via basic", basic(postClient, postClient.secret), "", false},
      {"post empty secret", "", "&client_id=" + postClient.id, false},
      {"public ok", "", "&client_id=" + publicClient.id, true},
      {"public with secret", "", "&client_id=" + publicClient.id + "&client_secret=x", false},
      {"public with basic", basic(publicClient, ""), "", false},
      {"garbage header", "Bearer abc", "&client_id=" + publicClient.id, false},
      {"header too long", "Basic " + std::string(2048, 'A'), "&client_id=" + publicClient.id, false},
      {"unknown client", "", "&client_id=kc_client_nobody", false},
  };
  for (const Case& k : cases) {
    h.clock.advance(2s);
    Headers headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!k.authorization.empty()) headers.emplace_back("Authorization", k.authorization);
    HttpResponse res = h.call("POST", "/token", headers, form + k.extra);
    if (k.authenticated) {
      EXPECT_EQ(oauthErrorOf(res).first, "unsupported_grant_type") << k.name;
    } else {
      EXPECT_EQ(res.status, 401) << k.name;
      EXPECT_EQ(oauthErrorOf(res), ErrorPair("invalid_client", "Client authentication failed.")) << k.name;
      // The challenge is sent exactly when the request carried an Authorization header, whatever
      // its scheme. A client that failed through form fields gets 401 without it.
      EXPECT_EQ(res.headers.has("WWW-Authenticate"), !k.authorization.empty()) << k.name;
      if (!k.authorization.empty()) {
        EXPECT_EQ(res.headers.get("WWW-Authenticate"), "Basic realm=\"Korvo Commander OAuth\"");
      }
    }
  }
  // Two Authorization headers are refused even when both are right.
  HttpResponse twice = h.call("POST", "/token",
                              {{"Content-Type", "application/x-www-form-urlencoded"},
                               {"Authorization", basic(basicClient, basicClient.secret)},
                               {"Authorization", basic(basicClient, basicClient.secret)}},
                              form);
  EXPECT_EQ(twice.status, 401);
}

TEST_F(OAuthEndpoint, CodeExchangeRules) {
  const Registered c = h.registerClient();
  Authorization a = h.authorize(c);
  const std::string code = h.approveAndCollect(a);
  // Builds a valid exchange for the one code and applies changes as in AuthorizeRefusals: the key
  // is removed, then added again unless it is "<absent>". Called with no changes, it is the
  // correct exchange.
  auto exchange = [&](std::vector<std::pair<std::string, std::string>> changes) {
    std::vector<std::pair<std::string, std::string>> p = {
        {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect},
        {"code_verifier", a.verifier}};
    for (auto& change : changes) {
      const std::string& key = change.first;
      std::erase_if(p, [&key](const auto& e) { return e.first == key; });
      if (change.second != "<absent>") p.emplace_back(key, change.second);
    }
    h.clock.advance(1s);
    return h.token(p, c);
  };
  const ErrorPair binding{"invalid_grant", "Authorization code or its binding is invalid."};
  const ErrorPair pkce{"invalid_grant", "PKCE verification failed."};
  // Taken after the approval, so the comparison below covers only the failed exchanges and the
  // second flow.
  const std::string before = saved();
  EXPECT_EQ(oauthErrorOf(exchange({{"code", code + "x"}})), binding);
  EXPECT_EQ(oauthErrorOf(exchange({{"redirect_uri", "<absent>"}})), binding);
  EXPECT_EQ(oauthErrorOf(exchange({{"redirect_uri", "https://chatgpt.com/connector/oauth/x"}})), binding);
  // Well formed but unrelated to the challenge, so the digest comparison is what refuses it. The
  // code itself is right, hence the PKCE message and not the binding one.
  EXPECT_EQ(oauthErrorOf(exchange({{"code_verifier", Harness::newVerifier()}})), pkce);
  EXPECT_EQ(oauthErrorOf(exchange({{"code_verifier", "<absent>"}})), pkce);
  // A verifier whose digest would match but whose form is wrong.
  const std::string shortVerifier(42, 'v');
  Authorization s;
  s.verifier = shortVerifier;
  // Opened by hand so that the challenge comes from the short verifier. The flow ID and ticket are
  // read from the page, as approveAndCollect() needs them.
  HttpResponse shortPage = h.call("GET", h.authorizeTarget(c, pkceChallengeOf(shortVerifier)));
  ASSERT_EQ(shortPage.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shortPage.body, m, std::regex("var flowId = \"([^\"]+)\";")));
  s.flowId = m[1];
  ASSERT_TRUE(std::regex_search(shortPage.body, m, std::regex("var ticket = \"([^\"]+)\";")));
  s.ticket = m[1];
  const std::string shortCode = h.approveAndCollect(s);
  HttpResponse bad = h.exchange(c, shortCode, shortVerifier);
  EXPECT_EQ(oauthErrorOf(bad), pkce);
  // In between, a flow was opened, approved and collected, so the unchanged file also shows that
  // waiting requests and codes are not written to disk.
  EXPECT_EQ(saved(), before);

  // The code survived the failures; it works once, with a 30-day grant.
  HttpResponse ok = exchange({});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::object t = parseObject(ok.body);
  EXPECT_EQ(member(t, "token_type"), "Bearer");
  EXPECT_EQ(member(t, "scope"), "desktop offline_access");
  EXPECT_EQ(t.at("expires_in").as_int64(), 1800);
  EXPECT_EQ(member(t, "access_token").rfind("kc_at_", 0), 0u);
  EXPECT_EQ(member(t, "refresh_token").rfind("kc_rt_", 0), 0u);
  EXPECT_EQ(ok.body.rfind("{\"access_token\":", 0), 0u);
  EXPECT_EQ(oauthErrorOf(exchange({})), binding) << "one use only";
  // Presenting a used code again is refused but revokes nothing, unlike late reuse of a refresh
  // token.
  EXPECT_TRUE(h.bearerWorks(member(t, "access_token"))) << "the second attempt leaves the first tokens alone";

  // Another client cannot use a code, and an expired code is gone.
  const Registered other = h.registerClient();
  Authorization o = h.authorize(c);
  const std::string foreign = h.approveAndCollect(o);
  // The code, redirect URI and verifier are all right; only the client differs. The answer is the
  // same as for an unknown code.
  EXPECT_EQ(oauthErrorOf(h.exchange(other, foreign, o.verifier)), binding);
  // Outlasts the lifetime of the code, so now even its own client is refused.
  h.clock.advance(120s);
  EXPECT_EQ(oauthErrorOf(h.exchange(c, foreign, o.verifier)), binding);
}

TEST_F(OAuthEndpoint, RefreshRules) {
  const Registered c = h.registerClient();
  const json::object first = h.connect(c);
  const std::string r1 = member(first, "refresh_token");

  // Asks for less than was granted. The reply still brings a new refresh token although its scope
  // no longer includes offline_access, so a narrowed grant can go on being refreshed.
  HttpResponse narrowed = h.refresh(c, r1, "desktop");
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  const json::object t2 = parseObject(narrowed.body);
  EXPECT_EQ(member(t2, "scope"), "desktop");
  const std::string r2 = member(t2, "refresh_token");
  ASSERT_FALSE(r2.empty()) << "a refresh always yields a new refresh token";
  // The limit is the scope of the presented token, not of the original approval: r2 was narrowed
  // to "desktop" and cannot get offline_access back.
  EXPECT_EQ(oauthErrorOf(h.refresh(c, r2, "desktop offline_access")),
            ErrorPair("invalid_scope", "Refresh cannot increase the approved permissions."));
  EXPECT_EQ(oauthErrorOf(h.refresh(c, r2, "admin")).first, "invalid_scope");

  const Registered other = h.registerClient();
  EXPECT_EQ(oauthErrorOf(h.refresh(other, r2)),
            ErrorPair("invalid_grant", "Refresh token is invalid or expired."));
  // This client does not own r2 either, yet it is told that its grant type is not enabled. That
  // check therefore comes before the token is looked at.
  const Registered plain = h.registerClient("client_secret_basic", false);
  EXPECT_EQ(oauthErrorOf(h.refresh(plain, r2)),
            ErrorPair("unauthorized_client", "Refresh grant is not enabled for this client."));

  // 29 minutes before the grant ends, the access token is capped by it.
  h.clock.advance(std::chrono::hours(24 * 30) - std::chrono::minutes(29));
  HttpResponse late = h.refresh(c, r2);
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(parseObject(late.body).at("expires_in").as_int64(), 1740);
  const std::string r3 = member(parseObject(late.body), "refresh_token");
  // Lands exactly on the end of the grant, and the token is already refused at that moment.
  h.clock.advance(std::chrono::minutes(29));
  EXPECT_EQ(oauthErrorOf(h.refresh(c, r3)).second, "Refresh token is invalid or expired.");
}

TEST_F(OAuthEndpoint, RefreshReuseRevokesTheWholeGrant) {
  const Registered c = h.registerClient();
  const json::object first = h.connect(c);
  const std::string r1 = member(first, "refresh_token");
  HttpResponse second = h.refresh(c, r1);
  ASSERT_EQ(second.status, 200);
  const json::object t2 = parseObject(second.body);
  // Confirms that the token works before the reuse, so that its refusal below can be put down to
  // the revocation.
  ASSERT_TRUE(h.bearerWorks(member(t2, "access_token")));

  h.clock.advance(61s);  // later than a retry would come
  HttpResponse reuse = h.refresh(c, r1);
  EXPECT_EQ(oauthErrorOf(reuse), ErrorPair("invalid_grant", "Refresh token reuse detected; reconnect this app."));
  // Both access tokens are about a minute old, far from their 1800 seconds, so age cannot explain
  // the refusal.
  EXPECT_FALSE(h.bearerWorks(member(first, "access_token")));
  EXPECT_FALSE(h.bearerWorks(member(t2, "access_token")));
  // Even the newest refresh token, which was never used, dies with the grant.
  EXPECT_EQ(oauthErrorOf(h.refresh(c, member(t2, "refresh_token"))).second, "Refresh token is invalid or expired.");
  // The revocation was saved before the answer.
  const OAuthSavedState s = decodedState();
  // The grant stays in the saved state, marked as revoked, and is not deleted.
  ASSERT_EQ(s.grants.size(), 1u);
  EXPECT_TRUE(s.grants[0].revoked);
}

// Uses a plain harness instead of the fixture, so the 256 grants are built up without saving state
// each time. All of them are made by one client, so the limit counts grants and not clients.
TEST(OAuthCapacity, GrantCapacityAnswers503) {
  Harness h;
  const Registered c = h.registerClient();
  for (int i = 0; i < 256; ++i) {
    // Two seconds for each round keep the requests within the rate limits. All 256 rounds take 512
    // seconds, so the first access tokens are still live when the table is full.
    h.clock.advance(2s);
    ASSERT_EQ(h.connect(c, "desktop offline_access").count("access_token"), 1u) << i;
  }
  h.clock.advance(2s);
  // The page and the approval still work; the capacity is only checked when the code is exchanged
  // for tokens.
  Authorization a = h.authorize(c);
  const std::string code = h.approveAndCollect(a);
  HttpResponse full = h.exchange(c, code, a.verifier);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(oauthErrorOf(full).second, "Token capacity reached. Revoke unused connections locally.");
}

TEST_F(OAuthEndpoint, RateLimits) {
  // Eight registrations at once, the ninth refused; one more every ten seconds.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(h.registerRaw("{\"redirect_uris\":[\"" + std::string(kRedirect) + "\"]}").status, 201) << i;
  }
  // The body is invalid, but the limiter answers before the body is looked at.
  HttpResponse ninth = h.registerRaw("{}");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.headers.get("Retry-After"), "10");
  EXPECT_EQ(oauthErrorOf(ninth), ErrorPair("slow_down", "Too many requests. Try again shortly."));
  // At one registration every ten seconds, 9.9 seconds earn 0.99 of a request, which is not
  // enough. Another 0.2 seconds bring it to 1.01, so one request passes. It spends its share
  // although validation refuses it, so the next gets 429 again.
  h.clock.advance(std::chrono::milliseconds(9900));
  EXPECT_EQ(h.registerRaw("{}").status, 429);
  h.clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(h.registerRaw("{}").status, 400) << "past the limiter, refused by validation";
  EXPECT_EQ(h.registerRaw("{}").status, 429);

  // Thirty polls in one instant, the 31st refused; three a second go on.
  for (int i = 0; i < 30; ++i) EXPECT_NE(h.call("GET", "/oauth/poll").status, 429) << i;
  EXPECT_EQ(h.call("GET", "/oauth/poll").status, 429);
  for (int i = 0; i < 60; ++i) {
    // At three polls a second, 334 ms earn 1.002 of a request, just enough for one poll at each
    // step. Sixty in a row show that the rate holds once the first thirty are spent.
    h.clock.advance(std::chrono::milliseconds(334));
    EXPECT_NE(h.call("GET", "/oauth/poll").status, 429) << i;
  }

  // One caller's refused requests leave the endpoint's shared bucket alone.
  const Registered c = h.registerClient();
  int passed = 0;
  // The challenge "x" is invalid, so no flow is opened and only the limiter's verdict counts. Of
  // 40 requests from one address 15 get through, and the 25 refused ones must not draw on the
  // shared bucket.
  for (int i = 0; i < 40; ++i) passed += h.call("GET", h.authorizeTarget(c, "x"), {}, "", "192.0.2.1:1").status != 429;
  EXPECT_EQ(passed, 15);
  EXPECT_NE(h.call("GET", h.authorizeTarget(c, "x"), {}, "", "192.0.2.2:1").status, 429);
}

TEST_F(OAuthEndpoint, BucketTableIsBounded) {
  // 1,023 callers plus the global bucket of "poll" fill the table.
  for (int i = 0; i < 1023; ++i) {
    // At three polls a second, 340 ms keep the shared poll bucket supplied. The whole loop takes
    // about 348 seconds, less than the 600 after which idle buckets leave, so the first caller's
    // bucket is still there at the end.
    h.clock.advance(std::chrono::milliseconds(340));
    const std::string remote = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1:9";
    ASSERT_NE(h.call("GET", "/oauth/poll", {}, "", remote).status, 429) << i;
  }
  h.clock.advance(std::chrono::milliseconds(340));
  EXPECT_NE(h.call("GET", "/oauth/poll", {}, "", "10.0.0.1:9").status, 429) << "known caller";
  // A caller without a bucket is refused when the table is full, and no existing bucket is pushed
  // out for it.
  EXPECT_EQ(h.call("GET", "/oauth/poll", {}, "", "10.9.9.9:9").status, 429) << "would need a new bucket";
  // A wrong method is answered without needing a bucket, so the full table does not affect it.
  EXPECT_EQ(h.call("GET", "/token", {}, "", "10.0.0.1:9").status, 405) << "method guard comes first";
  EXPECT_EQ(h.call("POST", "/token", {}, "", "10.0.0.1:9").status, 429) << "token|global would be new";
  // Idle buckets leave after 600 s and make room again.
  h.clock.advance(601s);
  // The same address that was refused before now gets a bucket.
  EXPECT_NE(h.call("GET", "/oauth/poll", {}, "", "10.9.9.9:9").status, 429);
}

}  // namespace
}  // namespace korvo
