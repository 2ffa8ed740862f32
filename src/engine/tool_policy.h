// Which of the engine's tools the host exposes, and how their descriptions
// are rewritten. Pure functions over a copy of the permission switches;
// callable from any thread.
#pragma once

#include <string_view>

#include "base/json.h"

namespace korvo {

class Engine;

// The two local permission switches, copied from the settings.
struct ToolPermissions {
  bool fileWritesEnabled = false;
  bool shellEnabled = false;
};

// The three fixed sets; names compared exactly.
bool isReadOnlyTool(std::string_view name);
bool isWriteTool(std::string_view name);
bool isProcessTool(std::string_view name);

// Read-only tools always; the write set only with file writes on; the
// process set only with the shell on; nothing else ever.
bool toolPermitted(std::string_view name, const ToolPermissions& perms);

// The permitted tools of engineTools, rewritten (host annotations, the OAuth
// security scheme, no `_meta`) and sorted by name. engineTools is not changed.
json::array exposedTools(const json::array& engineTools, const ToolPermissions& perms);

// exposedTools of the engine's launch-time list; empty when there is no
// engine or it is no longer alive.
json::array visibleTools(const Engine* engine, const ToolPermissions& perms);

}  // namespace korvo
