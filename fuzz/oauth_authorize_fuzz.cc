// /authorize with arbitrary query strings, then the poll of whatever page it
// answered: the browser only ever goes back to a registered address, and the
// page never carries markup from the request.
#include <cstddef>
#include <cstdint>

#include "base/form.h"
#include "oauth/oauth_util.h"
#include "oauth_fuzz_support.h"

using namespace korvo;

namespace {

// Turns each input into an authorize request and follows the answer: an error redirect, a refusal,
// or a page whose flow is then decided and polled. The first byte holds flags and the rest is
// query text. The server and its client persist between inputs, so a result can depend on earlier
// ones. Both are renewed together every 200 inputs, because a fresh server does not know the old
// client.
std::string registerClient(fuzz::FuzzHost& host) {
  HttpHeaders h;
  h.set("Content-Type", "application/json");
  HttpResponse res = host.call("POST", "/register", h,
                               std::string("{\"redirect_uris\":[\"") + fuzz::kRedirect +
                                   "\"],\"token_endpoint_auth_method\":\"none\"}");
  if (res.status != 201) fuzz::fail("setup registration failed", res.body);
  return std::string(parseJsonObject(res.body)->at("client_id").as_string());
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzHost host;
  static std::string clientId = registerClient(host);
  static int inputs = 0;
  if (++inputs % 200 == 0) {
    host.reset();
    clientId = registerClient(host);
  }
  host.tick();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An empty input means mode 0 and skips remove_prefix, which is undefined on an empty view.
  const uint8_t mode = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  if (!in.empty()) in.remove_prefix(1);

  // Half the inputs start from a valid request so that the fuzzer explores
  // the checks behind the client lookup.
  std::string query;
  if (mode & 1) {
    query = encodeQuery({{"client_id", clientId}, {"redirect_uri", fuzz::kRedirect}}) + "&";
  }
  if (mode & 2) {
    query += "response_type=code&code_challenge_method=S256&code_challenge=" +
             pkceChallengeOf("fuzz-verifier-0123456789012345678901234567890") + "&";
  }
  // The fuzzed text goes last, so it can repeat parameters already set as well as add new ones.
  // Mode 3 followed by "state=x" gives a complete request with a state.
  query += in;
  HttpResponse res = host.call("GET", "/authorize?" + query, {}, "");
  fuzz::FuzzHost::checkAnswer(res);
  if (res.status == 303) {
    const std::string location = res.headers.get("Location");
    // The trailing "?" is part of the check: without it, a longer path that merely begins with the
    // registered address would pass.
    if (location.rfind(std::string(fuzz::kRedirect) + "?", 0) != 0) fuzz::fail("redirect to an unregistered address", location);
    Result<FormValues> q = parseQuery(location.substr(location.find('?') + 1));
    // Nobody has approved anything yet, so a redirect at this stage must carry an error and the
    // issuer, and no code.
    if (!q.ok() || q->get("error").empty() || q->has("code") || q->get("iss") != fuzz::kBase) {
      fuzz::fail("error redirect malformed", location);
    }
    return 0;
  }
  if (res.status != 200) {
    if (res.status != 400 && res.status != 429 && res.status != 503) fuzz::fail("unexpected status", res.body);
    return 0;
  }
  // The page has exactly one script element of its own. The needles omit the closing bracket so
  // that a tag with attributes is counted as well.
  if (count(res.body, "<script") != 1 || count(res.body, "</script") != 1) fuzz::fail("markup injected", res.body);
  if (host.server().Pending().size() > kMaxPending) fuzz::fail("pending beyond capacity");

  const std::string flowId = fuzz::scriptValue(res.body, "flowId");
  const std::string ticket = fuzz::scriptValue(res.body, "ticket");
  if (flowId.empty() || ticket.empty()) fuzz::fail("page without flow or ticket");
  // Bit 4 chooses approval or denial, so mode 4 approves and mode 0 denies. Either decision must
  // leave the flow ready for the poll below.
  if (!host.server().Decide(flowId, (mode & 4) != 0).ok()) fuzz::fail("fresh flow cannot be decided");
  HttpHeaders h;
  h.set("X-OAuth-Ticket", ticket);
  HttpResponse poll = host.call("GET", "/oauth/poll?id=" + queryEscape(flowId), h, "");
  json::object answer = fuzz::FuzzHost::checkAnswer(poll);
  if (poll.status != 200) fuzz::fail("decided flow not collected", poll.body);
  const std::string redirect(answer.at("redirect").as_string());
  if (redirect.rfind(std::string(fuzz::kRedirect) + "?", 0) != 0) fuzz::fail("poll redirect elsewhere", redirect);
  Result<FormValues> q = parseQuery(redirect.substr(redirect.find('?') + 1));
  // The sum must be 1, so a redirect with both code and error, neither, or one of them twice
  // fails.
  if (!q.ok() || q->count("code") + q->count("error") != 1 || q->count("state") > 1) fuzz::fail("poll redirect malformed", redirect);
  return 0;
}
