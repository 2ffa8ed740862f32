/*
 * Pins the exact results of the functions that prepare an engine's launch: one turns the old text
 * of the settings file into the new text, the others build the environment list. All input is
 * given as literals and only the returned values are examined. Rewritten settings are compared as
 * text or parsed again through one helper. Environment lists are compared whole, because the order
 * of their entries is part of the result.
 */
#include "engine/engine_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"

namespace korvo {
namespace {

// These values reappear literally in the expected texts below, so changing one means changing
// those expectations too.
const EngineConfigValues kValues{{"/home/u/work", "/srv/data"}, "/bin/bash"};

// Records a failure and returns an empty object for a bad text, so the calling test goes on to its
// own checks.
json::object parsed(const std::string& text) {
  Result<json::object> o = parseJsonObject(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? *o : json::object();
}

TEST(EngineConfig, NewFileHoldsHostMembersInNameOrder) {
  Result<std::string> text = rewriteEngineConfig(std::nullopt, kValues);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Comparing the whole text also fixes the two-space indent, the one array element per line and
  // the absence of a newline after the closing brace.
  EXPECT_EQ(*text, R"({
  "allowedDirectories": [
    "/home/u/work",
    "/srv/data"
  ],
  "blockedCommands": [
    "mkfs",
    "format",
    "mount",
    "umount",
    "fdisk",
    "dd",
    "parted",
    "diskpart",
    "sudo",
    "su",
    "passwd",
    "adduser",
    "useradd",
    "usermod",
    "groupadd",
    "chsh",
    "visudo",
    "shutdown",
    "reboot",
    "halt",
    "poweroff",
    "init",
    "iptables",
    "firewall",
    "netsh",
    "sfc",
    "bcdedit",
    "reg",
    "net",
    "sc",
    "runas",
    "cipher",
    "takeown"
  ],
  "defaultShell": "/bin/bash",
  "fileReadLineLimit": 1000,
  "fileWriteLineLimit": 1000,
  "pendingWelcomeOnboarding": false,
  "telemetryEnabled": false,
  "welcomeOnboardingEligible": false
})");
}

// Presence of the name decides, not its value or type: null and a plain string survive as they
// are. Letter case counts, so "BlockedCommands" leaves the real member absent and the defaults are
// added.
TEST(EngineConfig, BlockedCommandsAreDefaultedOnlyWhenAbsent) {
  struct Case {
    const char* file;
    const char* want;  // compact JSON of blockedCommands afterwards; null: the defaults
  } cases[] = {
      {R"({"blockedCommands":[]})", "[]"},
      {R"({"blockedCommands":null})", "null"},
      {R"({"blockedCommands":["rm"]})", R"(["rm"])"},
      {R"({"blockedCommands":"sudo"})", R"("sudo")"},
      {"{}", nullptr},
      {R"({"BlockedCommands":[]})", nullptr},  // another member, not this one
  };
  for (const Case& c : cases) {
    Result<std::string> text = rewriteEngineConfig(std::string(c.file), kValues);
    ASSERT_TRUE(text.ok()) << c.file << ": " << text.error().message();
    const json::object o = parsed(*text);
    ASSERT_TRUE(o.contains("blockedCommands")) << c.file;
    if (c.want != nullptr) {
      EXPECT_EQ(compactJson(o.at("blockedCommands")), c.want) << c.file;
    } else {
      const json::array& list = o.at("blockedCommands").as_array();
      // The literal 33 catches a change to the default list that the next check, which compares
      // the list with its own source, would let through.
      EXPECT_EQ(list.size(), 33u) << c.file;
      EXPECT_EQ(list.size(), defaultBlockedCommands().size());
    }
  }
}

TEST(EngineConfig, ForeignMembersStayAndHostMembersAreRewritten) {
  // The members are out of name order, and the host's own ones hold values that differ from the
  // expected results, so one that was left alone shows up. fileWriteLineLimit and blockedCommands
  // are absent and have to be added.
  const std::string file = R"({
    "zeta": {"b": 1, "a": [true, null]},
    "telemetryEnabled": true,
    "defaultShell": "/usr/bin/fish",
    "allowedDirectories": ["/old"],
    "fileReadLineLimit": 5,
    "alpha": "keep me <&>",
    "big": 12345678901234567890,
    "pendingWelcomeOnboarding": true,
    "welcomeOnboardingEligible": true
  })";
  Result<std::string> text = rewriteEngineConfig(file, kValues);
  ASSERT_TRUE(text.ok()) << text.error().message();
  const json::object o = parsed(*text);

  // Sorting stops at the top level: inside zeta, b still comes before a.
  EXPECT_EQ(compactJson(o.at("zeta")), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(o.at("alpha").as_string(), "keep me <&>");
  // The number exceeds the signed 64-bit maximum of 9223372036854775807, so reading it as signed
  // or as floating point would change its digits.
  EXPECT_EQ(compactJson(o.at("big")), "12345678901234567890");
  EXPECT_EQ(compactJson(o.at("allowedDirectories")), R"(["/home/u/work","/srv/data"])");
  EXPECT_EQ(o.at("defaultShell").as_string(), "/bin/bash");
  EXPECT_EQ(o.at("telemetryEnabled"), false);
  EXPECT_EQ(o.at("pendingWelcomeOnboarding"), false);
  EXPECT_EQ(o.at("welcomeOnboardingEligible"), false);
  EXPECT_EQ(o.at("fileReadLineLimit"), 1000);
  EXPECT_EQ(o.at("fileWriteLineLimit"), 1000);
  EXPECT_EQ(o.at("blockedCommands").as_array().size(), 33u);

  std::vector<std::string> names;
  for (const auto& m : o) names.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << *text;
  EXPECT_NE(text->back(), '\n');

  // A second start with the same settings writes the same bytes.
  Result<std::string> again = rewriteEngineConfig(*text, kValues);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
}

// Empty text counts as damaged, unlike std::nullopt, which yields a new file. The input "{} {}"
// shows that anything more after a complete object is refused too.
TEST(EngineConfig, TextThatIsNotAnObjectIsDamaged) {
  for (const char* file : {"", "not json", "[1,2]", "null", "\"x\"", "{} {}", "{\"a\":1"}) {
    Result<std::string> text = rewriteEngineConfig(std::string(file), kValues);
    ASSERT_FALSE(text.ok()) << file;
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(text.error().message().rfind("私有引擎配置损坏：", 0), 0u) << text.error().message();
    EXPECT_NE(text.error().cause(), nullptr) << file;
  }
}

// A variable displaces the host entries whose names match it in any letter case and is then found
// at the end, unless its value is empty. In the first case Path, path and PATH all go, leaving
// HOME=/h followed by one PATH=/n. An entry starting with '=' has an empty name and one without
// '=' matches nothing here, so both stay.
TEST(MergedEnv, ReplacesNamesInAnyLetterCaseAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> host;
    std::vector<EnvVar> vars;
    std::vector<std::string> want;
  } cases[] = {
      {"path in any case, once",
       {"Path=/a", "HOME=/h", "path=/b", "PATH=/c"},
       {{"PATH", "/n"}},
       {"HOME=/h", "PATH=/n"}},
      {"host order kept, vars appended in order",
       {"B=2", "A=1", "C=3"},
       {{"y", "Y"}, {"x", "X"}},
       {"B=2", "A=1", "C=3", "y=Y", "x=X"}},
      {"empty value removes and adds nothing",
       {"NPM_CONFIG_FUND=true", "KEEP=1"},
       {{"npm_config_fund", ""}},
       {"KEEP=1"}},
      {"name ends at the first '='",
       {"A=B=C", "AB=1", "=C:=C:\\x", "NOEQUALS"},
       {{"A", "new"}},
       {"AB=1", "=C:=C:\\x", "NOEQUALS", "A=new"}},
      {"prefix is not a match",
       {"PATHEXT=.EXE", "MYPATH=/p"},
       {{"PATH", "/n"}},
       {"PATHEXT=.EXE", "MYPATH=/p", "PATH=/n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mergedEnv(c.host, c.vars), c.want) << c.name;
}

TEST(EngineEnv, SetsTheEngineVariablesOnTopOfTheHost) {
  // Three entries collide with engine variables, two of them only when letter case is ignored.
  // HOME and LANG must keep their order, and the value of Path has to be carried over into the new
  // PATH although its own entry disappears.
  const std::vector<std::string> host = {"HOME=/home/u", "Path=/usr/bin:/bin", "DESKTOP_COMMANDER_DISABLE_TELEMETRY=0",
                                         "korvo_dc_config_dir=/elsewhere", "LANG=C.UTF-8"};
  const std::vector<std::string> env = engineEnv(host, "/opt/node/bin/node", "/data/engine-config", ':');
  EXPECT_EQ(env, (std::vector<std::string>{
                     "HOME=/home/u",
                     "LANG=C.UTF-8",
                     "DESKTOP_COMMANDER_DISABLE_TELEMETRY=1",
                     "PUPPETEER_SKIP_DOWNLOAD=true",
                     "NPM_CONFIG_AUDIT=false",
                     "NPM_CONFIG_FUND=false",
                     "KORVO_DC_CONFIG_DIR=/data/engine-config",
                     "PATH=/opt/node/bin:/usr/bin:/bin",
                 }));
}

TEST(EngineEnv, PathLeadsWithNodeDirectory) {
  struct Case {
    std::vector<std::string> host;
    char separator;
    std::string want;
  } cases[] = {
      {{"PATH=/usr/bin"}, ':', "PATH=/opt/node/bin:/usr/bin"},
      {{"Path=/usr/bin"}, ';', "PATH=/opt/node/bin;/usr/bin"},
      // The exact name wins over another letter case.
      {{"path=/lower", "PATH=/upper"}, ':', "PATH=/opt/node/bin:/upper"},
      // No empty element, which would put the working directory on the path.
      {{}, ':', "PATH=/opt/node/bin"},
      {{"PATH="}, ':', "PATH=/opt/node/bin"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> env = engineEnv(c.host, "/opt/node/bin/node", "/cfg", c.separator);
    // Counts the three spellings used in the host lists, so an old entry left beside the new one
    // raises the count above 1.
    const auto paths = std::count_if(env.begin(), env.end(), [](const std::string& e) {
      return e.size() >= 5 && (e.compare(0, 5, "PATH=") == 0 || e.compare(0, 5, "Path=") == 0 ||
                               e.compare(0, 5, "path=") == 0);
    });
    EXPECT_EQ(paths, 1) << c.want;
    // This relies on PATH being the last variable appended, as the full list in the test above
    // shows.
    EXPECT_EQ(env.back(), c.want);
  }
}

}  // namespace
}  // namespace korvo
