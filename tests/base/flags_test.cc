/*
 * Parses small argument lists and compares the flag values, the outcome, the error text and the
 * leftover arguments. Flags write straight into variables the caller owns, and the value a
 * variable holds beforehand is its default. The tables therefore list the full state after
 * parsing, including fields a case never touches. Usage text is checked as one exact string.
 */
#include <gtest/gtest.h>

#include "base/flags.h"

namespace korvo {
namespace {

struct Parsed {
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  std::string dir = "/default";
  int64_t port = 17321;
  // Starts true, so "=false" and "=F" show as a change.
  bool noBrowser = true;
  std::string error;
  std::vector<std::string> rest;
};

// Builds a new FlagSet for each call, so no case sees values from another. The flags point into p,
// which outlives the set.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.outcome = FlagSet::Outcome::kOk;
  FlagSet f("prog");
  f.addString("data-dir", &p.dir, "dir");
  f.addInt("ui-port", &p.port, "port");
  f.addBool("no-browser", &p.noBrowser, "browser");
  p.outcome = f.parse(args);
  p.error = f.error();
  p.rest = f.args();
  return p;
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int64_t port;
    bool noBrowser;
  } cases[] = {
      {{}, "/default", 17321, true},
      {{"-data-dir", "/x"}, "/x", 17321, true},
      {{"--data-dir=/y", "--ui-port", "0"}, "/y", 0, true},
      {{"-ui-port=-1"}, "/default", -1, true},
      {{"--no-browser=false"}, "/default", 17321, false},
      {{"-no-browser"}, "/default", 17321, true},
      {{"-no-browser=F", "-data-dir="}, "", 17321, false},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.error;
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.noBrowser, c.noBrowser);
  }
}

TEST(Flags, BooleanDoesNotTakeNextArgument) {
  Parsed p = parse({"-no-browser", "false", "-ui-port", "1"});
  // Leftover arguments are not an error; they end up in rest, from the first non-flag on.
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(p.noBrowser);
  EXPECT_EQ(p.port, 17321);  // parsing stopped at "false"
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false", "-ui-port", "1"}));
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-ui-port", "abc"}, "invalid value \"abc\" for flag -ui-port: parse error"},
      {{"-ui-port", "12x"}, "invalid value \"12x\" for flag -ui-port: parse error"},
      {{"-ui-port"}, "flag needs an argument: -ui-port"},
      {{"-no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"---data-dir=/x"}, "bad flag syntax: ---data-dir=/x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
  // Help has its own outcome, though no flag named h or help was added.
  EXPECT_EQ(parse({"-h"}).outcome, FlagSet::Outcome::kHelp);
  EXPECT_EQ(parse({"--help"}).outcome, FlagSet::Outcome::kHelp);
}

TEST(Flags, UsageListsEveryFlagSorted) {
  int64_t port = 17322;
  bool b = true;
  std::string s;
  FlagSet f("prog");
  f.addInt("mcp-port", &port, "MCP port");
  f.addBool("no-browser", &b, "Do not open");
  f.addString("data-dir", &s, "Data");
  // data-dir was added last but is listed first. Its empty default is left out, while the others
  // print the value their variable held.
  EXPECT_EQ(f.usage(),
            "Usage of prog:\n"
            "  -data-dir string\n    \tData\n"
            "  -mcp-port int\n    \tMCP port (default 17322)\n"
            "  -no-browser\n    \tDo not open (default true)\n");
}

}  // namespace
}  // namespace korvo
