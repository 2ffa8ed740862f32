/*
 * Checks which engine tools reach a client and in what form. One deliberately untidy tool list is
 * passed through exposedTools under each combination of the two permission switches, and the
 * result is compared by name, order and full content. toolPermitted is tested separately because
 * it judges a name alone, without looking at what the engine lists.
 */
#include "engine/tool_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo {
namespace {

// What an engine might advertise: exposed tools of every set out of order,
// tools outside the sets, a tool without a text name, engine annotations and
// private metadata.
json::array engineTools() {
  Result<json::value> v = parseJson(R"([
    {"name":"write_file","description":"w","inputSchema":{"type":"object"},
     "annotations":{"title":"Write","readOnlyHint":true},"_meta":{"x":1}},
    {"name":"set_config_value","description":"changes the engine"},
    {"name":"read_file","description":"r","annotations":{"title":"Read"},"securitySchemes":[]},
    {"name":"start_process","description":"p","inputSchema":{"type":"object"}},
    {"name":"list_directory","_meta":{"private":true}},
    {"name":7},
    {"description":"no name"},
    {"name":"give_feedback_to_desktop_commander"},
    {"name":"kill_process"}
  ])");
  // The literal above has to remain a valid JSON array, as every test that lists tools starts from
  // it.
  return v->get_array();
}

// Keeps the order of the list, so comparing the result also checks the sorting. Each tool needs a
// text name here, which holds for exposedTools output because nameless entries are dropped.
std::vector<std::string> names(const json::array& tools) {
  std::vector<std::string> out;
  for (const json::value& t : tools) out.emplace_back(t.at("name").as_string());
  return out;
}

TEST(ToolPolicy, SwitchesDecideWhichSetsAreListed) {
  struct Case {
    ToolPermissions perms;
    std::vector<std::string> want;
  };
  // The first switch is file writes and the second the shell. They add up independently: each
  // brings in its own tools on top of the two that are listed with both off.
  const Case cases[] = {
      {{false, false}, {"list_directory", "read_file"}},
      {{true, false}, {"list_directory", "read_file", "write_file"}},
      {{false, true}, {"kill_process", "list_directory", "read_file", "start_process"}},
      {{true, true}, {"kill_process", "list_directory", "read_file", "start_process", "write_file"}},
  };
  const json::array tools = engineTools();
  for (const Case& c : cases) {
    // A bool prints as 0 or 1, so a failure labelled "10" is the case with writes on and the shell
    // off.
    SCOPED_TRACE(std::to_string(c.perms.fileWritesEnabled) + std::to_string(c.perms.shellEnabled));
    EXPECT_EQ(names(exposedTools(tools, c.perms)), c.want);
  }
}

TEST(ToolPolicy, ToolsOutsideTheSetsAreNeverPermitted) {
  const ToolPermissions all{true, true};
  // Names must match exactly: the last two entries differ from a permitted name only by letter
  // case or a trailing space.
  for (const char* name : {"set_config_value", "give_feedback_to_desktop_commander", "", "READ_FILE", "read_file "}) {
    EXPECT_FALSE(toolPermitted(name, all)) << name;
  }
  // A permitted tool the engine does not list is still callable.
  EXPECT_TRUE(toolPermitted("edit_block", {true, false}));
  // The shell switch does not imply file writes, so the same name is refused when only the shell
  // is on.
  EXPECT_FALSE(toolPermitted("edit_block", {false, true}));
  EXPECT_TRUE(toolPermitted("get_recent_tool_calls", {false, false}));
  EXPECT_TRUE(toolPermitted("force_terminate", {false, true}));
}

TEST(ToolPolicy, DescriptionsAreRewrittenAndTheEngineListIsUntouched) {
  const json::array tools = engineTools();
  // A deep copy, so a change made inside a nested object of the input would show in the comparison
  // below.
  const json::array before = tools;
  const json::array out = exposedTools(tools, {true, true});
  EXPECT_EQ(tools, before);

  // Whole documents are compared, so a leaked member fails too. _meta and the engine's title are
  // gone, and write_file, which the engine marked readOnlyHint true, comes out as false with
  // destructiveHint true.
  Result<json::value> want = parseJson(R"([
    {"name":"kill_process",
     "annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true},
     "securitySchemes":[{"type":"oauth2","scopes":["desktop","offline_access"]}]},
    {"name":"list_directory",
     "annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true},
     "securitySchemes":[{"type":"oauth2","scopes":["desktop","offline_access"]}]},
    {"name":"read_file","description":"r",
     "annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true},
     "securitySchemes":[{"type":"oauth2","scopes":["desktop","offline_access"]}]},
    {"name":"start_process","description":"p","inputSchema":{"type":"object"},
     "annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true},
     "securitySchemes":[{"type":"oauth2","scopes":["desktop","offline_access"]}]},
    {"name":"write_file","description":"w","inputSchema":{"type":"object"},
     "annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true},
     "securitySchemes":[{"type":"oauth2","scopes":["desktop","offline_access"]}]}
  ])");
  EXPECT_EQ(json::value(out), *want) << compactJson(out);
}

TEST(ToolPolicy, NoEngineMeansNoTools) {
  // Both switches are on, so the empty list can only come from the missing engine.
  EXPECT_TRUE(visibleTools(nullptr, {true, true}).empty());
}

}  // namespace
}  // namespace korvo
