// /token with arbitrary bodies, content types and Authorization headers,
// some of them carrying a live code: never a crash, never a token without a
// valid grant, and no presented secret ever echoed back.
#include <cstddef>
#include <cstdint>

#include "base/codec.h"
#include "base/form.h"
#include "oauth/oauth_util.h"
#include "oauth_fuzz_support.h"

using namespace korvo;

namespace {

// At 45 characters this passes the 43-character minimum of a PKCE verifier. liveCode sends its
// challenge and the exchange sends it in plain form, so both must use this one constant.
constexpr char kVerifier[] = "fuzz-verifier-0123456789012345678901234567890";

// An empty secret marks a client whose registration answer held none. The exchange below goes by
// that, not by the method the client registered with.
struct Client {
  std::string id;
  std::string secret;
};

// Goes through the real /register endpoint. The method is put into the JSON unescaped, so pass
// only plain literals.
Client registerClient(fuzz::FuzzHost& host, const char* method) {
  HttpHeaders h;
  h.set("Content-Type", "application/json");
  HttpResponse res = host.call("POST", "/register", h,
                               std::string("{\"redirect_uris\":[\"") + fuzz::kRedirect +
                                   "\"],\"token_endpoint_auth_method\":\"" + method + "\"}");
  if (res.status != 201) fuzz::fail("setup registration failed", res.body);
  json::object o = *parseJsonObject(res.body);
  Client c{std::string(o.at("client_id").as_string()), ""};
  if (const json::value* s = o.if_contains("client_secret")) c.secret = std::string(s->as_string());
  return c;
}

// A code approved for the client, as the waiting page would collect it.
std::string liveCode(fuzz::FuzzHost& host, const Client& c) {
  HttpResponse page = host.call(
      "GET",
      "/authorize?" + encodeQuery({{"client_id", c.id}, {"redirect_uri", fuzz::kRedirect}, {"response_type", "code"},
                                   {"code_challenge", pkceChallengeOf(kVerifier)}, {"code_challenge_method", "S256"},
                                   {"scope", "desktop offline_access"}}),
      {}, "");
  const std::string id = fuzz::scriptValue(page.body, "flowId");
  const std::string ticket = fuzz::scriptValue(page.body, "ticket");
  if (page.status != 200 || id.empty() || ticket.empty()) fuzz::fail("setup authorization failed", page.body);
  // The approval has to come before the poll: the redirect is then read with at(), which throws
  // when the key is absent.
  if (!host.server().Decide(id, true).ok()) fuzz::fail("setup decision failed");
  HttpHeaders h;
  h.set("X-OAuth-Ticket", ticket);
  HttpResponse poll = host.call("GET", "/oauth/poll?id=" + queryEscape(id), h, "");
  json::object o = *parseJsonObject(poll.body);
  const std::string redirect(o.at("redirect").as_string());
  // Parses what follows the first question mark: a redirect ending in "?code=abc&state=s" gives
  // "abc".
  return parseQuery(redirect.substr(redirect.find('?') + 1))->get("code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzHost host;
  static Client clients[3] = {registerClient(host, "none"), registerClient(host, "client_secret_post"),
                              registerClient(host, "client_secret_basic")};
  static int inputs = 0;
  // All three clients are registered again after a reset, in the same order, so no input uses an
  // ID or secret from before it.
  if (++inputs % 200 == 0) {
    host.reset();
    clients[0] = registerClient(host, "none");
    clients[1] = registerClient(host, "client_secret_post");
    clients[2] = registerClient(host, "client_secret_basic");
  }
  host.tick();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // One byte steers the whole input, and the bits that pick the client overlap the higher flags.
  // For example 0x46 has bit 1 set, so a live exchange is built; 0x46 >> 2 is 17 and 17 % 3 is 2,
  // the third client; and 0x40 sends its secret in a Basic header.
  const uint8_t mode = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  if (!in.empty()) in.remove_prefix(1);
  const Client& c = clients[(mode >> 2) % 3];

  HttpHeaders headers;
  if ((mode & 1) == 0) headers.set("Content-Type", "application/x-www-form-urlencoded");
  std::string body;
  if (mode & 2) {
    // A valid exchange for the chosen client, then whatever follows.
    body = encodeQuery({{"grant_type", "authorization_code"}, {"code", liveCode(host, c)},
                        {"redirect_uri", fuzz::kRedirect}, {"code_verifier", kVerifier}});
    if (c.secret.empty()) body += "&client_id=" + c.id;
    // The bit decides, not the registered method, so a client also presents its secret in the way
    // it did not register for.
    if (!c.secret.empty() && (mode & 0x40)) {
      headers.set("Authorization", "Basic " + base64Encode(c.id + ":" + c.secret, Base64::kStd));
    } else if (!c.secret.empty()) {
      body += "&client_id=" + c.id + "&client_secret=" + c.secret;
    }
    // What follows can add parameters to the valid exchange or repeat them.
    if (!in.empty()) body += "&";
  }
  if (mode & 0x80) {
    // The first line of the rest is an Authorization header.
    const size_t nl = in.find('\n');
    // Without a newline nl is npos: the whole rest becomes the header and nothing is left for the
    // body.
    headers.set("Authorization", std::string(in.substr(0, nl)));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  body += in;
  HttpResponse res = host.call("POST", (mode & 0x20) ? "/token?x" : "/token", headers, body);
  json::object answer = fuzz::FuzzHost::checkAnswer(res);
  // Looks for the secrets of all three clients, not just the one chosen for this input.
  for (const Client& k : clients) {
    if (!k.secret.empty() && res.body.find(k.secret) != std::string::npos) fuzz::fail("client secret echoed");
  }
  if (res.body.find(kVerifier) != std::string::npos) fuzz::fail("verifier echoed");
  switch (res.status) {
    case 200: {
      const std::string access(answer.at("access_token").as_string());
      const int64_t expiresIn = answer.at("expires_in").as_int64();
      if (!access.starts_with("kc_at_") || answer.at("token_type").as_string() != "Bearer" || expiresIn <= 0 ||
          expiresIn > 1800) {
        fuzz::fail("malformed token answer", res.body);
      }
      // A well-formed token is not enough: the same host must also accept it as a bearer token.
      HttpRequest mcp;
      mcp.headers.set("Authorization", "Bearer " + access);
      if (!host.server().Authenticate(mcp)) fuzz::fail("issued access token refused");
      break;
    }
    case 400: case 401: case 429: case 503:
      break;
    default:
      fuzz::fail("unexpected status", res.body);
  }
  return 0;
}
