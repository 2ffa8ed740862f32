/*
 * Table tests for URL splitting and for recognising IP literals. Accepted texts are parsed and
 * compared field by field with a fully populated expectation, so a field that a case leaves alone
 * is still checked against its default. Refused texts must give an error, and its exact wording is
 * compared where the table supplies one. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.h"

namespace korvo {
namespace {

// Expected fields are those of Go's url.Parse for the same text (Host for
// hostPort, Hostname() for host, Port(), EscapedPath() for rawPath).
TEST(ParseUrl, FieldsMatchGo) {
  struct Case {
    std::string text;
    ParsedUrl want;
  };
  // Starts from a default ParsedUrl and lets the case fill in only what differs. A new row must
  // therefore set each field that the parser is expected to change, derived ones such as rawPath
  // included.
  auto url = [](auto&& fill) {
    ParsedUrl u;
    fill(u);
    return u;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@Example.com:8443/a%2Fb/c?x=1&y#fr%20ag", url([](ParsedUrl& u) {
         u.scheme = "https";
         u.hasAuthority = true;
         u.hasUserInfo = true;
         u.host = "Example.com";
         u.hostPort = "Example.com:8443";
         u.port = "8443";
         // The escaped slash is decoded here, so the path seems to have three segments. Only
         // rawPath still shows that "a%2Fb" was one segment.
         u.path = "/a/b/c";
         u.rawPath = "/a%2Fb/c";
         u.hasEscapedPath = true;
         u.rawQuery = "x=1&y";
         u.hasFragment = true;
         u.fragment = "fr ag";
         u.rawFragment = "fr%20ag";
       })},
      {"HTTP://[::1]:8080/cb", url([](ParsedUrl& u) {
         // The scheme is lower-cased, whereas the host keeps its spelling, as "Example.com" above
         // shows.
         u.scheme = "http";
         u.hasAuthority = true;
         // Brackets are dropped from host but stay in hostPort, where they separate the address
         // from the port.
         u.host = "::1";
         u.hostPort = "[::1]:8080";
         u.port = "8080";
         u.path = u.rawPath = "/cb";
       })},
      {"http://127.0.0.1/?", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.hasAuthority = true;
         u.host = u.hostPort = "127.0.0.1";
         u.path = u.rawPath = "/";
         // A bare "?" leaves rawQuery empty, so this flag is the only trace that the mark was
         // there.
         u.forceQuery = true;
       })},
      {"http://h?#", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.hasAuthority = true;
         u.host = u.hostPort = "h";
         u.forceQuery = true;
         // Same idea for a lone "#": the fragment is empty, yet its presence is recorded.
         u.hasFragment = true;
       })},
      {"http://h/??", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.hasAuthority = true;
         u.host = u.hostPort = "h";
         u.path = u.rawPath = "/";
         // Only the first "?" separates. The second belongs to the query, which is then not empty,
         // so forceQuery stays false.
         u.rawQuery = "?";
       })},
      {"http://@h:/", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.hasAuthority = true;
         // An "@" with nothing before it still counts as user info.
         u.hasUserInfo = true;
         u.host = "h";
         // The colon without digits stays in hostPort, while port is left empty.
         u.hostPort = "h:";
         u.path = u.rawPath = "/";
       })},
      {"http://%C3%A9.example/", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.hasAuthority = true;
         // Escapes of non-ASCII bytes are decoded in a host and leave hasEscapedPath false. An
         // escaped ASCII letter such as %41 is refused below.
         u.host = u.hostPort = "\xc3\xa9.example";
         u.path = u.rawPath = "/";
       })},
      {"mailto:joe@example.com", url([](ParsedUrl& u) {
         u.scheme = "mailto";
         // No slash follows the scheme, so the rest is kept as one text and neither host nor path
         // is filled.
         u.opaque = true;
         u.opaqueText = "joe@example.com";
       })},
      {"http:opaque/x?q", url([](ParsedUrl& u) {
         u.scheme = "http";
         u.opaque = true;
         u.opaqueText = "opaque/x";
         u.rawQuery = "q";
       })},
      {"file:///etc/hosts", url([](ParsedUrl& u) {
         u.scheme = "file";
         // The authority is present but empty, which is why host is not set here.
         u.hasAuthority = true;
         u.path = u.rawPath = "/etc/hosts";
       })},
      {"/relative/p%20q+r", url([](ParsedUrl& u) {
         // A "+" in a path stays a plus; only %20 becomes a space.
         u.path = "/relative/p q+r";
         u.rawPath = "/relative/p%20q+r";
         u.hasEscapedPath = true;
       })},
      {"//host/p", url([](ParsedUrl& u) {
         u.hasAuthority = true;
         u.host = u.hostPort = "host";
         u.path = u.rawPath = "/p";
       })},
      {"///a?b", url([](ParsedUrl& u) {
         u.path = u.rawPath = "///a";
         u.rawQuery = "b";
       })},
      {"", ParsedUrl()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedUrl> r = parseUrl(c.text);
    // Stops the test before *r is read from a failed result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ParsedUrl& got = *r;
    const ParsedUrl& w = c.want;
    EXPECT_EQ(got.scheme, w.scheme);
    EXPECT_EQ(got.hasAuthority, w.hasAuthority);
    EXPECT_EQ(got.hasUserInfo, w.hasUserInfo);
    EXPECT_EQ(got.host, w.host);
    EXPECT_EQ(got.hostPort, w.hostPort);
    EXPECT_EQ(got.port, w.port);
    EXPECT_EQ(got.path, w.path);
    EXPECT_EQ(got.rawPath, w.rawPath);
    EXPECT_EQ(got.hasEscapedPath, w.hasEscapedPath);
    EXPECT_EQ(got.rawQuery, w.rawQuery);
    EXPECT_EQ(got.forceQuery, w.forceQuery);
    EXPECT_EQ(got.hasFragment, w.hasFragment);
    EXPECT_EQ(got.fragment, w.fragment);
    EXPECT_EQ(got.rawFragment, w.rawFragment);
    EXPECT_EQ(got.opaque, w.opaque);
    EXPECT_EQ(got.opaqueText, w.opaqueText);
  }
}

TEST(ParseUrl, Refuses) {
  struct Case {
    std::string text;
    std::string error;  // "" when only refusal matters
  };
  const std::vector<Case> cases = {
      {"http://h/\x01", "net/url: invalid control character in URL"},
      {"http://h/\x7f", "net/url: invalid control character in URL"},
      {"http://h/a\nb", "net/url: invalid control character in URL"},
      {"http://h/a b", "invalid character \" \" in URL"},
      {"http://a b/", "invalid character \" \" in URL"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/?q=%2", "invalid URL escape \"%2\""},
      {"http://h/#%", "invalid URL escape \"%\""},
      {"http://%41/", "invalid URL escape \"%41\""},  // ASCII escaped in a host
      {":foo", "missing protocol scheme"},
      {"http://h/<x>", "invalid character \"<\" in URL"},
      // Authorities the RFC grammar refuses but a lax reading would split
      // at the wrong place.
      {"http://h:port/", "invalid port \":port\" after host"},
      // Go takes host "x" with user info "u@h:p"; refused rather than read otherwise.
      {"http://u@h:p@x/", "malformed URL authority"},
      {"http://h:8080x", "invalid port \":8080x\" after host"},
      {"http://h:80:80", "invalid port \":80\" after host"},
      {"http://[::1]:x/", "invalid port \":x\" after host"},
      {"//h:-1?q", "invalid port \":-1\" after host"},
      {"http://[::1/", ""},
      {"http://[::1]x/", ""},
      {"http://h:1:2/", ""},
      {"1http://h/", ""},  // first path segment holds ':'
      {"http://h/#a#b", ""},
  };
  for (const Case& c : cases) {
    Result<ParsedUrl> r = parseUrl(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(IsIpLiteral, Table) {
  struct Case {
    std::string host;
    bool ip;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},   {"::1", true},        {"fe80::1", true},  {"::ffff:10.0.0.1", true},
      {"0.0.0.0", true},     {"[::1]", false},     {"localhost", false}, {"1.2.3", false},
      {"256.1.1.1", false},  {"01.2.3.4", false},  {"", false},        {"1.2.3.4.5", false},
      {"fe80::1%en0", false}, {"127.0.0.1:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIpLiteral(c.host), c.ip) << c.host;
}

}  // namespace
}  // namespace korvo
