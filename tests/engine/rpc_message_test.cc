/*
 * Pins how one line of engine output becomes an RPCResponse. parseRPCResponse has to accept
 * exactly one well-formed JSON object and hand back id, result and error as the untouched source
 * text, so spacing, number spelling and escapes survive. rawJsonText is the second step, turning
 * such raw text into a decoded string when it holds one. Both are checked on literal inputs, with
 * no engine running.
 */
#include "engine/rpc_message.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo {
namespace {

TEST(RPCResponseParse, KeepsRawBytesAndReadsTheId) {
  struct Case {
    const char* line;
    const char* id;      // raw
    const char* result;  // raw, "" when absent
    const char* rawError;
  };
  // Member names match in any letter case and a later match replaces an earlier one. In the
  // korvo-6 row RESULT, result and Result give 1, 2 and 3, so "3" is kept.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"korvo-1","result":{"a" : [1, 2.50, "\u00e9"]}})", R"("korvo-1")",
       R"({"a" : [1, 2.50, "\u00e9"]})", ""},
      {R"(  {"ID":"korvo-2" ,"Result":  "x" }  )", R"("korvo-2")", R"("x")", ""},
      // The last matching member wins, as in the host's JSON reader.
      {R"({"id":"korvo-3","id":7,"result":null})", "7", "null", ""},
      {R"({"Id":"korvo-6","id":"korvo-7","RESULT":1,"result":2,"Result":3})", R"("korvo-7")", "3", ""},
      {R"({"id":"korvo-4","error":{"code":-32603,"message":"boom","data":[1]}})", R"("korvo-4")", "",
       R"({"code":-32603,"message":"boom","data":[1]})"},
      {R"({"id":"korvo-5","error":null,"result":{}})", R"("korvo-5")", "{}", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<RPCResponse> r = parseRPCResponse(c.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->rawError, c.rawError);
    // An error of null counts as no error: the korvo-5 row expects empty raw text and an unset
    // optional, just as if the member were absent.
    EXPECT_EQ(r->error.has_value(), c.rawError[0] != '\0');
  }
}

TEST(RPCResponseParse, RefusesWhatIsNotOneWellFormedReply) {
  const char* lines[] = {
      "",
      "Debug: engine started",
      R"([{"id":"korvo-1"}])",
      R"({"id":"korvo-1","result":{}} {})",
      R"({"id":"korvo-1","result":{})",
      R"({"id":"korvo-1","result":[1,]})",
      R"({"id":"korvo-1","result":01})",
      R"({"id":"korvo-1","result":1.})",
      R"({"id":"korvo-1","result":-})",
      R"({"id":"korvo-1","result":tru})",
      R"({"id":"korvo-1","result":"a)" "\x01" R"(b"})",
      R"({"id":"korvo-1","result":"\x"})",
      R"({"id":"korvo-1","result":"\u12g4"})",
      R"({"id":"korvo-1" "result":1})",
      R"({"id":"korvo-1","error":"boom"})",
      R"({"id":"korvo-1","error":{"code":1.5,"message":"x"}})",
      R"({"jsonrpc":2,"id":"korvo-1","result":1})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseRPCResponse(line).ok());
  }
  // Nesting deep enough to exhaust a recursive parser's stack.
  EXPECT_FALSE(parseRPCResponse(R"({"id":"korvo-1","result":)" + std::string(200000, '[') + "}").ok());
  // Balanced nesting 5000 levels deep must still parse, so a depth limit may not be set below
  // that.
  std::string deepButClosed = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(parseRPCResponse(R"({"id":"korvo-1","result":)" + deepButClosed + "}").ok());
}

TEST(RawJsonText, DecodesOnlyStrings) {
  EXPECT_EQ(rawJsonText(R"("korvo-1")"), "korvo-1");
  EXPECT_EQ(rawJsonText(R"("korvo\u002d1")"), "korvo-1");
  EXPECT_EQ(rawJsonText(R"("\ud83d\ude00 \ud800")"), "\xf0\x9f\x98\x80 \xef\xbf\xbd");
  EXPECT_EQ(rawJsonText("1"), std::nullopt);
  EXPECT_EQ(rawJsonText("null"), std::nullopt);
}

}  // namespace
}  // namespace korvo
