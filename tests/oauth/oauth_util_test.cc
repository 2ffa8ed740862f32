/*
 * Checks the string helpers of an OAuth server, from origins, scopes and redirects to PKCE values
 * and random identifiers, and the HTML page shown while a login waits. Most tests walk a table of
 * inputs and print the input that failed. Refusal differs by helper: an empty string for an
 * origin, nullopt for a scope, false for a redirect, challenge or verifier. Many cases sit right
 * at a limit, so moving a rule by one character shows.
 */
#include "oauth/oauth_util.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/form.h"
#include "oauth/wait_page.h"

namespace korvo {
namespace {

TEST(OAuthCanonicalBase, AcceptsOnlyBareHttpsOrigins) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://a.example.com", "https://a.example.com"},
      {"  https://a.example.com//  ", "https://a.example.com"},
      {"HTTPS://A.example.com", "https://A.example.com"},
      {"https://a.example.com:8443", "https://a.example.com:8443"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"\xe2\x80\x83https://a.example.com\n", "https://a.example.com"},  // Unicode space trimmed
      {"", ""},
      {"http://a.example.com", ""},
      {"https://a.example.com/mcp", ""},
      {"https://a.example.com/%2F", ""},
      {"https://a.example.com?x=1", ""},
      {"https://a.example.com?", ""},
      {"https://a.example.com#frag", ""},
      {"https://user@a.example.com", ""},
      {"https://", ""},
      {"https:a.example.com", ""},
      {"a.example.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(oauthCanonicalBase(c.in), c.want) << c.in;
}

// A blank scope falls back to desktop, but offline_access alone is refused, not completed with
// desktop. Accepted names come back in a fixed order without repeats. They are case-sensitive and
// split at white space, not at commas.
TEST(OAuthScope, CanonicalFormsAndRejections) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", "desktop"},
      {"   ", "desktop"},
      {"desktop", "desktop"},
      {"offline_access desktop desktop", "desktop offline_access"},
      {"desktop\toffline_access", "desktop offline_access"},
      {"offline_access", std::nullopt},
      {"Desktop", std::nullopt},
      {"desktop admin", std::nullopt},
      {"desktop,offline_access", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(oauthScope(c.in), c.want) << c.in;

  EXPECT_TRUE(oauthSubset("desktop", "desktop offline_access"));
  EXPECT_TRUE(oauthSubset("", "desktop"));
  EXPECT_FALSE(oauthSubset("desktop offline_access", "desktop"));
  // Whole names are compared, so a mere prefix of a granted name is no member.
  EXPECT_FALSE(oauthSubset("desk", "desktop"));
}

TEST(OAuthValidRedirect, OnlyExactChatgptCallbacks) {
  // The longest last segment accepted; with one more character, 201, it is refused.
  const std::string seg200(200, 'a');
  struct Case {
    std::string uri;
    bool ok;
  } cases[] = {
      {"https://chatgpt.com/connector_platform_oauth_redirect", true},
      {"https://chatgpt.com/connector/oauth/abc-DEF_123", true},
      {"https://chatgpt.com/connector/oauth/" + seg200, true},
      {"https://chatgpt.com/connector/oauth/" + seg200 + "a", false},
      {"https://chatgpt.com/connector/oauth/", false},
      {"https://chatgpt.com/connector/oauth/a.b", false},
      {"https://chatgpt.com/connector/oauth/a%41", false},
      {"https://chatgpt.com/connector/oauth/a/b", false},
      {"https://chatgpt.com/connector_platform_oauth_redirect?x=1", false},
      {"https://chatgpt.com/connector_platform_oauth_redirect?", false},
      {"https://chatgpt.com/connector_platform_oauth_redirect#", false},
      {"https://chatgpt.com:443/connector_platform_oauth_redirect", false},
      {"HTTPS://chatgpt.com/connector_platform_oauth_redirect", false},
      {"https://ChatGPT.com/connector_platform_oauth_redirect", false},
      {"https://evil.example/connector_platform_oauth_redirect", false},
      {"https://chatgpt.com.evil.example/connector_platform_oauth_redirect", false},
      {"https://user@chatgpt.com/connector_platform_oauth_redirect", false},
      {"http://chatgpt.com/connector_platform_oauth_redirect", false},
      {"https://chatgpt.com/connector_platform_oauth_redirect/", false},
  };
  // The match is on the text, not on the parsed address: an explicit :443 or an upper-case host is
  // refused although both name the same server.
  for (const Case& c : cases) EXPECT_EQ(oauthValidRedirect(c.uri, "https://chatgpt.com"), c.ok) << c.uri;
}

TEST(OAuthPkce, ChallengeAndVerifierShapes) {
  // SHA-256 gives 32 bytes, which make 43 base64url characters without padding, however long the
  // verifier is.
  const std::string good = pkceChallengeOf(std::string(43, 'v'));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(oauthValidChallenge(good));
  EXPECT_FALSE(oauthValidChallenge(good.substr(0, 42)));
  EXPECT_FALSE(oauthValidChallenge(good + "A"));
  EXPECT_FALSE(oauthValidChallenge(good.substr(0, 42) + "="));
  std::string plusSign = good;
  plusSign[0] = '+';
  EXPECT_FALSE(oauthValidChallenge(plusSign));

  EXPECT_TRUE(oauthValidVerifier(std::string(43, 'a')));
  EXPECT_TRUE(oauthValidVerifier(std::string(128, '~')));
  EXPECT_TRUE(oauthValidVerifier("abc-._~" + std::string(36, 'Z')));
  EXPECT_FALSE(oauthValidVerifier(std::string(42, 'a')));
  EXPECT_FALSE(oauthValidVerifier(std::string(129, 'a')));
  EXPECT_FALSE(oauthValidVerifier(std::string(42, 'a') + "+"));
}

TEST(OAuthPkce, ChallengeTrailingBitsMustBeZero) {
  // 43 characters carry 258 bits for 256: 'A' leaves the two spare bits
  // zero, 'B' (value 1) sets one.
  const std::string zeroTail = std::string(42, 'A') + "A";
  const std::string dirtyTail = std::string(42, 'A') + "B";
  EXPECT_TRUE(oauthValidChallenge(zeroTail));
  EXPECT_FALSE(oauthValidChallenge(dirtyTail));
}

TEST(OAuthRedirect, ParametersSortedStateOnlyWhenGiven) {
  // Names come out in alphabetical order with form-encoded values, so the space in the state
  // becomes '+'. An error stands in place of the code, and an empty state is left out.
  EXPECT_EQ(oauthRedirect("https://h.example", "https://chatgpt.com/cb", "s 1", "kc_code_x", ""),
            "https://chatgpt.com/cb?code=kc_code_x&iss=https%3A%2F%2Fh.example&state=s+1");
  EXPECT_EQ(oauthRedirect("https://h.example", "https://chatgpt.com/cb", "", "", "access_denied"),
            "https://chatgpt.com/cb?error=access_denied&iss=https%3A%2F%2Fh.example");
  // A state that tries to smuggle parameters stays one value.
  const std::string r = oauthRedirect("https://h.example", "https://chatgpt.com/cb", "a&code=evil", "c", "");
  // Parsing the result back shows that the '&' and '=' were encoded and did not split the state.
  Result<FormValues> q = parseQuery(r.substr(r.find('?') + 1));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->count("code"), 1u);
  EXPECT_EQ(q->get("code"), "c");
  EXPECT_EQ(q->get("state"), "a&code=evil");
}

TEST(OAuthRandom, FormatsAndUniqueness) {
  const std::regex url("^[A-Za-z0-9_-]+$");
  // length is the unpadded base64url size without the prefix: 24 bytes are 192 bits, or 32
  // characters, while 32 bytes are 256 bits and round up to 43.
  struct Case {
    const char* prefix;
    size_t bytes;
    size_t length;
  } cases[] = {{"kc_client_", 24, 32}, {"kc_secret_", 32, 43}, {"flow_", 24, 32}, {"", 18, 24},
               {"kc_code_", 32, 43},   {"kc_at_", 32, 43},     {"kc_key_", 32, 43}};
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      const std::string id = oauthRandom(c.prefix, c.bytes);
      ASSERT_EQ(id.rfind(c.prefix, 0), 0u);
      const std::string rest = id.substr(std::string(c.prefix).size());
      EXPECT_EQ(rest.size(), c.length);
      EXPECT_TRUE(std::regex_match(rest, url)) << rest;
      seen.insert(id);
    }
    // The set drops repeats, so 50 entries mean that no two were equal.
    EXPECT_EQ(seen.size(), 50u);
  }
  const std::regex pair("^[A-Z2-7]{4}-[A-Z2-7]{4}$");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(oauthPairingCode(), pair));
}

TEST(OAuthMediaType, CutTrimmedLowered) {
  EXPECT_EQ(mediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(mediaType("  application/x-www-form-urlencoded  "), "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType("text/plain"), "text/plain");
  EXPECT_EQ(mediaType(""), "");
}

TEST(OAuthJsonDocuments, FirstValueEnd) {
  // end is the offset just past the first value, counting leading space, or npos when the value is
  // missing or unfinished. In the second row the braces inside the string must not count: the
  // object opens at 2 and closes at 13, giving 14.
  struct Case {
    const char* text;
    size_t end;
  } cases[] = {
      {"{}", 2},
      {"  {\"a\":\"}\\\"{\"} {}", 14},
      {"[1,[2]] x", 7},
      {"null", 4},
      {"12 13", 2},
      {"{\"a\":1", std::string_view::npos},
      {"   ", std::string_view::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(firstJsonValueEnd(c.text), c.end) << c.text;
}

TEST(WaitPage, ValuesCannotLeaveTheirContext) {
  WaitPageData d;
  // The id tries to close the script element, the ticket to end its string literal with a quote, a
  // newline or U+2028, and the name to open a tag in the HTML text.
  d.id = "flow_x\"</script><script>alert(1)</script>";
  d.ticket = "t\\\"\n\xe2\x80\xa8";
  d.nonce = "nonce-abc";
  d.name = "<img src=x onerror=alert(1)> & \"quoted\" 'single'";
  d.redirect = "https://chatgpt.com/connector_platform_oauth_redirect";
  d.pair = "ABCD-EFGH";
  d.scope = "desktop";
  Result<std::string> page = renderWaitPage(d);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->find("<img"), std::string::npos);
  EXPECT_NE(page->find("&lt;img src=x onerror=alert(1)&gt; &amp; &#34;quoted&#34; &#39;single&#39;"),
            std::string::npos);
  // One script element only, and the flow ID stays inside its literal.
  size_t scripts = 0;
  for (size_t at = page->find("<script"); at != std::string::npos; at = page->find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
  EXPECT_NE(page->find("var flowId = \"flow_x\\u0022\\u003c\\/script\\u003e"), std::string::npos);
  // The input backslash comes out doubled, so it cannot cancel the escape of the quote after it.
  EXPECT_NE(page->find("var ticket = \"t\\\\\\u0022\\u000a\\u2028\";"), std::string::npos);
  EXPECT_NE(page->find("<script nonce=\"nonce-abc\">"), std::string::npos);
  EXPECT_NE(page->find("<title>Connect Korvo Commander</title>"), std::string::npos);
  EXPECT_NE(page->find("ABCD-EFGH"), std::string::npos);
}

}  // namespace
}  // namespace korvo
