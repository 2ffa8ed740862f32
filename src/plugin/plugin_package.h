// The plugin package: a ZIP with plugin.json, mcp.json and README.txt that
// describes this computer's public MCP endpoint (the address only, never a
// credential), and the GET /api/plugin/export answer that serves it.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/error.h"
#include "base/http.h"

namespace korvo {

inline constexpr std::string_view kPluginArchiveName = "KorvoShare-my-computer-plugin.zip";

// The archive for the endpoint "https://<host>/mcp": the three entries in
// that order, Deflate, zero DOS time and date, no extra fields, so the same
// endpoint always gives the same bytes. Uses the settings' version, plugin
// schema origin and publisher name.
Result<std::string> pluginArchive(const BuildSettings& settings, std::string_view endpoint);

// Answers GET /api/plugin/export for the application's public base URL
// ("" when there is none).
void exportPlugin(const BuildSettings& settings, std::string_view baseURL, HttpResponse& res);

}  // namespace korvo
