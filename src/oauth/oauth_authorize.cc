// The authorization endpoint with local pairing, and the poll of the
// waiting page that collects the decision.
#include "base/crypto.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"
#include "oauth/wait_page.h"

namespace korvo {

namespace {

constexpr size_t kMaxAuthorizeQuery = 8192;
constexpr size_t kMaxPollQuery = 1024;
// The state is stored with the flow until it ends, so it gets a tighter bound than the query that
// carries it.
constexpr size_t kMaxStateBytes = 2048;
constexpr size_t kMaxPollField = 100;

// Sends the browser back to the client with an error; only for redirect
// URIs that the client registered.
void errorRedirect(HttpResponse& res, const std::string& base, const std::string& redirectUri,
                   const std::string& state, std::string_view errorCode) {
  oauthSecurityHeaders(res);
  res.status = 303;
  res.headers.set("Location", oauthRedirect(base, redirectUri, state, "", errorCode));
}

}  // namespace

// Validates the request, stores an undecided flow in pending_ and answers with the page that polls
// for the decision. Until the redirect URI is matched to the client, errors are answered directly;
// after that, faults in the request go back to the client by redirect.
void OAuthServer::handleAuthorize(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  // Evaluated left to right: a request with the wrong method or without a ready base never reaches
  // the rate check.
  if (!oauthMethod(res, req, "GET") || !ready(res, req, &base) || !allowRate(res, req, "authorize")) return;
  if (req.rawQuery.size() > kMaxAuthorizeQuery) {
    return oauthError(res, 400, "invalid_request", "Authorization request is too large.");
  }
  Result<FormValues> query = parseQuery(req.rawQuery);
  // With duplicates refused, each get below has one possible answer.
  if (!query.ok() || query->hasDuplicates()) {
    return oauthError(res, 400, "invalid_request", "Malformed or duplicate authorization parameters.");
  }
  const std::string clientID = query->get("client_id");
  const std::string redirectUri = query->get("redirect_uri");
  const std::string state = query->get("state");

  std::string clientName;
  std::string clientScope;
  bool refreshAllowed = false;
  bool known = false;
  {
    // The lock covers only this lookup, and the needed fields are copied out because the entry may
    // change or vanish once it is released. The client is looked up again before the flow is
    // stored.
    MutexLock lock(&mu_);
    auto it = clients_.find(clientID);
    if (it != clients_.end()) {
      // URIs are compared as exact strings. An unknown client leaves known false too, so both
      // cases get the same answer.
      for (const std::string& r : it->second.redirects) known = known || r == redirectUri;
      clientName = it->second.name;
      clientScope = it->second.scope;
      refreshAllowed = it->second.refreshAllowed;
    }
  }
  // An address the client did not register is not trusted with a redirect.
  if (!known) return oauthError(res, 400, "invalid_request", "Client or registered redirect URI is invalid.");

  const std::string challenge = query->get("code_challenge");
  if (query->get("response_type") != "code" || query->get("code_challenge_method") != "S256" ||
      !oauthValidChallenge(challenge)) {
    return errorRedirect(res, base, redirectUri, state, "invalid_request");
  }
  if (state.size() > kMaxStateBytes) return errorRedirect(res, base, redirectUri, state, "invalid_request");
  const std::string resource = base + "/mcp";
  // The parameter is optional, but when present it must equal the base plus "/mcp" exactly.
  if (query->has("resource") && query->get("resource") != resource) {
    return errorRedirect(res, base, redirectUri, state, "invalid_target");
  }
  // Without a scope the request asks for what the client registered, as
  // registration does: a client that may refresh gets offline access, so
  // its connection outlives the first access token.
  const std::string requestedScope = query->get("scope");
  std::optional<std::string> scope = requestedScope.empty() ? std::optional<std::string>(clientScope)
                                                            : oauthScope(requestedScope);
  // The registered scope used as a default passes through the same test, so a client registered
  // with offline_access but without refreshAllowed is refused here as well.
  if (!scope || !oauthSubset(*scope, clientScope) || (scopeHas(*scope, "offline_access") && !refreshAllowed)) {
    return errorRedirect(res, base, redirectUri, state, "invalid_scope");
  }
  // Done before a flow exists, so a missing template does not use up a pending slot.
  if (Error err = loadWaitPageTemplate(); !err.ok()) {
    return oauthError(res, 500, "server_error", "The pairing page is unavailable.");
  }

  const std::string ticket = oauthRandom("", 32);
  const OAuthTime t = now();
  OAuthFlow flow;
  flow.pending.id = oauthRandom("flow_", 24);
  flow.pending.clientName = clientName;
  flow.pending.redirectURI = redirectUri;
  flow.pending.code = oauthPairingCode();
  flow.pending.scope = *scope;
  flow.pending.createdAt = t;
  flow.clientID = clientID;
  flow.resource = resource;
  flow.state = state;
  flow.challenge = challenge;
  // The flow keeps only the digest; the ticket itself goes into the page. handlePoll hashes the
  // ticket it receives and compares digests.
  flow.ticketHash = sha256(ticket);
  flow.expires = t + kFlowLifetime;
  flow.decision = OAuthDecision::kUndecided;

  // Filled before the flow is moved into pending_, after which its strings can no longer be read
  // from here.
  WaitPageData page{flow.pending.id, ticket, oauthRandom("", 18), clientName, redirectUri, flow.pending.code, *scope};
  {
    MutexLock lock(&mu_);
    cleanupLocked(t);
    auto client = clients_.find(clientID);
    // The base, the client and the persistence state may have changed while the lock was free, so
    // they are checked under the same lock that guards the insert.
    if (base_ != base || client == clients_.end() || persistenceBlockedLocked(base)) {
      return errorRedirect(res, base, redirectUri, state, "temporarily_unavailable");
    }
    // One client cannot hold every pairing slot: its newest request takes
    // the place of its oldest, preferably an undecided one.
    auto oldest = pending_.end();
    // Picks the entry to give up: an undecided one beats a decided one, and among equals the
    // earlier createdAt wins. With a decided flow from time 10 and undecided ones from 20 and 30,
    // the flow from 20 is chosen.
    size_t ofClient = 0;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.clientID != clientID) continue;
      ++ofClient;
      const bool undecided = it->second.decision == OAuthDecision::kUndecided;
      if (oldest == pending_.end()) {
        oldest = it;
        continue;
      }
      const bool oldestUndecided = oldest->second.decision == OAuthDecision::kUndecided;
      if ((undecided && !oldestUndecided) ||
          (undecided == oldestUndecided && it->second.pending.createdAt < oldest->second.pending.createdAt)) {
        oldest = it;
      }
    }
    // Runs before the global limit is tested, so a client at its own limit can still start a new
    // pairing when the table is full. The iterator is valid as long as kMaxPendingPerClient is at
    // least 1.
    if (ofClient >= kMaxPendingPerClient) pending_.erase(oldest);
    if (pending_.size() >= kMaxPending) return errorRedirect(res, base, redirectUri, state, "temporarily_unavailable");
    client->second.lastUsed = t;
    pending_.emplace(flow.pending.id, std::move(flow));
  }

  Result<std::string> html = renderWaitPage(page);
  secureZero(page.ticket.data(), page.ticket.size());
  if (!html.ok()) return oauthError(res, 500, "server_error", "The pairing page is unavailable.");
  oauthSecurityHeaders(res);
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  // The nonce must be the one handed to renderWaitPage, or the browser refuses the page's script.
  // connect-src 'self' permits the script's requests to this origin, which polling needs.
  res.headers.set("Content-Security-Policy",
                  "default-src 'none'; script-src 'nonce-" + page.nonce +
                      "'; style-src 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                      "form-action 'none'");
  res.status = 200;
  res.body = std::move(*html);
}

// Reports the state of one flow and, once it is approved, issues the authorization code. mu_ is
// held from the lookup to the end, so two polls at the same time cannot both collect a code for
// the same flow.
void OAuthServer::handlePoll(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  if (!oauthMethod(res, req, "GET") || !ready(res, req, &base) || !allowRate(res, req, "poll")) return;
  if (req.rawQuery.size() > kMaxPollQuery) {
    return oauthError(res, 400, "invalid_request", "Polling request is too large.");
  }
  Result<FormValues> query = parseQuery(req.rawQuery);
  const std::string ticket = req.headers.get("X-OAuth-Ticket");
  // query.ok() has to be tested first, since the later terms read the parsed values.
  if (!query.ok() || query->hasDuplicates() || query->get("id").size() > kMaxPollField ||
      req.headers.count("X-OAuth-Ticket") != 1 || ticket.size() > kMaxPollField) {
    return oauthError(res, 400, "invalid_request", "Invalid polling request.");
  }
  const std::string id = query->get("id");
  const std::string ticketHash = sha256(ticket);
  const OAuthTime t = now();

  MutexLock lock(&mu_);
  cleanupLocked(t);
  auto it = pending_.find(id);
  // A wrong ticket answers exactly like an unknown flow.
  if (it == pending_.end() || !constantTimeEqual(ticketHash, it->second.ticketHash)) {
    return oauthError(res, 404, "invalid_request", "Authorization request is unavailable.");
  }
  OAuthFlow& flow = it->second;
  // The flow stays in place, so the page can keep asking until it is decided or expires.
  if (flow.decision == OAuthDecision::kUndecided) return oauthJSON(res, 200, json::object{{"status", "pending"}});
  if (flow.decision == OAuthDecision::kDenied) {
    // The redirect is built before the erase because flow refers into the erased entry. The denial
    // is delivered once; a further poll gets the 404 above.
    json::object o{{"status", "denied"},
                   {"redirect", oauthRedirect(base, flow.pending.redirectURI, flow.state, "", "access_denied")}};
    pending_.erase(it);
    return oauthJSON(res, 200, std::move(o));
  }
  // flow.resource was fixed when the flow began, so a flow started under another base yields no
  // code.
  if (base_ != base || persistenceBlockedLocked(base) || flow.resource != base + "/mcp" ||
      codes_.size() >= kMaxCodes) {
    // The flow stays approved: a later poll may still succeed.
    return oauthError(res, 503, "temporarily_unavailable", "Authorization is temporarily unavailable.");
  }
  const std::string code = oauthRandom("kc_code_", 32);
  OAuthCode record;
  record.clientID = flow.clientID;
  record.redirect = flow.pending.redirectURI;
  record.resource = flow.resource;
  record.scope = flow.pending.scope;
  record.challenge = flow.challenge;
  // The lifetime counts from this poll, not from the approval, so a late poll still gets a code
  // with its full lifetime.
  record.expires = t + kCodeLifetime;
  // Stored under the digest; the plain code leaves only in the redirect.
  codes_.emplace(sha256(code), std::move(record));
  json::object o{{"status", "approved"}, {"redirect", oauthRedirect(base, flow.pending.redirectURI, flow.state, code, "")}};
  pending_.erase(it);
  oauthJSON(res, 200, std::move(o));
}

}  // namespace korvo
