// The host's own OAuth 2.1 authorization server: registered clients, pairing
// flows that wait for local approval, codes, grants, tokens and rate-limit
// buckets behind one mutex, the OAuth routes of the public listener, the
// bearer check of /mcp and the sealed saved state. Every method is safe from
// any thread; none may be called while holding mu_.
//
// Lock: mu_ guards every mutable field. The injected base function and log
// function never run while it is held, so the application's own lock is
// never taken inside it. Saves (sealing and file writes) do run under it, so
// that saves never interleave and every answer follows its save.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/form.h"
#include "base/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "oauth/oauth_snapshot.h"
#include "platform/secret_envelope.h"

namespace korvo {

// Lifetimes and capacities.
inline constexpr std::chrono::seconds kFlowLifetime{600};
inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr std::chrono::seconds kAccessLifetime{1800};
inline constexpr std::chrono::seconds kRefreshGrantLifetime{2592000};  // 30 days
inline constexpr std::chrono::seconds kBucketIdle{600};
// A used refresh token presented again by its own client this soon after its
// first use is a retry (a lost answer, parallel refreshes), not a theft; at
// most kRefreshRetryReplies such answers per token.
inline constexpr std::chrono::seconds kRefreshRetryWindow{60};
inline constexpr int kRefreshRetryReplies = 8;
// Undecided pairing requests one client may hold at once.
inline constexpr size_t kMaxPendingPerClient = 4;
inline constexpr size_t kMaxClients = 128;
inline constexpr size_t kMaxPending = 64;
inline constexpr size_t kMaxCodes = 128;
inline constexpr size_t kMaxGrants = 256;
inline constexpr size_t kMaxAccess = 4096;
inline constexpr size_t kMaxRefresh = 8192;
inline constexpr size_t kMaxBuckets = 1024;

// A pairing request as the control panel lists it.
struct OAuthPending {
  std::string id;           // flow ID
  std::string clientName;   // the client's self-reported name
  std::string redirectURI;  // redirect URI of the request
  std::string code;         // pairing code "ABCD-EF23"
  std::string scope;        // canonical scope requested
  OAuthTime createdAt = kZeroTime;
};
// {"id", "clientName", "redirectURI", "code", "scope", "createdAt"}.
json::value toJson(const OAuthPending& p);

// What the server needs from the application.
struct OAuthServerDeps {
  // The current public base URL, "" when there is none. Never called with
  // mu_ held.
  std::function<std::string()> getBase;
  // The activity log ("info", "error"). Never called with mu_ held.
  std::function<void(std::string_view level, std::string_view message)> logf;
  // https origin of the ChatGPT web client (BuildSettings::chatgptOrigin);
  // only its callback pages are accepted as redirect URIs.
  std::string chatgptOrigin;
  // The clock; the system clock when absent. Tests move time with it.
  std::function<OAuthTime()> now;
  // Seals the saved state; the current user's primitive when absent.
  std::shared_ptr<const LocalSecretPrimitive> secretPrimitive;
};

class OAuthServer;
// Builds the server with no persistence configured and a first standalone
// bearer. Also parses the waiting page, so a broken build shows at once.
std::unique_ptr<OAuthServer> NewOAuthServer(OAuthServerDeps deps);

// Records of the maps (digests are raw 32-byte strings).
struct OAuthClient {
  std::string id;
  std::string name;
  std::string method;  // "none", "client_secret_post", "client_secret_basic"
  std::string scope;   // canonical
  std::vector<std::string> redirects;
  std::string secretHash;  // 32 zero bytes for method "none"
  bool refreshAllowed = false;
  OAuthTime lastUsed = kZeroTime;
};

// What the person at the computer decided about a pairing request.
enum class OAuthDecision { kUndecided, kApproved, kDenied };

struct OAuthFlow {
  OAuthPending pending;
  std::string clientID;
  std::string resource;
  std::string state;
  std::string challenge;
  std::string ticketHash;
  OAuthTime expires = kZeroTime;
  OAuthDecision decision = OAuthDecision::kUndecided;
};

struct OAuthCode {
  std::string clientID;
  std::string redirect;
  std::string resource;
  std::string scope;
  std::string challenge;
  OAuthTime expires = kZeroTime;
};

struct OAuthGrant {
  std::string clientID;
  std::string resource;
  std::string scope;
  OAuthTime expires = kZeroTime;  // zero when noExpiry
  bool revoked = false;
  bool noExpiry = false;
};

struct OAuthAccess {
  std::string family;
  std::string scope;
  OAuthTime expires = kZeroTime;
};

struct OAuthRefresh {
  std::string family;
  std::string scope;
  OAuthTime expires = kZeroTime;  // zero: does not expire
  bool used = false;
  // In memory only: when it was first used (zero when unknown, as after a
  // restart) and how many retry answers it has had since.
  OAuthTime usedAt = kZeroTime;
  int retryReplies = 0;
};

struct OAuthBucket {
  double tokens = 0;
  OAuthTime last = kZeroTime;
};

class OAuthServer final {
 public:
  explicit OAuthServer(OAuthServerDeps deps);
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  // Adds the seven OAuth routes (exact paths). The server must outlive them.
  void Mount(std::unordered_map<std::string, HttpHandler>& routes);

  // The request carries a valid access token or the standalone bearer.
  // May first sync a changed public base, which revokes and saves, and
  // waits for mu_, which saves hold.
  bool Authenticate(const HttpRequest& req) EXCLUDES(mu_);
  // The same decision without waiting, for a thread that must not block (an
  // HTTP server's I/O thread): nothing when mu_ is held elsewhere or the
  // public base changed since it was last synced, which is left to
  // Authenticate. Never saves or logs; a request its headers alone refuse
  // is refused at once.
  std::optional<bool> TryAuthenticate(const HttpRequest& req) EXCLUDES(mu_);
  // The 401 answer that starts OAuth discovery.
  void Challenge(HttpResponse& res, const HttpRequest& req) EXCLUDES(mu_);

  std::string BearerToken() const EXCLUDES(mu_);
  // Revokes every flow, code, grant and token and rotates the standalone
  // bearer; clients stay. Saves, and returns (after logging) a save error.
  Error RevokeAll() EXCLUDES(mu_);
  // Undecided pairing requests, newest first; never null.
  std::vector<OAuthPending> Pending() EXCLUDES(mu_);
  Error Decide(std::string_view id, bool approve) EXCLUDES(mu_);
  // Distinct clients with a live, unrevoked grant.
  int AuthorizedClients() EXCLUDES(mu_);
  // Configures the saved state: the data directory and the fixed base
  // ("https://" + hostname of a named tunnel, "" otherwise).
  Error SetPersistence(const std::string& dir, const std::string& base) EXCLUDES(mu_);
  // Refresh-capable grants without expiry (the setting connectionNoExpiry).
  Error SetNoExpiry(bool enabled) EXCLUDES(mu_);
  // The failure that currently pauses remote authorization, or none.
  Error PersistenceError() const EXCLUDES(mu_);

 private:
  OAuthTime now() const { return now_(); }
  void logf(std::string_view level, std::string_view message) const { logf_(level, message); }

  // Bearer checks: whether the digest of a presented token is accepted at
  // time now for base, the base the caller synced.
  bool authenticateLocked(const std::string& digest, const std::string& base, OAuthTime now) REQUIRES(mu_);

  // Lifecycle.
  std::string syncBase() EXCLUDES(mu_);
  void revokeLocked(bool rotateBearer) REQUIRES(mu_);
  void cleanupLocked(OAuthTime now) REQUIRES(mu_);
  bool persistenceBlockedLocked(const std::string& base) const REQUIRES(mu_);
  bool tokenCapacityLocked(bool newGrant, bool withRefresh) const REQUIRES(mu_);
  // Removes the least recently used client that has no live grant, no
  // pairing request and no code, with its dead grants and their tokens.
  // False when every client is in use.
  bool evictIdleClientLocked(OAuthTime now) REQUIRES(mu_);

  // Guards.
  bool ready(HttpResponse& res, const HttpRequest& req, std::string* base) EXCLUDES(mu_);
  bool allowRate(HttpResponse& res, const HttpRequest& req, std::string_view name) EXCLUDES(mu_);
  // Refills the bucket to time t; true when it holds a whole token, which is
  // spent when charge is set. A missing bucket starts full unless the table
  // is full, which refuses.
  bool rateBucketLocked(const std::string& key, double capacity, double refillPerSecond, OAuthTime t, bool charge)
      REQUIRES(mu_);

  // Endpoints.
  void handleMetadata(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void handleResourceMetadata(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void handleRegister(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void handleAuthorize(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void handlePoll(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void handleToken(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);

  // Token endpoint steps; *saveErr receives a failed save for logging
  // after the lock is released.
  void tokenLocked(const HttpRequest& req, HttpResponse& res, const std::string& base, const FormValues& form,
                   OAuthTime now, Error* saveErr) REQUIRES(mu_);
  OAuthClient* tokenClientLocked(const HttpRequest& req, const FormValues& form) REQUIRES(mu_);
  // The request authenticates a client and presents one of that client's
  // codes or refresh tokens: it is rate limited apart from anonymous ones.
  bool tokenCredentialedLocked(const HttpRequest& req, const FormValues& form) REQUIRES(mu_);
  json::object issueTokensLocked(const std::string& family, const std::string& scope, OAuthTime now,
                                 bool withRefresh) REQUIRES(mu_);

  // Persistence.
  Error savePersistentLocked() REQUIRES(mu_);
  Error persistenceFailureLocked(const Error& cause) REQUIRES(mu_);
  OAuthSavedState snapshotPersistentLocked(OAuthTime now) REQUIRES(mu_);
  void restorePersistentLocked(const OAuthSavedState& snapshot) REQUIRES(mu_);
  Error loadSavedStateLocked(const std::string& fixed, bool* restored) REQUIRES(mu_);
  // The decoded oauth-state.enc; nothing when there is none.
  Result<std::optional<OAuthSavedState>> readSavedStateLocked() REQUIRES(mu_);
  std::string markerPath() const REQUIRES(mu_);
  std::string statePath() const REQUIRES(mu_);

  // Fixed after construction.
  const std::function<std::string()> getBase_;
  const std::function<void(std::string_view, std::string_view)> logf_;
  const std::function<OAuthTime()> now_;
  const std::string chatgptOrigin_;
  const std::shared_ptr<const LocalSecretPrimitive> secrets_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  std::string base_ GUARDED_BY(mu_);
  std::string bearer_ GUARDED_BY(mu_);
  std::string bearerHash_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthClient> clients_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthFlow> pending_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthCode> codes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthGrant> grants_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthAccess> access_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthRefresh> refresh_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OAuthBucket> rates_ GUARDED_BY(mu_);
  std::string persistDir_ GUARDED_BY(mu_);
  std::string persistBase_ GUARDED_BY(mu_);
  bool persistConfigured_ GUARDED_BY(mu_) = false;
  Error persistErr_ GUARDED_BY(mu_);
  bool noExpiryGrants_ GUARDED_BY(mu_) = false;
};

}  // namespace korvo
