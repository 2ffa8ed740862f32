// The embedded Windows scripts cannot run here: the C# sources must compile
// (mono's mcs, against a stand-in for the Windows-only Accessibility
// assembly) and each PowerShell script must be well formed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/web_assets.h"
#include "platform/run_captured.h"
#include "share_test_util.h"

namespace korvo {
namespace {

using namespace korvo::testing;

// A missing name records a non-fatal failure and yields an empty string, so the calling test goes
// on to its own checks instead of dereferencing an empty optional.
std::string asset(std::string_view name) {
  std::optional<std::string_view> a = webAsset(name);
  EXPECT_TRUE(a.has_value()) << name;
  return a ? std::string(*a) : std::string();
}

// The members of Accessibility.IAccessible the sources use, with the same
// shapes as the interop assembly (indexed properties appear as methods).
constexpr const char* kAccessibilityStub = R"CS(
namespace Accessibility {
  public interface IAccessible {
    int accChildCount { get; }
    object get_accChild(object childId);
    string get_accName(object childId);
    string get_accValue(object childId);
    object get_accRole(object childId);
    object get_accState(object childId);
    void set_accValue(object childId, string value);
    void accDoDefaultAction(object childId);
  }
}
)CS";

// When the tool cannot be run, the result carries exit code -1 and no output, so a caller
// comparing the code with 0 fails as well.
CapturedRun runTool(const std::string& program, std::vector<std::string> args) {
  ChildOptions o;
  o.program = program;
  o.args = std::move(args);
  Result<CapturedRun> r = runCaptured(Context::background().withTimeout(std::chrono::seconds(120)), o, 1 << 20);
  EXPECT_TRUE(r.ok()) << program << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : CapturedRun{-1, "", false};
}

TEST(ShareScripts, CSharpSourcesCompile) {
  PrivateUser user;
  const fs::path dir = user.root();
  spit(dir / "stub.cs", kAccessibilityStub);
  CapturedRun stub = runTool("mcs", {"-nologo", "-target:library", "-out:" + (dir / "Accessibility.dll").string(),
                                     (dir / "stub.cs").string()});
  // Fatal, because the next compile references the Accessibility.dll built here.
  ASSERT_EQ(stub.exitCode, 0) << stub.output;

  spit(dir / "share-msaa.cs", asset("share-msaa.cs"));
  // With -warnaserror+ a mere compiler warning in the source fails the test too.
  CapturedRun msaa = runTool("mcs", {"-nologo", "-warnaserror+", "-target:library", "-r:System.dll",
                                     "-r:" + (dir / "Accessibility.dll").string(),
                                     "-out:" + (dir / "msaa.dll").string(), (dir / "share-msaa.cs").string()});
  EXPECT_EQ(msaa.exitCode, 0) << msaa.output;

  // The window lister compiled inline by the connect script.
  const std::string script = asset("share-connect.ps1");
  const size_t open = script.find("@'\n");
  // If the opening mark was not found, this search starts at npos and finds nothing either; both
  // positions are asserted before any arithmetic uses them.
  const size_t close = script.find("\n'@", open);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // Skips the three characters of the opening mark and stops before the newline of the closing
  // one: for "@'\nab\n'@", open is 0 and close is 5, so two characters from index 3 give "ab".
  spit(dir / "windows.cs", script.substr(open + 3, close - open - 3));
  CapturedRun windows = runTool("mcs", {"-nologo", "-warnaserror+", "-target:library", "-r:System.dll",
                                        "-out:" + (dir / "windows.dll").string(), (dir / "windows.cs").string()});
  EXPECT_EQ(windows.exitCode, 0) << windows.output;
}

// A small PowerShell reader: strings ('...' with '' escapes, "..." with
// backtick escapes, @'...'@ and @"..."@ here-strings), comments (# and
// <# #>) and bracket balance. Returns the first problem, or "" when sound.
std::string powershellStructure(const std::string& s, std::vector<std::string>* firstTokens) {
  // Brackets still open, innermost last. A closer must match the top one, so "([)]" is reported at
  // offset 2 although its counts agree.
  std::string stack;
  std::string token;
  auto flushToken = [&] {
    // Tokens are appended to the caller's vector, which is never cleared here; once it holds
    // three, later ones are dropped.
    if (!token.empty() && firstTokens->size() < 3) firstTokens->push_back(token);
    token.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Taken before the other cases, since otherwise "<" would join a token and "#" would hide only
    // the rest of its line.
    if (c == '<' && i + 1 < s.size() && s[i + 1] == '#') {
      size_t end = s.find("#>", i + 2);
      if (end == std::string::npos) return "unterminated block comment";
      i = end + 1;
      continue;
    }
    if (c == '#') {
      flushToken();
      i = s.find('\n', i);
      // A comment may end the script without a newline; leaving the loop still runs the check for
      // unclosed brackets.
      if (i == std::string::npos) break;
      continue;
    }
    // Has to precede the quote cases: read as an ordinary string, the body would end at its first
    // matching quote and the rest would be scanned as script.
    if (c == '@' && i + 2 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"') && s[i + 2] == '\n') {
      const std::string end = std::string("\n") + s[i + 1] + "@";
      size_t e = s.find(end, i + 3);
      if (e == std::string::npos) return "unterminated here-string";
      flushToken();
      firstTokens->size() < 3 ? firstTokens->push_back("@here") : void();
      // Lands on the closing "@", which the loop's own increment then passes. For "@'\n{\n'@" at
      // index 0, e is 4 and i becomes 6.
      i = e + end.size() - 1;
      continue;
    }
    if (c == '\'') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return "unterminated single-quoted string";
        if (s[j] == '\'') {
          // A doubled quote stands for one quote inside the string, so both are stepped over and
          // the string continues.
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return "unterminated double-quoted string";
        // The character after a backtick is skipped unseen, so an escaped quote does not end the
        // string.
        if (s[j] == '`') {
          ++j;
          continue;
        }
        if (s[j] == '"') break;
      }
      i = j;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      // The opening bracket stays with the text before it, making "param(" a single token; "param
      // (" would give two.
      token += c;
      flushToken();
      stack.push_back(c);
      continue;
    }
    if (c == ')' || c == '}' || c == ']') {
      const char want = c == ')' ? '(' : c == '}' ? '{' : '[';
      if (stack.empty() || stack.back() != want) return std::string("unbalanced ") + c + " at offset " + std::to_string(i);
      stack.pop_back();
      flushToken();
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      flushToken();
      continue;
    }
    token += c;
  }
  // Names only the innermost bracket left open.
  if (!stack.empty()) return std::string("unclosed ") + stack.back();
  return "";
}

TEST(ShareScripts, PowerShellScriptsAreWellFormed) {
  struct Case {
    const char* name;
    std::vector<const char*> mandatory;
  };
  const Case cases[] = {
      {"share-task.ps1", {"InstallInfo"}},
      {"share-upgrade.ps1", {"InstallInfo"}},
      {"share-connect.ps1", {"Endpoint", "ChromePath"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = asset(c.name);
    // The program adds the byte-order mark when it writes a script out.
    EXPECT_NE(script.rfind("\xEF\xBB\xBF", 0), 0u);
    std::vector<std::string> first;
    EXPECT_EQ(powershellStructure(script, &first), "");
    // Guards the indexing below; being fatal, it also ends the test for the remaining scripts.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], "param(");  // the parameter block comes first
    for (const char* p : c.mandatory) {
      // Matched as exact text, so a different line ending or indentation in the script fails here
      // even if PowerShell would accept it.
      const std::string decl = std::string("[Parameter(Mandatory = $true)]\n    [string]$") + p;
      EXPECT_NE(script.find(decl), std::string::npos) << p;
    }
    // This setting makes PowerShell stop at errors it would otherwise report and continue past.
    EXPECT_NE(script.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  }
  // The checker itself catches what it is there for.
  std::vector<std::string> first;
  // Both the parenthesis and the brace stay open, so the result is "unclosed {".
  EXPECT_NE(powershellStructure("param(\n[string]$X\n{\n", &first), "");
  EXPECT_NE(powershellStructure("param()\n$a = 'open\n", &first), "");
  // Every unpaired bracket here sits in a string, a comment or a here-string, and none may count.
  EXPECT_EQ(powershellStructure("param()\n$a = 'it''s (' # ) comment\n@'\n{\n'@\n", &first), "");
}

}  // namespace
}  // namespace korvo
