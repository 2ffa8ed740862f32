/*
 * Checks how the saved OAuth state is written as JSON text and read back. One valid state serves
 * as the base: it is encoded, compared with its decoded copy, and then damaged in one respect at a
 * time to see that the decoder refuses it with the expected message. The refusals mean something
 * only because the undamaged state is accepted, which the round-trip test proves. Further tests
 * cover empty lists, no-expiry grants, size limits and the rules for ids and hashes.
 */
#include "oauth/oauth_snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "oauth/oauth_util.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

constexpr char kBase[] = "https://korvo.example.com";
// Given to each decode as its second argument. The callbacks in the valid state lie on this host,
// and the table below has one elsewhere refused.
constexpr char kChatgpt[] = "https://chatgpt.com";

// The nine different digits of the fraction make any loss of precision visible, down to a single
// nanosecond.
const OAuthTime kT0 = OAuthTime(std::chrono::seconds(1765800000)) + 123456789ns;

// One client that may refresh, one public client, a grant each, an access
// token each and a refresh token for the first: every record kind once.
OAuthSavedState validState() {
  // Clients are added first, then grants, then tokens, because each later record copies the id of
  // an earlier one. The decoder checks the same links.
  OAuthSavedState s;
  s.version = 2;
  s.base = kBase;
  s.savedAt = kT0;
  // The 32 characters after the prefix are what 24 bytes take at six bits each: 24 * 8 / 6 = 32.
  // The secret itself is not stored, just its SHA-256 in hex.
  s.clients.push_back({"kc_client_" + std::string(32, 'A'), "ChatGPT", "client_secret_basic", "desktop offline_access",
                       {"https://chatgpt.com/connector_platform_oauth_redirect"}, hexEncode(sha256("secret")), true,
                       kT0});
  // A public client has no secret, so its hash stays empty. The name goes beyond ASCII to show
  // that such text survives the trip.
  s.clients.push_back({"kc_client_" + std::string(32, 'B'), "Public 客户端", "none", "desktop",
                       {"https://chatgpt.com/connector/oauth/abc"}, "", false, kT0});
  s.grants.push_back({"grant_" + std::string(32, 'C'), s.clients[0].id, std::string(kBase) + "/mcp",
                      "desktop offline_access", kT0 + 30 * 24h, false, false});
  // Already revoked, yet still part of a valid state. It ends at the same instant as its access
  // token below, which is allowed; a token that ends later is not.
  s.grants.push_back({"grant_" + std::string(32, 'D'), s.clients[1].id, std::string(kBase) + "/mcp", "desktop",
                      kT0 + 1800s, true, false});
  s.access.push_back({hexEncode(sha256("at1")), s.grants[0].id, "desktop", kT0 + 1800s});
  s.access.push_back({hexEncode(sha256("at2")), s.grants[1].id, "desktop", kT0 + 1800s});
  s.refresh.push_back({hexEncode(sha256("rt1")), s.grants[0].id, "desktop offline_access", kT0 + 30 * 24h, false});
  return s;
}

json::object validObject() {
  Result<json::object> o = parseJsonObject(oauthEncodeSavedState(validState()));
  // EXPECT, because the ASSERT macros return without a value and so cannot be used in a function
  // that returns one.
  EXPECT_TRUE(o.ok());
  return *o;
}

// Returns a reference into the document, so an assignment through it changes the document itself.
// Naming a member that does not exist yet adds it, which is how some cases below insert unknown or
// unexpected fields.
json::object& at(json::object& o, const char* list, size_t i) { return o[list].as_array()[i].as_object(); }

TEST(OAuthSnapshot, RoundTripKeepsEveryField) {
  const OAuthSavedState s = validState();
  const std::string text = oauthEncodeSavedState(s);
  Result<OAuthSavedState> back = oauthDecodeSavedState(text, kChatgpt);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding the decoded copy again and comparing the text covers the written fields at once; the
  // checks after it pin down single values.
  EXPECT_EQ(oauthEncodeSavedState(*back), text);
  EXPECT_EQ(back->savedAt, kT0);
  EXPECT_EQ(back->clients[1].name, "Public 客户端");
  EXPECT_TRUE(back->grants[1].revoked);
  // Member order as written, secretHash left out for the public client, the
  // fraction without trailing zeros, savedAt in UTC.
  EXPECT_EQ(text.rfind("{\"version\":2,\"base\":\"https://korvo.example.com\",\"savedAt\":\"2025-12-15T12:00:00.123456789Z\","
                       "\"clients\":[{\"id\":",
                       0),
            0u)
      << text;
  // Both searches must end at the same position. If secretHash stood between redirects and
  // refreshAllowed, the longer text would not be found and the positions would differ.
  EXPECT_EQ(text.find("\"method\":\"none\",\"scope\":\"desktop\",\"redirects\":[\"https://chatgpt.com/connector/oauth/abc\"],"
                      "\"refreshAllowed\":false"),
            text.find("\"method\":\"none\""));
  // No grant here has the flag set, and a false flag is left out of the text.
  EXPECT_EQ(text.find("noExpiry"), std::string::npos);
}

// An empty list is written as null, not as [], and the decoder must take null back as empty. The
// redirects of a client are different: null there is refused in the next test.
TEST(OAuthSnapshot, EmptyStateWritesNullLists) {
  OAuthSavedState s;
  s.version = 2;
  s.base = kBase;
  s.savedAt = kT0;
  const std::string text = oauthEncodeSavedState(s);
  EXPECT_NE(text.find("\"clients\":null,\"grants\":null,\"access\":null,\"refresh\":null}"), std::string::npos) << text;
  EXPECT_TRUE(oauthDecodeSavedState(text, kChatgpt).ok());
}

TEST(OAuthSnapshot, RefusesWhatTheServerNeverWrites) {
  // A case changes a valid document and names the exact message expected. An empty mutate function
  // stands for the case that appends a second document instead.
  struct Case {
    const char* name;
    std::function<void(json::object&)> mutate;
    const char* error;
  };
  const std::string zeros(64, '0');
  const Case cases[] = {
      {"unknown member", [](json::object& o) { at(o, "clients", 0)["secret"] = "x"; }, "json: unknown field \"secret\""},
      {"version 3", [](json::object& o) { o["version"] = 3; }, "unsupported snapshot version or origin"},
      {"base with path", [](json::object& o) { o["base"] = "https://korvo.example.com/x"; },
       "unsupported snapshot version or origin"},
      {"base not canonical", [](json::object& o) { o["base"] = "https://korvo.example.com/"; },
       "unsupported snapshot version or origin"},
      {"zero savedAt", [](json::object& o) { o["savedAt"] = "0001-01-01T00:00:00Z"; },
       "unsupported snapshot version or origin"},
      {"too many clients",
       [](json::object& o) {
         // The 129 copies share one id, so they would also fail as duplicates. Getting the
         // capacity message shows that the number of records is checked before the records
         // themselves.
         json::array a;
         for (int i = 0; i < 129; ++i) a.push_back(o["clients"].as_array()[0]);
         o["clients"] = a;
       },
       "snapshot exceeds OAuth capacity limits"},
      {"duplicate client", [](json::object& o) { at(o, "clients", 1)["id"] = at(o, "clients", 0)["id"]; },
       "invalid saved OAuth client"},
      {"client id too short", [](json::object& o) { at(o, "clients", 0)["id"] = "kc_client_AAAA"; },
       "invalid saved OAuth client"},
      {"name with tab", [](json::object& o) { at(o, "clients", 0)["name"] = "a\tb"; }, "invalid saved OAuth client"},
      {"scope not canonical", [](json::object& o) { at(o, "clients", 0)["scope"] = "offline_access desktop"; },
       "invalid saved OAuth client"},
      {"offline without refresh", [](json::object& o) { at(o, "clients", 1)["scope"] = "desktop offline_access"; },
       "invalid saved OAuth client"},
      {"no redirects", [](json::object& o) { at(o, "clients", 0)["redirects"] = nullptr; }, "invalid saved OAuth client"},
      {"foreign callback", [](json::object& o) { at(o, "clients", 0)["redirects"] = json::array{"https://evil.example/cb"}; },
       "invalid saved OAuth callback"},
      {"public client with hash", [](json::object& o) { at(o, "clients", 1)["secretHash"] = hexEncode(sha256("s")); },
       "unexpected public-client secret hash"},
      {"upper-case hash",
       [](json::object& o) {
         // The value stays the same and just the letter case changes, so the refusal concerns the
         // spelling. The cast to unsigned char is needed because toupper is undefined for negative
         // values.
         std::string h = hexEncode(sha256("secret"));
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         at(o, "clients", 0)["secretHash"] = h;
       },
       "invalid saved client-secret hash"},
      {"zero hash", [zeros](json::object& o) { at(o, "clients", 0)["secretHash"] = zeros; },
       "invalid saved client-secret hash"},
      {"unknown method", [](json::object& o) { at(o, "clients", 0)["method"] = "private_key_jwt"; },
       "invalid saved client authentication method"},
      {"grant for unknown client", [](json::object& o) { at(o, "grants", 0)["clientID"] = "kc_client_" + std::string(32, 'Z'); },
       "invalid saved OAuth grant or audience"},
      {"grant for another resource", [](json::object& o) { at(o, "grants", 0)["resource"] = "https://other.example/mcp"; },
       "invalid saved OAuth grant or audience"},
      {"grant scope beyond client", [](json::object& o) { at(o, "grants", 1)["scope"] = "desktop offline_access"; },
       "invalid saved OAuth grant or audience"},
      {"zero expiry without noExpiry", [](json::object& o) { at(o, "grants", 0)["expires"] = "0001-01-01T00:00:00Z"; },
       "invalid saved OAuth grant or audience"},
      {"noExpiry in version 1",
       [](json::object& o) {
         // Grant and refresh token get the same no-expiry form that the next test sees accepted
         // under version 2, which leaves the version number as the reason for the refusal.
         o["version"] = 1;
         at(o, "grants", 0)["expires"] = "0001-01-01T00:00:00Z";
         at(o, "grants", 0)["noExpiry"] = true;
         at(o, "refresh", 0)["expires"] = "0001-01-01T00:00:00Z";
       },
       "invalid saved OAuth grant or audience"},
      {"access of unknown grant", [](json::object& o) { at(o, "access", 0)["family"] = "grant_" + std::string(32, 'Z'); },
       "invalid saved OAuth access-token state"},
      {"access outliving its grant", [](json::object& o) { at(o, "access", 1)["expires"] = "2030-01-01T00:00:00Z"; },
       "invalid saved OAuth access-token state"},
      {"duplicate access", [](json::object& o) { at(o, "access", 1)["hash"] = at(o, "access", 0)["hash"]; },
       "invalid saved OAuth access-token state"},
      {"refresh equal to access hash", [](json::object& o) { at(o, "refresh", 0)["hash"] = at(o, "access", 0)["hash"]; },
       "invalid saved OAuth refresh-token state"},
      {"refresh of grant without offline",
       [](json::object& o) {
         // The scope is narrowed together with the move, so that it does not exceed the "desktop"
         // of the grant it now points to.
         at(o, "refresh", 0)["family"] = at(o, "grants", 1)["id"];
         at(o, "refresh", 0)["scope"] = "desktop";
       },
       "invalid saved OAuth refresh-token state"},
      {"unused refresh of no-expiry grant with expiry",
       [](json::object& o) {
         // The refresh token keeps its 30-day expiry here, which contradicts a grant that never
         // expires.
         at(o, "grants", 0)["expires"] = "0001-01-01T00:00:00Z";
         at(o, "grants", 0)["noExpiry"] = true;
       },
       "invalid saved OAuth refresh-token state"},
      {"two documents", nullptr, "snapshot must contain one JSON document"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    json::object o = validObject();
    std::string text;
    if (c.mutate) {
      c.mutate(o);
      text = compactJson(o);
    } else {
      text = compactJson(o) + " {}";
    }
    Result<OAuthSavedState> r = oauthDecodeSavedState(text, kChatgpt);
    // ASSERT, because the next line reads the error, which exists only if decoding failed.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// The three changes belong together: the grant gets the zero time and the flag, and its refresh
// token the zero time as well. Leaving out the flag or the token's change gives one of the
// refusals listed above.
TEST(OAuthSnapshot, AcceptsNoExpiryGrantAndRevokedState) {
  json::object o = validObject();
  at(o, "grants", 0)["expires"] = "0001-01-01T00:00:00Z";
  at(o, "grants", 0)["noExpiry"] = true;
  at(o, "refresh", 0)["expires"] = "0001-01-01T00:00:00Z";
  Result<OAuthSavedState> r = oauthDecodeSavedState(compactJson(o), kChatgpt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->grants[0].noExpiry);
  EXPECT_TRUE(r->grants[1].revoked);
}

TEST(OAuthSnapshot, SizeAndShapeLimits) {
  EXPECT_EQ(oauthDecodeSavedState("", kChatgpt).error().message(), "invalid snapshot size");
  // One byte over the limit. Spaces alone are not valid JSON either, so the size message shows
  // that the length is checked before parsing.
  EXPECT_EQ(oauthDecodeSavedState(std::string(kMaxSnapshotJsonBytes + 1, ' '), kChatgpt).error().message(),
            "invalid snapshot size");
  EXPECT_FALSE(oauthDecodeSavedState("[]", kChatgpt).ok());
  EXPECT_FALSE(oauthDecodeSavedState("{\"version\":\"2\"}", kChatgpt).ok());
  // A bare null gets past the parser and is stopped by the version and origin check, unlike the
  // empty text above, which already fails on its size.
  EXPECT_EQ(oauthDecodeSavedState("null", kChatgpt).error().message(), "unsupported snapshot version or origin");
}

TEST(OAuthSavedIdentifiers, IdAndHashRules) {
  EXPECT_TRUE(oauthSavedID(oauthRandom("grant_", 24), "grant_", 24));
  EXPECT_FALSE(oauthSavedID(oauthRandom("grant_", 24), "kc_client_", 24));
  // Padding is not part of an id, so a trailing = is refused. The next two cases are too short:
  // one byte less than required, and a prefix with nothing after it.
  EXPECT_FALSE(oauthSavedID(oauthRandom("grant_", 24) + "=", "grant_", 24));
  EXPECT_FALSE(oauthSavedID(oauthRandom("grant_", 23), "grant_", 24));
  EXPECT_FALSE(oauthSavedID("grant_", "grant_", 24));
  EXPECT_TRUE(oauthSavedHash(hexEncode(sha256("x"))).has_value());
  // Cutting two digits leaves 62 of the required 64. The last case below has the full length but
  // ends in a letter that is not a hex digit.
  EXPECT_FALSE(oauthSavedHash(hexEncode(sha256("x")).substr(2)).has_value());
  EXPECT_FALSE(oauthSavedHash(std::string(64, '0')).has_value());
  EXPECT_FALSE(oauthSavedHash(std::string(63, '0') + "G").has_value());
}

}  // namespace
}  // namespace korvo
