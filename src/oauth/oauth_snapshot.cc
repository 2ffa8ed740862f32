/*
 * Turns the saved OAuth records into compact JSON and back, and hands out a decoded state only
 * when the whole of it is consistent. Decoding has three stages: the first JSON value is cut out
 * and parsed, the decode functions copy its members into records while checking names and types,
 * and validate then judges the values. Validation goes from clients to grants to access tokens to
 * refresh tokens, because each kind is checked against records already accepted. Encoding applies
 * none of these rules, so a state that breaks one can be written but will be refused when it is
 * loaded.
 */
#include "oauth/oauth_snapshot.h"

#include <initializer_list>
#include <set>
#include <unordered_map>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "oauth/oauth_util.h"
#include "platform/local_time.h"

namespace korvo {

namespace {

using namespace std::chrono;

// An empty list becomes null, in line with the record lists of the snapshot. A client saved that
// way does not load again, since validate wants at least one redirect.
json::value stringList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// Every member must name a field of the record (by jsonNameMatches); the
// first that does not is the error.
Error checkKnown(const json::object& o, std::initializer_list<std::string_view> names) {
  for (const auto& member : o) {
    const std::string_view key(member.key().data(), member.key().size());
    bool known = false;
    for (std::string_view n : names) known = known || jsonNameMatches(key, n);
    if (!known) return errorf("json: unknown field \"%s\"", key);
  }
  return Error();
}

// A time as an RFC 3339 text; null leaves the value as it is.
Error readTime(const JsonReader& r, std::string_view name, OAuthTime* out) {
  // A missing time is no error at this stage: the field keeps kZeroTime, and validate decides
  // whether zero is allowed there. It is for a no-expiry grant, but not for savedAt or lastUsed.
  const json::value* v = r.raw(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return Error::make("Time.UnmarshalJSON: input is not a JSON string");
  const std::string_view text(v->get_string().data(), v->get_string().size());
  Result<OAuthTime> t = parseRfc3339(text);
  if (!t.ok()) return errorf("parsing time \"%s\": %w", text, t.error());
  *out = *t;
  return Error();
}

// A list of records: null or absent is empty, a null element is a zero record.
template <class T>
Error readRecords(const JsonReader& r, std::string_view name, std::vector<T>* out,
                  Error (*decodeOne)(const json::object&, T*)) {
  const json::value* v = r.raw(name);
  if (v == nullptr) return Error();
  out->clear();
  if (v->is_null()) return Error();
  if (!v->is_array()) return errorf("json: cannot unmarshal %s into field \"%s\" of type list", jsonKindName(*v), name);
  for (const json::value& e : v->get_array()) {
    // A null element keeps the defaults and is still appended, so it counts towards the capacity
    // limits. It does not survive validate: an empty client ID, grant owner or token hash is
    // refused there.
    T record;
    if (e.is_object()) {
      RETURN_IF_ERROR(decodeOne(e.get_object(), &record));
    } else if (!e.is_null()) {
      return errorf("json: cannot unmarshal %s into field \"%s\" of type object", jsonKindName(e), name);
    }
    out->push_back(std::move(record));
  }
  return Error();
}

// Names are checked before any value is read, so an unknown member is reported ahead of a wrong
// type. Members that are missing keep the defaults of the record; like the other decoders, this
// one leaves it to validate to notice a required value that is absent.
Error decodeClient(const json::object& o, OAuthSavedClient* c) {
  RETURN_IF_ERROR(checkKnown(o, {"id", "name", "method", "scope", "redirects", "secretHash", "refreshAllowed", "lastUsed"}));
  JsonReader r(o);
  RETURN_IF_ERROR(r.str("id", &c->id));
  RETURN_IF_ERROR(r.str("name", &c->name));
  RETURN_IF_ERROR(r.str("method", &c->method));
  RETURN_IF_ERROR(r.str("scope", &c->scope));
  RETURN_IF_ERROR(r.strList("redirects", &c->redirects));
  RETURN_IF_ERROR(r.str("secretHash", &c->secretHash));
  RETURN_IF_ERROR(r.boolean("refreshAllowed", &c->refreshAllowed));
  return readTime(r, "lastUsed", &c->lastUsed);
}

Error decodeGrant(const json::object& o, OAuthSavedGrant* g) {
  RETURN_IF_ERROR(checkKnown(o, {"id", "clientID", "resource", "scope", "expires", "revoked", "noExpiry"}));
  JsonReader r(o);
  RETURN_IF_ERROR(r.str("id", &g->id));
  RETURN_IF_ERROR(r.str("clientID", &g->clientID));
  RETURN_IF_ERROR(r.str("resource", &g->resource));
  RETURN_IF_ERROR(r.str("scope", &g->scope));
  RETURN_IF_ERROR(readTime(r, "expires", &g->expires));
  RETURN_IF_ERROR(r.boolean("revoked", &g->revoked));
  return r.boolean("noExpiry", &g->noExpiry);
}

Error decodeAccess(const json::object& o, OAuthSavedAccess* a) {
  RETURN_IF_ERROR(checkKnown(o, {"hash", "family", "scope", "expires"}));
  JsonReader r(o);
  RETURN_IF_ERROR(r.str("hash", &a->hash));
  RETURN_IF_ERROR(r.str("family", &a->family));
  RETURN_IF_ERROR(r.str("scope", &a->scope));
  return readTime(r, "expires", &a->expires);
}

Error decodeRefresh(const json::object& o, OAuthSavedRefresh* t) {
  RETURN_IF_ERROR(checkKnown(o, {"hash", "family", "scope", "expires", "used"}));
  JsonReader r(o);
  RETURN_IF_ERROR(r.str("hash", &t->hash));
  RETURN_IF_ERROR(r.str("family", &t->family));
  RETURN_IF_ERROR(r.str("scope", &t->scope));
  RETURN_IF_ERROR(readTime(r, "expires", &t->expires));
  return r.boolean("used", &t->used);
}

// The lists may be read in any order here because references between records are not followed yet.
// The version is not looked at either, so a document of another version with new members fails on
// the unknown name first.
Error decodeState(const json::object& o, OAuthSavedState* s) {
  RETURN_IF_ERROR(checkKnown(o, {"version", "base", "savedAt", "clients", "grants", "access", "refresh"}));
  JsonReader r(o);
  RETURN_IF_ERROR(r.int64("version", &s->version));
  RETURN_IF_ERROR(r.str("base", &s->base));
  RETURN_IF_ERROR(readTime(r, "savedAt", &s->savedAt));
  RETURN_IF_ERROR(readRecords<OAuthSavedClient>(r, "clients", &s->clients, decodeClient));
  RETURN_IF_ERROR(readRecords<OAuthSavedGrant>(r, "grants", &s->grants, decodeGrant));
  RETURN_IF_ERROR(readRecords<OAuthSavedAccess>(r, "access", &s->access, decodeAccess));
  return readRecords<OAuthSavedRefresh>(r, "refresh", &s->refresh, decodeRefresh);
}

// A scope must already be in the form oauthScope produces. Merely equivalent text is refused, so
// scopes can be compared and stored as plain strings.
bool canonicalScope(const std::string& scope) {
  std::optional<std::string> c = oauthScope(scope);
  return c && *c == scope;
}

// The semantic rules, in order; the first one broken names the error.
Error validate(const OAuthSavedState& s, std::string_view chatgptOrigin) {
  // The base must be its own canonical form, because the resource of each grant is compared with
  // text built from it. Version 2 differs from version 1 here in one point only: it may hold
  // no-expiry grants.
  if ((s.version != 1 && s.version != 2) || s.base.empty() || oauthCanonicalBase(s.base) != s.base ||
      isZeroTime(s.savedAt)) {
    return Error::make("unsupported snapshot version or origin");
  }
  // The same numbers as kMaxClients, kMaxGrants, kMaxAccess and kMaxRefresh in oauth_server.h.
  // They have to change together: raising a limit only there would let the server save a state
  // that it cannot load.
  if (s.clients.size() > 128 || s.grants.size() > 256 || s.access.size() > 4096 || s.refresh.size() > 8192) {
    return Error::make("snapshot exceeds OAuth capacity limits");
  }
  // The maps hold pointers into the vectors of s, which is const and outlives them, so nothing is
  // copied.
  std::unordered_map<std::string, const OAuthSavedClient*> clients;
  for (const OAuthSavedClient& c : s.clients) {
    // IDs must be unique, since they become map keys. The last condition ties scope to capability:
    // a client whose scope includes offline_access must also have refreshAllowed, while
    // refreshAllowed without that scope is accepted.
    const bool ok = !clients.contains(c.id) && oauthSavedID(c.id, "kc_client_", 24) && !c.name.empty() &&
                    c.name.size() <= 160 && !hasControlCharacter(c.name) && canonicalScope(c.scope) &&
                    !isZeroTime(c.lastUsed) && !c.redirects.empty() && c.redirects.size() <= 8 &&
                    (!scopeHas(c.scope, "offline_access") || c.refreshAllowed);
    if (!ok) return Error::make("invalid saved OAuth client");
    for (const std::string& redirect : c.redirects) {
      if (!oauthValidRedirect(redirect, chatgptOrigin)) return Error::make("invalid saved OAuth callback");
    }
    // A public client must have no hash at all, and a client with a secret must have a usable one.
    // A damaged record therefore cannot turn one kind into the other.
    if (c.method == "none") {
      if (!c.secretHash.empty()) return Error::make("unexpected public-client secret hash");
    } else if (c.method == "client_secret_post" || c.method == "client_secret_basic") {
      if (!oauthSavedHash(c.secretHash)) return Error::make("invalid saved client-secret hash");
    } else {
      return Error::make("invalid saved client authentication method");
    }
    clients.emplace(c.id, &c);
  }

  // Tokens are bound to this one endpoint. The token endpoint builds the same text from the
  // current base and compares it with the resource of the grant.
  const std::string resource = s.base + "/mcp";
  std::unordered_map<std::string, const OAuthSavedGrant*> grants;
  for (const OAuthSavedGrant& g : s.grants) {
    auto client = clients.find(g.clientID);
    // A grant may not exceed the scope of its client. The last comparison demands that expires is
    // zero exactly when noExpiry is set, so a zero time can never be mistaken for a grant that
    // ended long ago. Whether the grant is revoked or already past its end is not judged, as no
    // clock is read here.
    bool ok = client != clients.end() && !grants.contains(g.id) && oauthSavedID(g.id, "grant_", 24) &&
              g.resource == resource && canonicalScope(g.scope) && oauthSubset(g.scope, client->second->scope) &&
              isZeroTime(g.expires) == g.noExpiry;
    // Only a refresh-capable grant may lack an expiry, which matches how tokenLocked sets
    // noExpiry.
    if (ok && g.noExpiry) {
      ok = s.version == 2 && client->second->refreshAllowed && scopeHas(g.scope, "offline_access");
    }
    if (!ok) return Error::make("invalid saved OAuth grant or audience");
    grants.emplace(g.id, &g);
  }

  std::set<std::string> accessHashes;
  for (const OAuthSavedAccess& a : s.access) {
    std::optional<std::string> digest = oauthSavedHash(a.hash);
    auto grant = grants.find(a.family);
    bool ok = digest && !accessHashes.contains(*digest) && grant != grants.end() && canonicalScope(a.scope) &&
              oauthSubset(a.scope, grant->second->scope) && !isZeroTime(a.expires);
    // Equality is allowed because issueTokensLocked cuts an access token to the end of its grant.
    // A no-expiry grant must skip this test: its expires is zero, and every real time would be
    // later.
    if (ok && !grant->second->noExpiry) ok = a.expires <= grant->second->expires;
    if (!ok) return Error::make("invalid saved OAuth access-token state");
    accessHashes.insert(*digest);
  }

  std::set<std::string> refreshHashes;
  for (const OAuthSavedRefresh& t : s.refresh) {
    std::optional<std::string> digest = oauthSavedHash(t.hash);
    auto grant = grants.find(t.family);
    // A digest may not appear among the access tokens either, so one token can never serve in both
    // roles.
    bool ok = digest && !refreshHashes.contains(*digest) && !accessHashes.contains(*digest) &&
              grant != grants.end() && canonicalScope(t.scope) && oauthSubset(t.scope, grant->second->scope);
    if (ok) {
      const OAuthSavedGrant& g = *grant->second;
      ok = clients.at(g.clientID)->refreshAllowed && scopeHas(g.scope, "offline_access");
      if (ok && !g.noExpiry) ok = !isZeroTime(t.expires) && t.expires <= g.expires;
      // Under a no-expiry grant an unused token has no expiry, while a used one must have it,
      // because tokenLocked gives it a final date when it is first used. Used with zero and unused
      // with a date are both refused.
      if (ok && g.noExpiry) ok = isZeroTime(t.expires) == !t.used;
    }
    if (!ok) return Error::make("invalid saved OAuth refresh-token state");
    refreshHashes.insert(*digest);
  }
  return Error();
}

}  // namespace

// The zero time is returned as formatLocalSeconds writes it, with no fraction added.
std::string formatOAuthTime(OAuthTime t) {
  std::string text = formatLocalSeconds(t);
  if (isZeroTime(t)) return text;
  // Rounding down rather than towards zero keeps the fraction positive before 1970: 0.25 s before
  // the epoch has the floor -1 s and the fraction 0.75 s.
  const auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  if (nanos == 0 || text.size() < 19) return text;
  std::string fraction = std::to_string(nanos);
  // Leading zeros carry the magnitude and must be restored before trailing ones are dropped:
  // 50000000 ns becomes "050000000" and then "05", giving ".05". The trimming loop ends because
  // nanos is not zero.
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  // Position 19 is just behind the seconds of "2006-01-02T15:04:05", so the fraction lands before
  // the zone offset.
  text.insert(19, "." + fraction);
  return text;
}

std::string oauthEncodeSavedState(const OAuthSavedState& state) {
  json::object o;
  o["version"] = state.version;
  o["base"] = state.base;
  o["savedAt"] = formatRfc3339Nano(state.savedAt);
  json::array clients;
  for (const OAuthSavedClient& c : state.clients) {
    json::object e;
    e["id"] = c.id;
    e["name"] = c.name;
    e["method"] = c.method;
    e["scope"] = c.scope;
    e["redirects"] = stringList(c.redirects);
    // Left out rather than written empty. Decoding then leaves the field empty, as validate
    // requires for method "none".
    if (!c.secretHash.empty()) e["secretHash"] = c.secretHash;
    e["refreshAllowed"] = c.refreshAllowed;
    e["lastUsed"] = formatOAuthTime(c.lastUsed);
    clients.emplace_back(std::move(e));
  }
  json::array grants;
  for (const OAuthSavedGrant& g : state.grants) {
    json::object e;
    e["id"] = g.id;
    e["clientID"] = g.clientID;
    e["resource"] = g.resource;
    e["scope"] = g.scope;
    e["expires"] = formatOAuthTime(g.expires);
    e["revoked"] = g.revoked;
    // Written only when set; an absent member decodes to false.
    if (g.noExpiry) e["noExpiry"] = true;
    grants.emplace_back(std::move(e));
  }
  json::array access;
  for (const OAuthSavedAccess& a : state.access) {
    json::object e;
    e["hash"] = a.hash;
    e["family"] = a.family;
    e["scope"] = a.scope;
    e["expires"] = formatOAuthTime(a.expires);
    access.emplace_back(std::move(e));
  }
  json::array refresh;
  for (const OAuthSavedRefresh& t : state.refresh) {
    json::object e;
    e["hash"] = t.hash;
    e["family"] = t.family;
    e["scope"] = t.scope;
    e["expires"] = formatOAuthTime(t.expires);
    e["used"] = t.used;
    refresh.emplace_back(std::move(e));
  }
  // readRecords reads null back as an empty list, so the round trip loses nothing.
  auto listOrNull = [](json::array a) -> json::value {
    if (a.empty()) return nullptr;
    return a;
  };
  o["clients"] = listOrNull(std::move(clients));
  o["grants"] = listOrNull(std::move(grants));
  o["access"] = listOrNull(std::move(access));
  o["refresh"] = listOrNull(std::move(refresh));
  return compactJson(o);
}

Result<OAuthSavedState> oauthDecodeSavedState(std::string_view bytes, std::string_view chatgptOrigin) {
  // The size is bounded before parsing, so an oversized input costs no parse.
  if (bytes.empty() || bytes.size() > kMaxSnapshotJsonBytes) return Error::make("invalid snapshot size");
  // Only the first value goes to the parser, so text behind it can be reported with its own error
  // below. When no end is found, the whole input is parsed and the parser names the fault.
  const size_t end = firstJsonValueEnd(bytes);
  Result<json::value> doc = parseJson(end == std::string_view::npos ? bytes : bytes.substr(0, end));
  if (!doc.ok()) return doc.error();
  OAuthSavedState state;
  // A bare null passes this step with a default state, whose version 0 validate then refuses.
  if (doc->is_object()) {
    RETURN_IF_ERROR(decodeState(doc->get_object(), &state));
  } else if (!doc->is_null()) {
    return errorf("json: cannot unmarshal %s into a snapshot", jsonKindName(*doc));
  }
  if (end != std::string_view::npos && !isJsonSpace(bytes.substr(end))) {
    return Error::make("snapshot must contain one JSON document");
  }
  // The caller gets a fully checked state or an error, never a partly accepted one.
  RETURN_IF_ERROR(validate(state, chatgptOrigin));
  return state;
}

// For the IDs checked here n is 24, which is 32 base64url characters after the prefix, as
// oauthRandom IDs are built from 24 as well.
bool oauthSavedID(std::string_view text, std::string_view prefix, size_t n) {
  if (text.substr(0, prefix.size()) != prefix || text.size() < prefix.size()) return false;
  Result<std::string> raw = base64Decode(text.substr(prefix.size()), Base64::kURLRaw);
  return raw.ok() && raw->size() == n;
}

// Capitals are refused so that a digest has a single spelling. The raw bytes are returned because
// the server keys its token maps by them.
std::optional<std::string> oauthSavedHash(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return std::nullopt;
  }
  Result<std::string> raw = hexDecode(text);
  if (!raw.ok() || raw->size() != 32) return std::nullopt;
  // In memory 32 zero bytes mark a client without a secret, so they must not load as a real hash.
  if (raw->find_first_not_of('\0') == std::string::npos) return std::nullopt;
  return *raw;
}

}  // namespace korvo
