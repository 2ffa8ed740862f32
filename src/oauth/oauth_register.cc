// Routes, discovery metadata (RFC 8414, RFC 9728) and dynamic client
// registration (RFC 7591).
#include "base/crypto.h"
#include "base/utf8.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"

namespace korvo {

namespace {

constexpr size_t kMaxRegistrationBody = 16384;
constexpr std::string_view kDefaultClientName = "ChatGPT OAuth client";

// The client's metadata as sent. An absent field stays empty, and handleRegister then fills in the
// default or refuses the request.
struct RegistrationRequest {
  std::string clientName;
  std::vector<std::string> redirectUris;
  std::string tokenEndpointAuthMethod;
  std::vector<std::string> grantTypes;
  std::vector<std::string> responseTypes;
  std::string scope;
};

// A JSON null counts as a request with no fields, so it is refused later for its missing redirect
// URIs and not as invalid JSON. Reading stops at the first field of the wrong type and may leave
// *r half filled, so the caller must not use it after an error.
Error decodeRegistration(const json::value& doc, RegistrationRequest* r) {
  if (doc.is_null()) return Error();  // every field stays empty
  if (!doc.is_object()) return errorf("json: cannot unmarshal %s into a registration", jsonKindName(doc));
  JsonReader reader(doc.get_object());
  RETURN_IF_ERROR(reader.str("client_name", &r->clientName));
  RETURN_IF_ERROR(reader.strList("redirect_uris", &r->redirectUris));
  RETURN_IF_ERROR(reader.str("token_endpoint_auth_method", &r->tokenEndpointAuthMethod));
  RETURN_IF_ERROR(reader.strList("grant_types", &r->grantTypes));
  RETURN_IF_ERROR(reader.strList("response_types", &r->responseTypes));
  return reader.str("scope", &r->scope);
}

json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// Shared by both metadata documents so that their scope lists cannot drift apart.
json::array scopesSupported() { return json::array{"desktop", "offline_access"}; }

}  // namespace

// Each handler captures this, so the server must outlive the route table. An existing route with
// the same path is replaced.
void OAuthServer::Mount(std::unordered_map<std::string, HttpHandler>& routes) {
  auto bind = [this](void (OAuthServer::*handler)(const HttpRequest&, HttpResponse&)) {
    return [this, handler](const HttpRequest& req, HttpResponse& res) { (this->*handler)(req, res); };
  };
  routes["/register"] = bind(&OAuthServer::handleRegister);
  routes["/authorize"] = bind(&OAuthServer::handleAuthorize);
  routes["/oauth/poll"] = bind(&OAuthServer::handlePoll);
  routes["/token"] = bind(&OAuthServer::handleToken);
  routes["/.well-known/oauth-authorization-server"] = bind(&OAuthServer::handleMetadata);
  routes["/.well-known/oauth-protected-resource"] = bind(&OAuthServer::handleResourceMetadata);
  // RFC 9728 puts the well-known segment before the resource's path, so the resource at /mcp is
  // looked up here. Both paths give the same document.
  routes["/.well-known/oauth-protected-resource/mcp"] = bind(&OAuthServer::handleResourceMetadata);
}

// The guards write their own error answer, so a false result just returns. Each endpoint URL is
// built from the base that ready() has just synchronised, so the document follows a change of the
// public address.
void OAuthServer::handleMetadata(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  if (!oauthMethod(res, req, "GET") || !ready(res, req, &base)) return;
  json::object o;
  o["issuer"] = base;
  o["authorization_endpoint"] = base + "/authorize";
  o["token_endpoint"] = base + "/token";
  o["registration_endpoint"] = base + "/register";
  o["response_types_supported"] = json::array{"code"};
  o["grant_types_supported"] = json::array{"authorization_code", "refresh_token"};
  o["token_endpoint_auth_methods_supported"] = json::array{"none", "client_secret_post", "client_secret_basic"};
  o["code_challenge_methods_supported"] = json::array{"S256"};
  o["scopes_supported"] = scopesSupported();
  o["authorization_response_iss_parameter_supported"] = true;
  oauthJSON(res, 200, std::move(o));
}

// The resource and its authorization server share one base: the resource is the base plus "/mcp",
// and the server is the base itself, equal to the issuer in handleMetadata.
void OAuthServer::handleResourceMetadata(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  if (!oauthMethod(res, req, "GET") || !ready(res, req, &base)) return;
  json::object o;
  o["resource"] = base + "/mcp";
  o["authorization_servers"] = json::array{json::value(base)};
  o["scopes_supported"] = scopesSupported();
  o["bearer_methods_supported"] = json::array{"header"};
  oauthJSON(res, 200, std::move(o));
}

// The rate check comes last among the guards, so a wrong method or a paused server costs the
// caller no budget. That budget is a burst of 8 registrations, then one every 10 seconds.
void OAuthServer::handleRegister(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  if (!oauthMethod(res, req, "POST") || !ready(res, req, &base) || !allowRate(res, req, "register")) return;
  if (mediaType(req.headers.get("Content-Type")) != "application/json") {
    return oauthError(res, 415, "invalid_request", "Registration requires application/json.");
  }

  // The first document is decoded from at most the body limit; anything
  // after it, including the limit being exceeded, means a second document.
  const std::string_view body = req.body;
  const bool overLimit = req.bodyTooLarge || body.size() > kMaxRegistrationBody;
  // With a 20000-byte body only the first 16384 bytes are looked at. A document that ends within
  // them is decoded and then refused because more follows; one that is cut off by the limit is
  // reported as invalid JSON.
  const std::string_view window = overLimit ? body.substr(0, kMaxRegistrationBody) : body;
  const size_t end = firstJsonValueEnd(window);
  RegistrationRequest r;
  bool decoded = false;
  if (end != std::string_view::npos) {
    Result<json::value> doc = parseJson(window.substr(0, end));
    decoded = doc.ok() && decodeRegistration(*doc, &r).ok();
  }
  if (!decoded) return oauthError(res, 400, "invalid_client_metadata", "Invalid registration JSON.");
  // White space after the document is allowed, such as a final line feed.
  if (overLimit || !isJsonSpace(window.substr(end))) {
    return oauthError(res, 400, "invalid_client_metadata", "Only one JSON document is allowed.");
  }

  if (r.redirectUris.empty() || r.redirectUris.size() > 8) {
    return oauthError(res, 400, "invalid_redirect_uri", "Register between one and eight ChatGPT redirect URIs.");
  }
  // One unsupported URI refuses the whole registration; the list is never trimmed to its valid
  // entries.
  for (const std::string& uri : r.redirectUris) {
    if (!oauthValidRedirect(uri, chatgptOrigin_)) {
      return oauthError(res, 400, "invalid_redirect_uri", "Only exact supported ChatGPT callback URIs are allowed.");
    }
  }
  std::string name(trimSpace(r.clientName));
  if (name.empty()) name = kDefaultClientName;
  // The limit counts bytes, not characters: 54 characters of three UTF-8 bytes each make 162 and
  // are refused. It applies after trimming, so surrounding spaces do not count.
  if (name.size() > 160 || hasControlCharacter(name)) {
    return oauthError(res, 400, "invalid_client_metadata", "Client name is invalid.");
  }
  // client_secret_basic is the default of RFC 7591, so a client without a secret has to ask for
  // "none" explicitly.
  std::string method = r.tokenEndpointAuthMethod.empty() ? "client_secret_basic" : r.tokenEndpointAuthMethod;
  if (method != "none" && method != "client_secret_post" && method != "client_secret_basic") {
    return oauthError(res, 400, "invalid_client_metadata", "Unsupported token authentication method.");
  }
  if (r.responseTypes.empty()) r.responseTypes = {"code"};
  if (r.responseTypes.size() != 1 || r.responseTypes[0] != "code") {
    return oauthError(res, 400, "invalid_client_metadata", "Only authorization code responses are supported.");
  }
  // A client that names no grant types may also refresh.
  if (r.grantTypes.empty()) r.grantTypes = {"authorization_code", "refresh_token"};
  bool codeGrant = false;
  bool refreshAllowed = false;
  // The loop only sets flags, so order and repeats do not matter. "refresh_token" alone passes the
  // loop and is refused below, since a refresh token can only follow a code.
  for (const std::string& g : r.grantTypes) {
    if (g == "authorization_code") {
      codeGrant = true;
    } else if (g == "refresh_token") {
      refreshAllowed = true;
    } else {
      return oauthError(res, 400, "invalid_client_metadata", "Unsupported grant type.");
    }
  }
  if (!codeGrant) return oauthError(res, 400, "invalid_client_metadata", "Authorization code grant is required.");
  // The default scope follows the grant types, and a requested scope replaces it. Asking for
  // offline_access with only the authorization_code grant is refused, while "desktop" with the
  // refresh grant is accepted and narrows the scope.
  std::string scope = refreshAllowed ? "desktop offline_access" : "desktop";
  if (!r.scope.empty()) {
    std::optional<std::string> canonical = oauthScope(r.scope);
    if (!canonical || (scopeHas(*canonical, "offline_access") && !refreshAllowed)) {
      return oauthError(res, 400, "invalid_client_metadata", "Unsupported scope.");
    }
    scope = *canonical;
  }

  OAuthClient client;
  client.id = oauthRandom("kc_client_", 24);
  client.name = name;
  client.method = method;
  client.scope = scope;
  client.redirects = r.redirectUris;
  client.refreshAllowed = refreshAllowed;
  client.lastUsed = now();
  // Has the length of a SHA-256 digest, so the field is 32 bytes wide for every method.
  client.secretHash = std::string(32, '\0');
  std::string secret;
  if (method != "none") {
    // The plain secret exists only in this call and in its answer; the client record keeps just
    // the hash, so it cannot be shown again later.
    secret = oauthRandom("kc_secret_", 32);
    client.secretHash = sha256(secret);
  }

  // Copied now because the client is moved into clients_ below, while the answer still needs both
  // values.
  const std::string clientID = client.id;
  const OAuthTime issued = client.lastUsed;
  Error saveErr;
  {
    MutexLock lock(&mu_);
    // The base is checked again under the lock because it may have changed since ready().
    // Otherwise a client of the old address could be added after syncBase had cleared the
    // registrations.
    if (base_ != base || persistenceBlockedLocked(base)) {
      return oauthError(res, 503, "temporarily_unavailable", "Connection settings changed. Reconnect this app.");
    }
    if (clients_.size() >= kMaxClients) evictIdleClientLocked(now());
    // Eviction finds no victim when every client is in use, so the size is tested again before
    // anything is added.
    if (clients_.size() >= kMaxClients) {
      return oauthError(res, 429, "temporarily_unavailable",
                        "Client registration capacity reached. Reuse a connection or reset the local OAuth state.");
    }
    clients_.emplace(clientID, std::move(client));
    // Saved under the same lock as the insertion, so no other change comes between the two. The
    // 201 answer is sent only if this succeeds.
    saveErr = savePersistentLocked();
  }
  if (!saveErr.ok()) {
    logf("error", saveErr.message());
    return oauthError(res, 503, "temporarily_unavailable",
                      "Client registration could not be saved. Check the local control panel.");
  }

  json::object o;
  o["client_id"] = clientID;
  o["client_id_issued_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count();
  o["client_name"] = name;
  o["redirect_uris"] = stringArray(r.redirectUris);
  o["token_endpoint_auth_method"] = method;
  o["grant_types"] = stringArray(r.grantTypes);
  o["response_types"] = json::array{"code"};
  o["scope"] = scope;
  // Clients using "none" get neither member. An expiry of 0 means in RFC 7591 that the secret does
  // not expire.
  if (!secret.empty()) {
    o["client_secret"] = secret;
    o["client_secret_expires_at"] = 0;
  }
  oauthJSON(res, 201, std::move(o));
  secureZero(secret.data(), secret.size());
}

}  // namespace korvo
