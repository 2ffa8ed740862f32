/*
 * Checks that the one-pass reader of tools/call messages, readPlainToolCall, gives the same id,
 * name and params as full decoding does. The decoding side is rebuilt here from the JSON and
 * engine helpers and serves as the reference. Fixed tables pin what the plain reader accepts and
 * what it gives up, and a seeded generator then runs thousands of near-plain messages through
 * both. Agreement is required one way only: a message read plainly must decode to the same bytes,
 * while one the plain reader gives up may still decode.
 */
#include "engine/plain_tool_call.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "base/json.h"
#include "engine/mcp_handler.h"
#include "engine/rpc_message.h"

namespace korvo {
namespace {

// What the endpoint makes of a message when it decodes it: the id's bytes,
// the tool's name and the params the engine gets; nullopt where it answers
// with an error instead.
struct Reading {
  // Kept as the bytes stood in the message, so a string id includes its quotes and inner white
  // space stays, as in {"a":[1, 2]}. The params, by contrast, are written anew.
  std::string id;
  std::string name;
  std::string params;
};
std::optional<Reading> decodedReading(std::string_view body) {
  // The body is gone through twice: the parsed object gives decoded values, while the raw scan
  // keeps each member's source text, which the id needs.
  Result<json::object> msg = parseJsonObject(body);
  Result<std::vector<RawMember>> raw = scanJsonObject(body);
  if (!msg.ok() || !raw.ok()) return std::nullopt;
  std::string version;
  std::string method;
  if (!JsonReader(*msg).str("jsonrpc", &version).ok() || !JsonReader(*msg).str("method", &method).ok()) {
    return std::nullopt;
  }
  const std::optional<std::string_view> id = findRawMember(*raw, "id");
  // The method is compared after decoding, so "tools\/call" matches here although its bytes
  // differ. That is one way a message can decode and still be given up by the plain reader.
  if (version != "2.0" || method != "tools/call" || !id) return std::nullopt;
  const json::value* found = JsonReader(*msg).raw("params");
  // Missing params become a JSON null, which leaves it to toolCallParams to accept or refuse them.
  // The copy is needed because the call takes a pointer it may write through, and found is const.
  json::value params = found != nullptr ? *found : json::value();
  // The id is only a view, so it is copied into a string that can outlive this function's locals.
  Reading r{std::string(*id), "", ""};
  Result<json::value> call = toolCallParams(&params, &r.name);
  if (!call.ok()) return std::nullopt;
  r.params = compactJson(*call);
  return r;
}

// Both arguments are pasted in unquoted and unchecked, so a string id must bring its own quotes,
// and a caller can build broken JSON on purpose.
std::string message(std::string_view id, std::string_view params) {
  return std::string(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"method":"tools/call","params":)")
      .append(params).append("}");
}

// Read in one pass, the call agrees with the decoded reading.
void expectSameAsDecoded(std::string_view body, const PlainToolCall& plain) {
  std::optional<Reading> decoded = decodedReading(body);
  // ASSERT leaves only this helper, not the calling test. It must come before the comparisons,
  // which dereference decoded.
  ASSERT_TRUE(decoded.has_value()) << "read plainly, refused when decoded: " << body;
  EXPECT_EQ(plain.id, decoded->id) << body;
  EXPECT_EQ(plain.name, decoded->name) << body;
  EXPECT_EQ(plain.params, decoded->params) << body;
}

// Each body is checked against written-out results and against the decoded reading, so a mistake
// shared by both readers still shows. The expected params put name before arguments and carry no
// white space between tokens, whatever the body's order and spacing.
TEST(PlainToolCall, ReadsTheUsualShapesAsTheDecodedReadingDoes) {
  struct Case {
    std::string body;
    const char* id;
    const char* params;
  };
  const Case cases[] = {
      {message("1", R"({"name":"read_file","arguments":{"path":"/tmp/a.txt"}})"), "1",
       R"({"name":"read_file","arguments":{"path":"/tmp/a.txt"}})"},
      // Members in any order, white space anywhere, the id of any kind.
      {R"( { "params" : { "arguments" : { "path" : "/x" , "n" : [ 1 , -2 , true , null , { } , [ ] ] } ,)"
       R"( "name" : "read_file" } , "method" : "tools/call" , "id" : "abc-1" , "jsonrpc" : "2.0" } )",
       R"("abc-1")", R"({"name":"read_file","arguments":{"path":"/x","n":[1,-2,true,null,{},[]]}})"},
      {message(R"({"a":[1, 2]})", R"({"name":"list_directory","arguments":{}})"), R"({"a":[1, 2]})",
       R"({"name":"list_directory","arguments":{}})"},
      // Missing or null arguments are an empty object; other members of
      // params (a client's _meta) are passed over.
      {message("2", R"({"name":"get_config"})"), "2", R"({"name":"get_config","arguments":{}})"},
      {message("3", R"({"_meta":{"progressToken":7},"name":"get_config","arguments":null})"), "3",
       R"({"name":"get_config","arguments":{}})"},
      // Texts are written back as the encoder writes them: escapes decoded
      // and written again, <, > and & escaped, line and paragraph
      // separators escaped, other UTF-8 as it is.
      {message("4", R"({"name":"read_file","arguments":{"path":"C:\\Users\\z\u00e9\/a<b>&c\n","t":"Grüße )"
                    "\xe2\x80\xa8\"}}"),
       "4", R"({"name":"read_file","arguments":{"path":"C:\\Users\\zé/a\u003cb\u003e\u0026c\n","t":"Grüße )"
            R"(\u2028"}})"},
      {message("5", R"({"name":"write_file","arguments":{"content":"\u0000\u001f\t\"","mode":"rewrite"}})"), "5",
       R"({"name":"write_file","arguments":{"content":"\u0000\u001f\t\"","mode":"rewrite"}})"},
      {message("6", R"({"name":"a","arguments":{"big":-123456789012345678,"zero":0,"k":{"k":{"k":1}}}})"), "6",
       R"({"name":"a","arguments":{"big":-123456789012345678,"zero":0,"k":{"k":{"k":1}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<PlainToolCall> got = readPlainToolCall(c.body);
    // Ends the test on a refusal, since the lines below dereference got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->params, c.params);
    expectSameAsDecoded(c.body, *got);
  }
}

TEST(PlainToolCall, LeavesEverythingElseToTheDecodedReading) {
  // Valid params, so that a case built on them is refused for what surrounds them.
  const std::string args = R"({"name":"read_file","arguments":{"path":"/a"}})";
  // The message, params and arguments take three of the 16 levels.
  const std::string nested16 = std::string(13, '[') + std::string(13, ']');
  // Three outer levels and 14 arrays make 17, one too many; the 13 arrays above make exactly 16.
  const std::string nested17 = std::string(14, '[') + std::string(14, ']');
  // The deepest allowed nesting must be read, which shows that the 17-level case below is refused
  // for its depth and not for its brackets.
  ASSERT_TRUE(readPlainToolCall(message("1", R"({"name":"a","arguments":{"x":)" + nested16 + "}}")));
  // Being listed here does not make a message invalid: an argument of 1.5 is ordinary JSON that
  // the plain reader merely hands over.
  const std::string cases[] = {
      // Not the shape.
      "", "[]", "{}", message("1", "[]"), message("1", "{}"), message("1", R"({"name":""})"),
      message("1", R"({"name":7})"), message("1", R"({"name":"a","arguments":[]})"),
      message("1", R"({"name":"a","arguments":"x"})"), message("1", R"({"arguments":{}})"),
      R"({"jsonrpc":"2.0","method":"tools/call","params":)" + args + "}",
      R"({"jsonrpc":"2.0","id":1,"params":)" + args + "}",
      R"({"jsonrpc":"1.0","id":1,"method":"tools/call","params":)" + args + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + args + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
      // Names repeated, cased otherwise, escaped, or unknown at the top.
      R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":)" + args + "}",
      R"({"jsonrpc":"2.0","ID":1,"method":"tools/call","params":)" + args + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","extra":0,"params":)" + args + "}",
      R"({"jsonrpc":"2.0","\u0069d":1,"method":"tools/call","params":)" + args + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools\/call","params":)" + args + "}",
      message("1", R"({"name":"a","Name":"b"})"), message("1", R"({"name":"a","ARGUMENTS":{}})"),
      message("1", R"({"name":"a","name":"b"})"), message("1", R"({"name":"a","arguments":{},"arguments":{}})"),
      message("1", R"({"name":"re\u0061d_file"})"),
      message("1", R"({"name":"a","arguments":{"x":1,"x":2}})"),
      message("1", R"({"name":"a","arguments":{"\u0078":1}})"),
      // Numbers the decoded reading writes differently, or refuses.
      message("1", R"({"name":"a","arguments":{"x":1.5}})"), message("1", R"({"name":"a","arguments":{"x":1e3}})"),
      message("1", R"({"name":"a","arguments":{"x":-0}})"),
      message("1", R"({"name":"a","arguments":{"x":1234567890123456789}})"), message("1.0", args),
      message("1e400", args),
      // Text the decoded reading repairs, and what is not JSON.
      message("1", R"({"name":"a","arguments":{"x":"\ud83d\ude00"}})"),
      message("1", "{\"name\":\"a\",\"arguments\":{\"x\":\"\xff\"}}"),
      message("1", "{\"name\":\"a\",\"arguments\":{\"x\":\"\xed\xa0\x80\"}}"),
      message("1", "{\"name\":\"a\",\"arguments\":{\"x\":\"tab\there\"}}"),
      message("1", R"({"name":"a","arguments":{"x":"\q"}})"), message("1", R"({"name":"a","arguments":{"x":01}})"),
      message("1", R"({"name":"a","arguments":{"x":[1,]}})"), message("1", R"({"name":"a","arguments":{"x":tru}})"),
      message("1", args) + " x", message("1", args).substr(1),
      message("1", R"({"name":"a","arguments":{"x":)" + nested17 + "}}"),
  };
  for (const std::string& body : cases) {
    EXPECT_FALSE(readPlainToolCall(body).has_value()) << body;
  }
}

// Random messages around the plain shape: whenever one is read plainly, the
// decoded reading must agree with it byte for byte.
class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : rng_(seed) {}

  // Starts from the four members of a plain call, then sometimes adds a repeated, miscased or
  // unknown one, sometimes drops one, and shuffles. The drop picks among whatever is there, so it
  // can also take the added member away again.
  std::string make() {
    std::vector<std::string> members = {
        R"("jsonrpc":)" + usual(R"("2.0")", {R"("1.0")", "2", "null"}),
        R"("id":)" + value(2),
        R"("method":)" + usual(R"("tools/call")", {R"("tools/list")", R"("Tools/call")"}),
        R"("params":)" + params(),
    };
    if (chance(8)) members.push_back(pick({R"("id":3)", R"("Method":"tools/call")", R"("x":1)"}));
    if (chance(5)) members.erase(members.begin() + static_cast<long>(rng_() % members.size()));
    std::shuffle(members.begin(), members.end(), rng_);
    return "{" + join(members) + "}";
  }

 private:
  // True for percent of the 100 remainders: chance(5) holds for 0 to 4.
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  std::string pick(std::initializer_list<const char*> options) {
    auto it = options.begin();
    // The options must not be empty, or the modulo would divide by zero.
    std::advance(it, rng_() % options.size());
    return *it;
  }
  // first nine times in ten, else one of the others.
  std::string usual(const char* first, std::initializer_list<const char*> others) {
    return chance(90) ? first : pick(others);
  }
  std::string ws() { return chance(15) ? pick({" ", "\n", "\t ", "\r\n  "}) : ""; }
  std::string join(const std::vector<std::string>& parts) {
    std::string out;
    // White space goes on both sides of a part but never replaces the comma. With no parts the
    // result is empty, so callers get "{}" or "[]".
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + ws() + parts[i] + ws();
    return out;
  }

  std::string params() {
    std::vector<std::string> members;
    if (!chance(5)) {
      members.push_back(R"("name":)" + usual(R"("read_file")", {R"("start_process")", R"("")", "1", R"("a<b")",
                                                                 R"("x\u0041")", "null"}));
    }
    if (chance(85)) members.push_back(R"("arguments":)" + (chance(10) ? pick({"null", "[]", "1"}) : object(3)));
    // These may repeat a member added above, or stand alone where that one was left out; a lone
    // "arguments":{} is then perfectly plain.
    if (chance(10)) members.push_back(pick({R"("_meta":{"progressToken":"t"})", R"("Name":"b")",
                                            R"("arguments":{})", R"("name":"c")"}));
    std::shuffle(members.begin(), members.end(), rng_);
    return "{" + join(members) + "}";
  }

  std::string object(int depth) {
    std::vector<std::string> members;
    const size_t n = rng_() % 5;
    for (size_t i = 0; i < n; ++i) {
      members.push_back(pick({R"("path")", R"("a")", R"("b")", R"("A")", R"("é")", R"("<&>")", R"("content")",
                              R"("mode")", R"("x")", R"("y")", R"("z")", R"("length")", R"("\u0061")"}) +
                        ws() + ":" + value(depth - 1));
    }
    return "{" + join(members) + "}";
  }

  std::string value(int depth) {
    // Objects and arrays are cases 6 and 7, drawn only while depth is above zero. Each nesting
    // passes depth - 1 to its values, so object(3) can hold values at depths 2, 1 and 0, and
    // recursion ends there.
    switch (rng_() % (depth > 0 ? 8 : 6)) {
      case 0:
        if (chance(80)) return pick({"0", "-5", "42", "123456789012345678", "-123456789012345678"});
        // Numbers outside the plain form, kept to a fifth of the draws so that many messages stay
        // plain.
        return pick({"1234567890123456789", "1.5", "1e3", "-0", "1E-2", "1e400"});
      case 1: return pick({"true", "false", "null"});
      case 2:
      case 3:
      case 4:
      case 5: return text();
      case 6: return object(depth);
      default: {
        std::vector<std::string> items;
        const size_t n = rng_() % 4;
        for (size_t i = 0; i < n; ++i) items.push_back(value(depth - 1));
        return "[" + join(items) + "]";
      }
    }
  }

  std::string text() {
    std::string s = "\"";
    const size_t n = rng_() % 8;
    for (size_t i = 0; i < n; ++i) {
      // The pieces mix bare characters, escapes and raw UTF-8, including U+2029, to exercise
      // rewriting of text.
      s += pick({"a", "Z", " ", "/", "<", ">", "&", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\u2028",
                 "\\u0000", "é", "€", "😀", "\xe2\x80\xa9", "a", "b", "c"});
      // Broken UTF-8, surrogate escapes, a bare control character and a bad escape. The odds are
      // per piece, about 1 in 400, because one such piece can take the whole message off the plain
      // path.
      if (rng_() % 400 == 0) s += pick({"\xff", "\\ud83d", "\\ud83d\\ude00", "\xed\xa0\x80", "\x01", "\\x"});
    }
    return s + "\"";
  }

  // All draws share this state, so adding or removing one anywhere changes every later message.
  std::mt19937 rng_;
};

TEST(PlainToolCall, RandomMessagesReadPlainlyAgreeWithTheDecodedReading) {
  // The fixed seed makes a failure repeat on the same build. Another standard library may shuffle
  // differently and so produce other messages.
  MessageMaker maker(20261218);
  int plain = 0;
  int decodedOnly = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = maker.make();
    std::optional<PlainToolCall> got = readPlainToolCall(body);
    // The endpoint reads these by decoding, for their bounded timeout.
    if (got && !hasBoundedTimeout(got->name)) {
      ++plain;
      expectSameAsDecoded(body, *got);
      // Stops at the first disagreement instead of reporting thousands; the helper's own ASSERT
      // cannot end this loop.
      if (::testing::Test::HasFailure()) return;
    } else if (decodedReading(body)) {
      // Also counts messages read plainly whose tool has a bounded timeout. Those that neither
      // branch accepts are not counted at all.
      ++decodedOnly;
    }
  }
  // Both ways were taken often, so the comparison above means something.
  EXPECT_GT(plain, 2000);
  // Each floor is a tenth of the 20000 messages. A change to the generator's odds that starves one
  // path fails here.
  EXPECT_GT(decodedOnly, 2000);
}

}  // namespace
}  // namespace korvo
