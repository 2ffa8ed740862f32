/*
 * Checks the JSON layer in both directions: text parsed into values, typed fields read out of
 * parsed objects, and values written back as compact or indented text. The larger tests run tables
 * of inputs against exact messages or bytes, so a change of wording or layout shows up at once.
 * Some parser results are compared through compactJson, so a change in the writer can fail a
 * parser test too. The reader tests lean on the parser's rule for repeated keys, because the order
 * of members decides which spelling of a name wins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvo {
namespace {

// A failed parse is recorded as a non-fatal failure and the caller gets a default json::value, so
// the test runs on after it.
json::value parseOk(std::string_view text) {
  Result<json::value> v = parseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? std::move(v).value() : json::value();
}

TEST(ParseJson, OneValueWithSurroundingSpace) {
  EXPECT_EQ(compactJson(parseOk(" \t\r\n{\"a\": [1, true, null]} \n")), "{\"a\":[1,true,null]}");
  EXPECT_EQ(compactJson(parseOk("\"x\"")), "\"x\"");
  EXPECT_EQ(compactJson(parseOk("12")), "12");
}

// The error must be recognisable through is(), not just by its wording. In "truex" the literal is
// complete after the "e", so the "x" counts as data after a value and not as a misspelt literal.
TEST(ParseJson, MoreThanOneValueIsTheSentinel) {
  for (const char* text : {"{} {}", "{}{}", "1 2", "[] x", "\"a\"\"b\"", "null,", "{}\n}", "truex"}) {
    Result<json::value> v = parseJson(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_TRUE(is(v.error(), trailingJsonDataError())) << text << ": " << v.error().message();
  }
}

TEST(ParseJson, SyntaxErrorsWordedLikeGo) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The same fragment can fail in two ways: "tru" runs out of input, while "[tru]" meets a wrong
  // character. In "[01]" the zero is a whole number by itself, so the 1 stands where a comma or
  // bracket is due. The stray byte 0xEF is shown as the character U+00EF, which is c3 af in UTF-8.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[\"ab", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[nul1]", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[1e400]", "json: number 1e400 is out of range"},
      {"\"\\ud800\"", "unpaired UTF-16 surrogate in string escape"},
      {"\"\\udc00\\ud800\"", "unpaired UTF-16 surrogate in string escape"},
  };
  for (const Case& c : cases) {
    Result<json::value> v = parseJson(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
    // Callers that test for the sentinel must not mistake a malformed value for a good value with
    // something after it.
    EXPECT_FALSE(is(v.error(), trailingJsonDataError()));
  }
}

TEST(ParseJson, EveryProperPrefixIsIncomplete) {
  // The document has to be an object: it is complete only at its last brace, whereas a bare number
  // such as 12 already has the complete prefix 1. The cuts also fall inside an escape, a literal,
  // an exponent and just after a minus sign.
  const std::string doc = "{\"k\":[1,-2.5e3,\"s\\u00e9\\n\",true,false,null,{}],\"o\":{\"x\":\"y\"}}";
  ASSERT_TRUE(parseJson(doc).ok());
  for (size_t n = 0; n < doc.size(); ++n) {
    Result<json::value> v = parseJson(doc.substr(0, n));
    ASSERT_FALSE(v.ok()) << n;
    EXPECT_EQ(v.error().message(), "unexpected end of JSON input") << doc.substr(0, n);
  }
}

TEST(ParseJson, DepthLimit) {
  // Balanced arrays, so depth is the one thing that can be wrong: nested(2) gives "[[]]".
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).ok());
  Result<json::value> deep = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  // This input is both too deep and never closed, so only the failure is checked and not which
  // message it gives.
  EXPECT_FALSE(parseJson(std::string(100000, '[')).ok());
}

TEST(ParseJson, StringsDecodeLikeGo) {
  // Invalid UTF-8 becomes U+FFFD, one per bad byte; escapes and pairs decode.
  EXPECT_EQ(parseOk("\"a\xff" "b\"").as_string(), "a\xef\xbf\xbd" "b");
  // These are the first two bytes of a three-byte sequence. Each is replaced on its own, so two
  // replacement characters come out, not one.
  EXPECT_EQ(parseOk("\"\xe2\x82\"").as_string(), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(parseOk("\"\\ud83d\\ude00\\u00e9\\/\"").as_string(), "\xf0\x9f\x98\x80\xc3\xa9/");
  // Keys are repaired the same way as values, so a lookup has to use the replaced bytes.
  json::value o = parseOk("{\"k\xff\":1}");
  EXPECT_TRUE(o.as_object().contains("k\xef\xbf\xbd"));
}

TEST(ParseJson, NumbersKeepIntegersAndRoundDoublesExactly) {
  // 18446744073709551615 is 2^64-1, too large for int64 and therefore held as uint64.
  // 2.2250738585072011e-308 lies just below the smallest normal double, where a careless
  // conversion rounds wrongly. A number too small to hold becomes zero, while one too large, such
  // as 1e400, is an error.
  json::value v = parseOk("[1, -7, 18446744073709551615, 1.5, 0.1, 2.2250738585072011e-308, 1e-400, -1e-400]");
  const json::array& a = v.as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_EQ(a[1].as_int64(), -7);
  EXPECT_EQ(a[2].as_uint64(), 18446744073709551615u);
  EXPECT_EQ(a[3].as_double(), 1.5);
  EXPECT_EQ(a[4].as_double(), 0.1);
  EXPECT_EQ(a[5].as_double(), 2.2250738585072011e-308);
  EXPECT_EQ(a[6].as_double(), 0.0);
  // Comparing with == can't tell -0.0 from 0.0, so the sign bit is checked to show that the
  // underflow kept its sign.
  EXPECT_TRUE(std::signbit(a[7].as_double()));
}

TEST(ParseJson, RepeatedKeyTakesLastValueAndPlace) {
  // The first "a" vanishes and the second stands where it was written, after "b". Overwriting the
  // value in place would give a, b, c instead.
  json::value v = parseOk("{\"a\":1,\"b\":2,\"a\":3,\"c\":4}");
  EXPECT_EQ(compactJson(v), "{\"b\":2,\"a\":3,\"c\":4}");
}

TEST(ParseJsonObject, RequiresObject) {
  EXPECT_TRUE(parseJsonObject(" {} ").ok());
  for (const char* text : {"[]", "null", "\"{}\"", "1"}) {
    EXPECT_FALSE(parseJsonObject(text).ok()) << text;
  }
  // Trailing data keeps its sentinel when the caller asks for an object.
  EXPECT_TRUE(is(parseJsonObject("{} 1").error(), trailingJsonDataError()));
}

// Names match without regard to case, and members are applied in document order, so the last one
// that is not null decides. An exact spelling gets no preference.
TEST(JsonReader, MatchesNamesLikeGo) {
  struct Case {
    std::string doc;
    std::string want;  // the value read for field "client_id"
  };
  const std::vector<Case> cases = {
      {"{\"client_id\":\"a\"}", "a"},
      {"{\"CLIENT_ID\":\"a\"}", "a"},
      {"{\"Client_Id\":\"a\",\"other\":5}", "a"},
      {"{\"client_id\":\"a\",\"CLIENT_ID\":\"b\"}", "b"},  // last wins
      {"{\"CLIENT_ID\":\"a\",\"client_id\":\"b\"}", "b"},  // exact name not preferred over order
      // A repeated exact key keeps its last place, so it beats the other case.
      {"{\"client_id\":\"x\",\"Client_ID\":\"y\",\"client_id\":\"z\"}", "z"},
      {"{\"client_id\":\"a\",\"CLIENT_ID\":null}", "a"},  // null assigns nothing
      {"{\"clientid\":\"a\"}", "default"},
      {"{\"client_id \":\"a\"}", "default"},
      {"{}", "default"},
      {"{\"client_id\":null}", "default"},
  };
  for (const Case& c : cases) {
    Result<json::object> o = parseJsonObject(c.doc);
    ASSERT_TRUE(o.ok()) << c.doc;
    // The preset value shows whether anything was assigned: an absent or null field still returns
    // success and leaves "default" in place.
    std::string got = "default";
    ASSERT_TRUE(JsonReader(*o).str("client_id", &got).ok()) << c.doc;
    EXPECT_EQ(got, c.want) << c.doc;
  }
  // Go folds U+212A KELVIN SIGN to k and U+017F LONG S to s.
  EXPECT_TRUE(jsonNameMatches("\xe2\x84\xaa" "ey", "key"));
  // The fold holds against an upper-case name too. The next check makes sure that the long s
  // matches only its own letter and not k.
  EXPECT_TRUE(jsonNameMatches("\xc5\xbf" "cope", "SCOPE"));
  EXPECT_FALSE(jsonNameMatches("\xc5\xbf" "cope", "kcope"));
  // A name that is merely a prefix of the other doesn't match, and neither does an empty one.
  EXPECT_FALSE(jsonNameMatches("scope", "scopes"));
  EXPECT_FALSE(jsonNameMatches("", "a"));
}

TEST(JsonReader, TypesAndNull) {
  Result<json::object> o = parseJsonObject(
      "{\"s\":\"x\",\"b\":true,\"n\":-42,\"l\":[\"a\",null,\"c\"],\"nl\":null,"
      "\"ns\":null,\"nb\":null,\"nn\":null}");
  ASSERT_TRUE(o.ok());
  JsonReader r(*o);
  std::string s = "keep";
  bool b = false;
  int64_t n = 7;
  std::vector<std::string> l = {"old"};
  // Starts as true so that reading a real list has to set it to false.
  bool wasNull = true;
  // The names are asked for in upper case though the document has them in lower case, so these
  // reads depend on the case folding as well.
  EXPECT_TRUE(r.str("S", &s).ok());
  EXPECT_TRUE(r.boolean("B", &b).ok());
  EXPECT_TRUE(r.int64("N", &n).ok());
  EXPECT_TRUE(r.strList("L", &l, &wasNull).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, -42);
  // A null element becomes an empty string instead of being dropped, which keeps the later
  // elements at their positions.
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(wasNull);

  // null keeps scalar defaults; a null list is cleared, as Go sets nil.
  s = "keep";
  b = true;
  n = 7;
  EXPECT_TRUE(r.str("ns", &s).ok());
  EXPECT_TRUE(r.boolean("nb", &b).ok());
  EXPECT_TRUE(r.int64("nn", &n).ok());
  EXPECT_TRUE(r.strList("nl", &l, &wasNull).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(wasNull);

  // Absent: nothing changes, and wasNull says so.
  l = {"old"};
  EXPECT_TRUE(r.strList("missing", &l, &wasNull).ok());
  EXPECT_EQ(l, std::vector<std::string>{"old"});
  EXPECT_FALSE(wasNull);
  // raw separates the two cases that the typed reads treat alike: a null pointer means the member
  // is absent, while a pointer to a null value means it is present as null.
  EXPECT_EQ(r.raw("missing"), nullptr);
  ASSERT_NE(r.raw("NL"), nullptr);
  EXPECT_TRUE(r.raw("NL")->is_null());
}

TEST(JsonReader, TypeMismatchIsAnErrorAndLeavesTarget) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"f\":5}", "json: cannot unmarshal number into field \"f\" of type string"},
      {"{\"f\":true}", "json: cannot unmarshal bool into field \"f\" of type string"},
      {"{\"f\":{}}", "json: cannot unmarshal object into field \"f\" of type string"},
      {"{\"f\":[\"a\"]}", "json: cannot unmarshal array into field \"f\" of type string"},
      // A mismatch is reported even when a later member matches.
      {"{\"f\":1,\"F\":\"ok\"}", "json: cannot unmarshal number into field \"f\" of type string"},
  };
  for (const Case& c : cases) {
    Result<json::object> o = parseJsonObject(c.doc);
    ASSERT_TRUE(o.ok());
    std::string s = "keep";
    Error err = JsonReader(*o).str("f", &s);
    EXPECT_EQ(err.message(), c.error) << c.doc;
    // In the last case the later "F" holds a usable string, yet the target stays as it was because
    // an earlier match had the wrong type.
    EXPECT_EQ(s, "keep");
  }

  // Three of these are numbers that int64 must refuse: 1.5 has a fraction, 1e3 is refused for its
  // exponent form although it equals 1000, and 9223372036854775808 is 2^63, one past the largest
  // int64. For 1e3 the message shows the value, 1000, and not the text as written.
  Result<json::object> o = parseJsonObject(
      "{\"a\":1.5,\"b\":1e3,\"c\":9223372036854775808,\"d\":\"1\",\"e\":[1],\"g\":1,\"h\":\"x\"}");
  ASSERT_TRUE(o.ok());
  JsonReader r(*o);
  int64_t n = 7;
  EXPECT_EQ(r.int64("a", &n).message(), "json: cannot unmarshal number 1.5 into field \"a\" of type int64");
  EXPECT_EQ(r.int64("b", &n).message(), "json: cannot unmarshal number 1000 into field \"b\" of type int64");
  EXPECT_EQ(r.int64("c", &n).message(),
            "json: cannot unmarshal number 9223372036854775808 into field \"c\" of type int64");
  EXPECT_EQ(r.int64("d", &n).message(), "json: cannot unmarshal string into field \"d\" of type int64");
  // None of the four failed reads above may touch the target.
  EXPECT_EQ(n, 7);
  // "-0" is kept as a negative zero for writing back, yet reads as the integer 0.
  Result<json::object> negativeZero = parseJsonObject("{\"z\":-0}");
  ASSERT_TRUE(negativeZero.ok());
  EXPECT_TRUE(JsonReader(*negativeZero).int64("z", &n).ok());
  EXPECT_EQ(n, 0);
  n = 7;
  std::vector<std::string> l = {"old"};
  // A bad element is reported with the element type, string, whereas a value that is no list at
  // all is reported with the list type, []string.
  EXPECT_EQ(r.strList("e", &l).message(), "json: cannot unmarshal number into field \"e\" of type string");
  EXPECT_EQ(r.strList("h", &l).message(), "json: cannot unmarshal string into field \"h\" of type []string");
  EXPECT_EQ(l, std::vector<std::string>{"old"});
  bool b = false;
  EXPECT_EQ(r.boolean("g", &b).message(), "json: cannot unmarshal number into field \"g\" of type bool");
}

TEST(JsonWriter, IndentMatchesGoMarshalIndent) {
  json::value v = parseOk(
      "{\"b\":[1,{\"c\":[]},{}],\"a\":\"<x&y>\",\"e\":{},\"n\":null,\"t\":true,\"f\":1.5,"
      "\"deep\":{\"x\":{\"y\":[[]]}}}");
  // Members keep their document order, "b" before "a", and are not sorted. Empty arrays and
  // objects stay closed on one line at any depth, and no newline follows the last brace.
  EXPECT_EQ(indentJson(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": \"\\u003cx\\u0026y\\u003e\",\n"
            "  \"e\": {},\n"
            "  \"n\": null,\n"
            "  \"t\": true,\n"
            "  \"f\": 1.5,\n"
            "  \"deep\": {\n"
            "    \"x\": {\n"
            "      \"y\": [\n"
            "        []\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(compactJson(v),
            "{\"b\":[1,{\"c\":[]},{}],\"a\":\"\\u003cx\\u0026y\\u003e\",\"e\":{},\"n\":null,"
            "\"t\":true,\"f\":1.5,\"deep\":{\"x\":{\"y\":[[]]}}}");
  EXPECT_EQ(indentJson(json::array()), "[]");
  EXPECT_EQ(indentJson(json::object()), "{}");
  EXPECT_EQ(indentJson(json::value("s")), "\"s\"");
}

TEST(JsonWriter, StringEscapesMatchGo) {
  struct Case {
    std::string in;
    std::string out;  // without the quotes
  };
  const std::vector<Case> cases = {
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\"\\/", "\\\"\\\\/"},
      {"<a href='x'>&amp;</a>", "\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\x7f", "\x7f"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", "\\u2028 \\u2029"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"a\xff" "b", "a\\ufffdb"},
      {"\xe2\x82", "\\ufffd\\ufffd"},                          // truncated sequence
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                          // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},               // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},    // past U+10FFFF
      {"\x80", "\\ufffd"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.in;
    // Keys go through the same escaper, in both layouts.
    json::object o;
    // The key is the only part that varies, so a difference in either layout comes from how keys
    // are escaped.
    o[c.in] = 1;
    EXPECT_EQ(compactJson(o), "{\"" + c.out + "\":1}");
    EXPECT_EQ(indentJson(o), "{\n  \"" + c.out + "\": 1\n}");
  }
}

TEST(JsonWriter, NumbersMatchGo) {
  struct Case {
    double d;
    std::string out;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that: 1e20 is
  // written in full, 1e21 becomes 1e+21. Small exponents carry no padding, so 1e-7 is not 1e-07.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {3.0000000000000004, "3.0000000000000004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatJsonDouble(c.d), c.out);
    EXPECT_EQ(compactJson(json::value(c.d)), c.out);
  }
  // JSON has no spelling for infinity, so null is written.
  EXPECT_EQ(compactJson(json::value(std::numeric_limits<double>::infinity())), "null");
  // The integer limits come back digit for digit, which a detour through double would lose. Both
  // -0 and -0.0 are written as -0, while a plain 0 stays unsigned.
  EXPECT_EQ(compactJson(parseOk("[-9223372036854775808,18446744073709551615,-0,-0.0,0]")),
            "[-9223372036854775808,18446744073709551615,-0,-0,0]");
}

TEST(JsonPlainRun, StopsAtTheFirstByteAStringScanMustLookAt) {
  // Each kind of byte at every place of two eight-byte steps and the tail,
  // among bytes that are passed over; the neighbours of each stop value
  // are among them.
  struct Stop {
    char byte;
    // True for bytes from 0x80 up, which end the run only when the third argument of jsonPlainRun
    // is true.
    bool onlyWhenNonAsciiStops;
  };
  const Stop stops[] = {{'"', false}, {'\\', false}, {'\x00', false}, {'\x01', false}, {'\x1f', false},
                        {'\x80', true},  {'\xc3', true},  {'\xff', true}};
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and "a0" would become part of it.
  const std::string passed = std::string(" !#[]~\x7f") + "a0_{}/#";  // 0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7e, 0x7f
  // The lengths lie just below, at and just above one step of eight bytes and around two; 19
  // leaves a tail of three.
  for (size_t length : {1, 7, 8, 9, 15, 16, 19}) {
    for (size_t at = 0; at < length; ++at) {
      for (const Stop& stop : stops) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += passed[i % passed.size()];
        s[at] = stop.byte;
        SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << int(static_cast<unsigned char>(stop.byte))
                                        << " at " << at);
        EXPECT_EQ(jsonPlainRun(s.data(), s.size(), true), at);
        // With the flag off a high byte is passed over, so the run reaches the full length.
        EXPECT_EQ(jsonPlainRun(s.data(), s.size(), false), stop.onlyWhenNonAsciiStops ? length : at);
        // Stops just after the first, the one of them that borrows from
        // its neighbours among them, change nothing.
        if (at + 2 < length) {
          s[at + 1] = '\x00';
          s[at + 2] = '"';
          EXPECT_EQ(jsonPlainRun(s.data(), s.size(), true), at);
          // With 0x80 at place 3 of 8, a zero byte goes to 4 and a quote to 5: the run is 3 when
          // high bytes stop it, and 4 when they don't.
          EXPECT_EQ(jsonPlainRun(s.data(), s.size(), false), stop.onlyWhenNonAsciiStops ? at + 1 : at);
        }
      }
    }
    const std::string plain(length, 'x');
    EXPECT_EQ(jsonPlainRun(plain.data(), plain.size(), true), length);
  }
  EXPECT_EQ(jsonPlainRun("", 0, true), 0u);
}

}  // namespace
}  // namespace korvo
