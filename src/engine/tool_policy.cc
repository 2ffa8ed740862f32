/*
 * Decides which engine tools are listed under the current permission switches and builds the
 * descriptions that go out for them. visibleTools checks the engine and hands its list to
 * exposedTools, which filters by toolPermitted, sorts, and passes each survivor through rewrite.
 * The name tables drive both the permission test and the hints, so a name in none of them is
 * dropped whatever the switches say. No state is kept between calls.
 */
#include "engine/tool_policy.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/engine_client.h"

namespace korvo {

namespace {

// A name placed here is listed even with both switches off and gets readOnlyHint true. The size
// must match the list: one set too large adds empty entries, and a tool named "" would then pass.
constexpr std::array<std::string_view, 13> kReadOnlyTools = {
    "get_config",      "read_file",      "read_multiple_files", "list_directory", "get_file_info",
    "start_search",    "get_more_search_results", "stop_search", "list_searches", "list_sessions",
    "list_processes",  "get_usage_stats", "get_recent_tool_calls"};
constexpr std::array<std::string_view, 5> kWriteTools = {"write_file", "edit_block", "create_directory",
                                                         "move_file", "write_pdf"};
constexpr std::array<std::string_view, 5> kProcessTools = {
    "start_process", "interact_with_process", "read_process_output", "force_terminate", "kill_process"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Both hints come from the one flag and are always opposite: write_file gets readOnlyHint false
// and destructiveHint true.
json::object rewrite(const json::object& tool, bool readOnly) {
  json::object annotations;
  annotations["readOnlyHint"] = readOnly;
  annotations["destructiveHint"] = !readOnly;
  annotations["openWorldHint"] = true;
  json::object scheme;
  scheme["type"] = "oauth2";
  scheme["scopes"] = json::array{"desktop", "offline_access"};
  json::array schemes{json::value(std::move(scheme))};

  // Built member by member so the engine's order stays and the engine's own
  // object is left untouched.
  json::object out;
  // Two spare places for the members appended below when the engine sent neither.
  out.reserve(tool.size() + 2);
  bool haveAnnotations = false;
  bool haveSchemes = false;
  for (const auto& member : tool) {
    if (member.key() == "_meta") continue;
    if (member.key() == "annotations") {
      // The engine's own annotations are replaced whole, not merged, so its hints are not passed
      // on.
      out.emplace("annotations", annotations);
      haveAnnotations = true;
    } else if (member.key() == "securitySchemes") {
      out.emplace("securitySchemes", schemes);
      haveSchemes = true;
    } else {
      out.emplace(member.key(), member.value());
    }
  }
  if (!haveAnnotations) out.emplace("annotations", std::move(annotations));
  if (!haveSchemes) out.emplace("securitySchemes", std::move(schemes));
  return out;
}

}  // namespace

bool isReadOnlyTool(std::string_view name) { return contains(kReadOnlyTools, name); }
bool isWriteTool(std::string_view name) { return contains(kWriteTools, name); }
bool isProcessTool(std::string_view name) { return contains(kProcessTools, name); }

bool toolPermitted(std::string_view name, const ToolPermissions& perms) {
  return isReadOnlyTool(name) || (perms.fileWritesEnabled && isWriteTool(name)) ||
         (perms.shellEnabled && isProcessTool(name));
}

json::array exposedTools(const json::array& engineTools, const ToolPermissions& perms) {
  // Holds views and pointers into engineTools, which must stay unchanged until the rewrite loop is
  // done.
  std::vector<std::pair<std::string_view, const json::object*>> kept;
  for (const json::value& v : engineTools) {
    const json::object* tool = v.if_object();
    if (tool == nullptr) continue;
    const json::value* name = tool->if_contains("name");
    // An entry without a text name is skipped; the rest of the list still goes out.
    if (name == nullptr || !name->is_string()) continue;
    std::string_view n(name->get_string());
    if (toolPermitted(n, perms)) kept.emplace_back(n, tool);
  }
  // Byte order; equal names keep the engine's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  out.reserve(kept.size());
  for (const auto& [name, tool] : kept) out.emplace_back(rewrite(*tool, isReadOnlyTool(name)));
  return out;
}

json::array visibleTools(const Engine* engine, const ToolPermissions& perms) {
  if (engine == nullptr || !engine->Alive()) return json::array();
  return exposedTools(engine->tools(), perms);
}

}  // namespace korvo
