/*
 * Checks the text formats of web forms and logins: parsing and writing query strings, escaping,
 * and reading a Basic authorization header. Queries are held as an ordered list of pairs, so
 * repeated keys and their order survive, and the accessors are views on that list. Parsing and
 * encoding are also run as a round trip. The refusal tests look at the error text as well, since
 * it must not repeat credentials.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/form.h"

namespace korvo {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Expected results are what Go's url.ParseQuery returns for the same text.
TEST(ParseQuery, MatchesGo) {
  // Pairs are compared in query order, repeats included. Empty pieces between '&' are dropped, so
  // "&&a=1&&" gives one pair, yet "=1" is kept with an empty key.
  struct Case {
    std::string query;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2&a=banana", {{"a", "1"}, {"a", "2"}, {"a", "banana"}}},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", "<key: 0x90>"}}},
      {"a=%3B", {{"a", ";"}}},
      {"a%3Bb=1", {{"a;b", "1"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=1", {{"", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%41=%4a%4A", {{"A", "JJ"}}},
      {"x=%00", {{"x", std::string("\0", 1)}}},
      {"redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb%3Fa%3D1%26b",
       {{"redirect_uri", "http://127.0.0.1:8080/cb?a=1&b"}}},
  };
  for (const Case& c : cases) {
    Result<FormValues> v = parseQuery(c.query);
    ASSERT_TRUE(v.ok()) << c.query << ": " << v.error().message();
    EXPECT_EQ(v->pairs(), c.pairs) << c.query;
  }
}

TEST(ParseQuery, ErrorsMatchGo) {
  // An escape error quotes at most three bytes starting at the '%', fewer when the text ends
  // first: "a=%2" reports "%2". Bytes that are not printable are shown escaped.
  struct Case {
    std::string query;
    std::string error;
  };
  const std::string semicolon = "invalid semicolon separator in query";
  const std::vector<Case> cases = {
      {"a=1;b=2", semicolon},
      {"a;b=1", semicolon},
      {";", semicolon},
      {"a=1&;", semicolon},
      {"a=1&b=2;a=3&c=4", semicolon},
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=%2", "invalid URL escape \"%2\""},
      {"a=%", "invalid URL escape \"%\""},
      {"%g1=x", "invalid URL escape \"%g1\""},
      {"a=%\"x", "invalid URL escape \"%\\\"x\""},
      {"a=%\xff", "invalid URL escape \"%\\xff\""},
      // The first escape error is kept; a later semicolon error replaces it.
      {"a=%zz&b=%yy", "invalid URL escape \"%zz\""},
      {"a=%zz&b;c", semicolon},
      {"b;c&a=%zz", semicolon},
  };
  for (const Case& c : cases) {
    Result<FormValues> v = parseQuery(c.query);
    ASSERT_FALSE(v.ok()) << c.query;
    EXPECT_EQ(v.error().message(), c.error) << c.query;
  }
}

TEST(FormValues, Accessors) {
  Result<FormValues> v = parseQuery("a=1&b=&a=2&c");
  ASSERT_TRUE(v.ok());
  // Four pairs: a, b, a again, and c, which counts although it has no '='.
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ(v->get("a"), "1");
  EXPECT_EQ(v->get("b"), "");
  // get() returns "" for an absent key as well as for an empty value; has() tells them apart.
  EXPECT_EQ(v->get("zz"), "");
  EXPECT_TRUE(v->has("b"));
  EXPECT_TRUE(v->has("c"));
  EXPECT_FALSE(v->has("zz"));
  EXPECT_EQ(v->count("a"), 2u);
  EXPECT_EQ(v->values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(v->hasDuplicates());
  // Duplicates are judged by key alone and with case: a, b and A differ although all hold 1.
  EXPECT_FALSE(parseQuery("a=1&b=1&A=1")->hasDuplicates());
  EXPECT_TRUE(parseQuery("a&a")->hasDuplicates());
}

TEST(QueryEscape, MatchesGo) {
  // A space becomes '+', so a real '+' must be written %2B or it would come back as a space.
  EXPECT_EQ(queryEscape("a b/c?d=e&f+g~h_i.j-k"), "a+b%2Fc%3Fd%3De%26f%2Bg~h_i.j-k");
  // Escaping works byte by byte: the two UTF-8 bytes of one letter give %C3%A9.
  EXPECT_EQ(queryEscape("\xc3\xa9%:@"), "%C3%A9%25%3A%40");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(EncodeQuery, SortsByKeyAndKeepsValueOrder) {
  const Pairs pairs = {{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"a&", "="}};
  const std::string encoded = encodeQuery(pairs);
  // Sorting is stable: b=2 stays before b=1, as in the input.
  EXPECT_EQ(encoded, "a=x+y&a%26=%3D&b=2&b=1");
  Result<FormValues> back = parseQuery(encoded);
  ASSERT_TRUE(back.ok());
  // The '&' in the key and the '=' in the value return as data because they were escaped.
  EXPECT_EQ(back->pairs(), (Pairs{{"a", "x y"}, {"a&", "="}, {"b", "2"}, {"b", "1"}}));
}

TEST(BasicAuth, Parses) {
  // The scheme matches in any case, and both halves may be empty: "Og==" decodes to a lone ':'.
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"Basic dXNlcjpwYXNz", "user", "pass"},
      {"basic dXNlcjpwYXNz", "user", "pass"},
      {"BASIC dXNlcjpwYXNz", "user", "pass"},
      {"Basic dXNlcjpwYTpzcw==", "user", "pa:ss"},  // split at the first ':'
      {"Basic Og==", "", ""},
      {"Basic dXNlcjo=", "user", ""},
  };
  for (const Case& c : cases) {
    auto r = parseBasicAuth(c.header);
    ASSERT_TRUE(r.ok()) << c.header;
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
  }
}

TEST(BasicAuth, RefusesAndKeepsCredentialsOutOfErrors) {
  for (const char* header : {
           "",
           "Basic",
           "Basic ",                   // decodes to "", no ':'
           "Bearer dXNlcjpwYXNz",
           "Basic  dXNlcjpwYXNz",      // two spaces
           "Basic dXNlcjpwYXNz ",      // trailing space
           "Basic dXNlcg==",           // "user": no ':'
           "Basic dXNlcjpwYXNz=",      // bad padding
           "Basic dXNlcjo",            // padding missing
           "Basic dXNlcjp=",           // non-zero trailing bits
           "Basic dXNlcjpwYXNz\n",
           "Basic dXNlcjpwYX-z",       // URL alphabet
       }) {
    auto r = parseBasicAuth(header);
    ASSERT_FALSE(r.ok()) << header;
    const std::string& m = r.error().message();
    // The credentials above all begin with "dXNl", the base64 of "use", so this finds any of them
    // quoted in encoded form; the next check finds the decoded form.
    EXPECT_EQ(m.find("dXNl"), std::string::npos) << m;
    EXPECT_EQ(m.find("user"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace korvo
