// Cost of the OAuth server's hot paths: the bearer check every /mcp request
// makes, and a token exchange at /token (refresh rotation and code exchange),
// without and with the sealed saved state.
// Usage: bench_oauth_bench [iterations (default 20000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/form.h"
#include "base/json.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"
#include "platform/secret_envelope.h"

namespace {

using namespace korvo;
using Steady = std::chrono::steady_clock;

// Calls the server's mounted route handlers directly, so the timings hold no socket or HTTP
// parsing. A run builds one server, registers a client, pairs it 50 times, then times refresh
// rotation and code exchange, and in memory the bearer checks too. The server reads a clock that
// moves only through tick, so expiry and rate limits follow the calls made here and not real time.
// The in-memory run comes first, and the run with a data directory follows only if it succeeded.
constexpr char kBase[] = "https://korvo.example.com";
constexpr char kRedirect[] = "https://chatgpt.com/connector_platform_oauth_redirect";
constexpr char kVerifier[] = "bench-verifier-0123456789012345678901234567890";

class Bench {
 public:
  explicit Bench(std::shared_ptr<const LocalSecretPrimitive> primitive) {
    OAuthServerDeps deps;
    deps.getBase = [] { return std::string(kBase); };
    deps.chatgptOrigin = "https://chatgpt.com";
    // Captures this, so a Bench must stay at one address while its server lives; a moved Bench
    // would leave the server reading the old object's clock.
    deps.now = [this] { return now_; };
    deps.secretPrimitive = std::move(primitive);
    server_ = NewOAuthServer(std::move(deps));
    server_->Mount(routes_);
  }

  OAuthServer& server() { return *server_; }
  // Moves the clock far enough that no rate limit decides.
  void tick(int seconds = 10) { now_ += std::chrono::seconds(seconds); }

  HttpResponse call(const std::string& method, const std::string& target, HttpHeaders headers, std::string body) {
    HttpRequest req;
    req.method = method;
    // Splits the target by hand: "/oauth/poll?id=abc" gives path "/oauth/poll" and rawQuery
    // "id=abc". Without a '?', substr(0, npos) keeps the whole target as the path.
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.remoteAddr = "198.51.100.7:4000";
    HttpResponse res;
    // A path that was not mounted throws from at() and ends the benchmark, so a mistyped route
    // cannot be timed as an empty answer.
    routes_.at(req.path)(req, res);
    return res;
  }

  // Registers a client that has no secret, which is why the later token forms carry just
  // client_id.
  std::string registerPublicClient() {
    HttpHeaders h;
    h.set("Content-Type", "application/json");
    HttpResponse res = call("POST", "/register", h,
                            std::string("{\"redirect_uris\":[\"") + kRedirect + "\"],\"token_endpoint_auth_method\":\"none\"}");
    return std::string(parseJsonObject(res.body)->at("client_id").as_string());
  }

  // Plays the browser and the owner in turn. The authorize page yields a flow id and a ticket,
  // Decide approves that flow, and the poll, which presents the ticket, returns the redirect whose
  // query holds the code. The approval has to come before the poll, since the redirect is read
  // from a single poll without waiting.
  std::string approvedCode(const std::string& clientId) {
    tick(2);
    HttpResponse page = call("GET",
                             "/authorize?" + encodeQuery({{"client_id", clientId},
                                                          {"redirect_uri", kRedirect},
                                                          {"response_type", "code"},
                                                          {"code_challenge", pkceChallengeOf(kVerifier)},
                                                          {"code_challenge_method", "S256"},
                                                          {"scope", "desktop offline_access"}}),
                             {}, "");
    // The matches hold iterators into page.body, so page must stay alive and unchanged until both
    // strings have been used.
    std::smatch id, ticket;
    std::regex_search(page.body, id, std::regex("var flowId = \"([^\"]+)\";"));
    std::regex_search(page.body, ticket, std::regex("var ticket = \"([^\"]+)\";"));
    server_->Decide(id[1].str(), true).discard();
    HttpHeaders h;
    h.set("X-OAuth-Ticket", ticket[1].str());
    HttpResponse poll = call("GET", "/oauth/poll?id=" + queryEscape(id[1].str()), h, "");
    const std::string redirect(parseJsonObject(poll.body)->at("redirect").as_string());
    return parseQuery(redirect.substr(redirect.find('?') + 1))->get("code");
  }

  HttpResponse token(const std::vector<std::pair<std::string, std::string>>& form) {
    HttpHeaders h;
    h.set("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", "/token", h, encodeQuery(form));
  }

 private:
  // Declared before routes_ so that it is destroyed after it: the handlers go before the server
  // they were mounted from.
  std::unique_ptr<OAuthServer> server_;
  std::unordered_map<std::string, HttpHandler> routes_;
  OAuthTime now_ = OAuthTime(std::chrono::seconds(1765800000));
};

// Average wall time over all iterations, including whatever else the callable does. 2000
// iterations taking 1 ms give 1000000 / 2000 = 500 ns. The count must be at least 1, which the
// callers ensure by clamping.
template <class F>
double nsPerOp(int iterations, F&& f) {
  const auto start = Steady::now();
  for (int i = 0; i < iterations; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / iterations;
}

void report(const char* what, double ns) { std::printf("%-58s %12.0f ns/op\n", what, ns); }

bool ok(const HttpResponse& res, const char* what) {
  if (res.status == 200) return true;
  std::fprintf(stderr, "%s failed: %d %s\n", what, res.status, res.body.c_str());
  return false;
}

int run(int iterations, const std::string& dataDir, std::shared_ptr<const LocalSecretPrimitive> primitive) {
  const bool persistent = !dataDir.empty();
  Bench b(primitive);
  // Done before the client is registered, so the setup grants are also made with persistence on.
  if (persistent && !b.server().SetPersistence(dataDir, kBase).ok()) {
    std::fprintf(stderr, "persistence could not be configured\n");
    return 1;
  }
  const char* suffix = persistent ? " (saved state)" : " (in memory)";
  const std::string client = b.registerPublicClient();

  // A realistic table: 50 connected apps, each with a live grant.
  std::vector<std::string> access;
  std::string refresh;
  // Each round spends a fresh code of the same client. All 50 access tokens are kept, but just the
  // last refresh token, which starts the rotation chain below.
  for (int i = 0; i < 50; ++i) {
    HttpResponse res = b.token({{"grant_type", "authorization_code"},
                                {"code", b.approvedCode(client)},
                                {"redirect_uri", kRedirect},
                                {"code_verifier", kVerifier},
                                {"client_id", client}});
    if (!ok(res, "setup exchange")) return 1;
    json::object o = *parseJsonObject(res.body);
    access.push_back(std::string(o.at("access_token").as_string()));
    refresh = std::string(o.at("refresh_token").as_string());
  }

  if (!persistent) {
    HttpRequest valid;
    valid.headers.set("Authorization", "Bearer " + access.back());
    HttpRequest standalone;
    standalone.headers.set("Authorization", "Bearer " + b.server().BearerToken());
    HttpRequest wrong;
    wrong.headers.set("Authorization", "Bearer kc_at_" + std::string(43, 'x'));
    // The call stands left of && in each lambda below so that it runs on every iteration. With the
    // operands swapped, one wrong answer would short-circuit the rest and the loop would time
    // nothing.
    bool all = true;
    report("Authenticate, valid access token (50 grants)",
           nsPerOp(iterations, [&](int) { all = b.server().Authenticate(valid) && all; }));
    report("Authenticate, standalone bearer",
           nsPerOp(iterations, [&](int) { all = b.server().Authenticate(standalone) && all; }));
    report("Authenticate, unknown token",
           nsPerOp(iterations, [&](int) { all = !b.server().Authenticate(wrong) && all; }));
    if (!all) {
      std::fprintf(stderr, "bearer check gave a wrong answer\n");
      return 1;
    }
  }

  // Exchanges get fewer rounds than bearer checks: the default 20000 gives 2000 in memory and 200
  // with saved state. The floor of 1 keeps small arguments, such as 50 / 100 = 0, from dividing by
  // zero in the averages.
  const int exchanges = persistent ? std::max(1, iterations / 100) : std::max(1, iterations / 10);
  bool good = true;
  // The rounds form a chain, each presenting the refresh token that the previous answer returned.
  // The figure therefore includes encoding the form and parsing the answer.
  report((std::string("/token refresh rotation") + suffix).c_str(), nsPerOp(exchanges, [&](int) {
           b.tick();
           HttpResponse res = b.token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client}});
           good = ok(res, "refresh") && good;
           // After a failure the old token stays in place and good is already false, so the run
           // reports an error at its end.
           if (res.status == 200) refresh = std::string(parseJsonObject(res.body)->at("refresh_token").as_string());
         }));

  // Code exchange alone: the pairing steps before it are not timed. Codes
  // live 120 s of bench time, so a few dozen at a time.
  std::vector<std::string> codes;
  // Making 40 codes takes 80 s of bench time, at 2 s each, and redeeming adds 1 s per code. The
  // first code is then 79 s old when used and the last 40 s, all within the 120 s limit; many more
  // codes would let the first ones expire.
  const int codeRuns = std::min(exchanges, 40);
  for (int i = 0; i < codeRuns; ++i) codes.push_back(b.approvedCode(client));
  double total = 0;
  for (int i = 0; i < codeRuns; ++i) {
    b.tick(1);
    const auto start = Steady::now();
    HttpResponse res = b.token({{"grant_type", "authorization_code"},
                                {"code", codes[i]},
                                {"redirect_uri", kRedirect},
                                {"code_verifier", kVerifier},
                                {"client_id", client}});
    total += std::chrono::duration<double, std::nano>(Steady::now() - start).count();
    good = ok(res, "code exchange") && good;
  }
  report((std::string("/token code exchange") + suffix).c_str(), total / codeRuns);
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, which the clamp turns into a single iteration.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvo-oauth-bench-" + hexEncode(randomBytes(6)));
  std::filesystem::create_directories(dir / "keys");
  std::shared_ptr<const LocalSecretPrimitive> primitive = newUserSecretPrimitive((dir / "keys").string());
  int rc = run(iterations, "", primitive);
  if (rc == 0) rc = run(iterations, (dir / "data").string(), primitive);
  // The error_code overload keeps a failed cleanup from throwing, so the exit code still tells how
  // the runs went. Both Bench objects are gone by now, as each lives inside run.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
