/*
 * Builds a small ZIP in memory that describes one MCP endpoint, and answers an HTTP request with
 * it. exportPlugin turns the base URL into an endpoint and hands it to pluginArchive, which takes
 * a label from the host, renders two JSON manifests and a text file, and passes them to writeZip.
 * Failures travel back as Result values, which exportPlugin turns into HTTP errors.
 */
#include "plugin/plugin_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/http_json.h"
#include "base/json.h"
#include "base/url.h"

namespace korvo {

namespace {

constexpr char kNoEndpoint[] = "请先建立远程连接";
constexpr char kBadEndpoint[] = "插件地址无效";
constexpr char kNoBase[] = "请先建立远程连接，然后导出配置包";

// The same value with every object's members in byte order of their keys.
json::value sortedKeys(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    // Array order carries meaning and is kept; only objects inside the items are reordered.
    for (const json::value& item : v.get_array()) out.push_back(sortedKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  // The pointers refer into v, so v must stay unchanged until the second loop has copied the
  // members.
  std::vector<const json::key_value_pair*> members;
  for (const auto& m : v.get_object()) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  json::object out;
  // Relies on the object keeping insertion order: filling it in sorted order fixes the output
  // order. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  for (const auto* m : members) out[m->key()] = sortedKeys(m->value());
  return out;
}

std::string pluginJson(const BuildSettings& settings, std::string_view label) {
  // The label "pc-1a2b3c4d" gives the package name part "1a2b3c4d" and the short label "2b3c4d",
  // its last six characters. A label of six characters or fewer is shown whole, and one without
  // the prefix is used as it is in the name.
  const std::string_view packageName = label.starts_with("pc-") ? label.substr(3) : label;
  const std::string_view shortLabel = label.size() > 6 ? label.substr(label.size() - 6) : label;
  json::object ui;
  ui["brandColor"] = "#087D78";
  ui["capabilities"] = json::array{"Read", "Write"};
  ui["category"] = "Productivity";
  ui["defaultPrompt"] = json::array{"请检查我授权的本机目录，然后帮我完成工作。"};
  ui["developerName"] = settings.publisherName;
  ui["displayName"] = "Korvo Share · " + std::string(shortLabel);
  ui["shortDescription"] = "通过自己的独立隧道，读写自己的文件并运行终端。";
  json::object plugin;
  plugin["$schema"] = settings.pluginSchemaHost + "/schemas/1.0.0/plugin.schema.json";
  plugin["description"] =
      "Control your own Windows or Mac computer through its independent Cloudflare Tunnel, with OAuth approved on "
      "that computer.";
  plugin["extensions"] = json::object{{"com.openai", json::object{{"interface", std::move(ui)}}}};
  plugin["license"] = "MIT";
  plugin["name"] = "korvo-share-" + std::string(packageName);
  plugin["version"] = settings.version;
  // Sorting here makes the order of the assignments above irrelevant to the output bytes.
  return indentJson(sortedKeys(plugin));
}

// Describes how to reach the server and that it uses OAuth. The endpoint is written exactly as
// passed in, not rebuilt from its parsed form.
std::string mcpJson(const BuildSettings& settings, std::string_view endpoint) {
  json::object auth;
  auth["baseScopes"] = json::array{"desktop", "offline_access"};
  auth["client"] = json::object{{"mode", "dcr"}};
  auth["oidcEnabled"] = false;
  auth["type"] = "oauth";
  json::object server;
  server["extensions"] = json::object{{"com.openai", json::object{{"auth", std::move(auth)}}}};
  server["type"] = "streamable-http";
  server["url"] = endpoint;
  json::object mcp;
  mcp["$schema"] = settings.pluginSchemaHost + "/schemas/1.0.0/mcp.schema.json";
  mcp["mcpServers"] = json::object{{"korvo-commander", std::move(server)}};
  return indentJson(sortedKeys(mcp));
}

std::string readmeText(std::string_view endpoint) {
  const std::string_view lines[] = {
      "Korvo Share — connect your own Windows or Mac computer",
      "",
      "For ordinary ChatGPT Chat: Plugins > Add > Add custom MCP server.",
      "Name: Korvo Share",
      "",  // the server URL, below
      "Authentication: OAuth with automatic discovery and registration.",
      "Create it as a plugin, compare the pairing code with the one on the local Korvo Share page, approve it on "
      "your own computer, then install and select the plugin in a new Chat.",
      "",
      "This ZIP is meant for compatible plugin clients. ChatGPT's web archive importer takes it as a desktop plugin, "
      "so uploading it alone does not register an ordinary Chat connection; OAuth in the desktop client is untested.",
      "The archive holds the public address only, not an access token or a Cloudflare account credential; every "
      "ChatGPT account must be approved separately on this computer.",
      "The invitation code is never needed again after a successful claim and cannot be reused on another computer.",
      "The background host and the internet connection must stay available. There is no built-in call or runtime "
      "quota; the ChatGPT and Cloudflare platform rules still apply.",
  };
  std::string text;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // Index 4 is the empty slot marked in the table. A line added or removed above that slot must
    // change this index too, or the URL replaces the wrong line.
    text += i == 4 ? "Server URL: " + std::string(endpoint) : std::string(lines[i]);
    text += "\r\n";
  }
  return text;
}

// One file to pack, with its data still uncompressed. The name is not owned and must outlive the
// entry; string literals do.
struct Entry {
  const char* name;
  std::string data;
};

// Appends the low `bytes` bytes of v, least significant first, as ZIP headers need on any CPU.
// 0x04034b50 with 4 becomes 50 4b 03 04, and 20 with 2 becomes 14 00. Since v has 32 bits, `bytes`
// must not exceed 4.
void putLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Raw Deflate (no zlib header), as a ZIP entry holds it.
Result<std::string> deflateRaw(std::string_view data) {
  // The negative window size is what makes zlib leave out its header and checksum; a ZIP reader
  // would take those for Deflate data.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::make("zip: deflate setup failed");
  }
  // deflateBound gives the worst-case size for this stream's settings, so a single Z_FINISH call
  // can complete without a loop that grows the buffer.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after deflateEnd, so the stream's memory is released on failure as well. Z_OK
  // would mean unfinished output and is also an error.
  if (rc != Z_STREAM_END) return Error::make("zip: deflate failed");
  return out;
}

// A ZIP of Deflate entries in the given order: DOS time and date 0, no extra
// fields, no comments, no data descriptors, so the same entries always give
// the same bytes. The entries are small (a few KiB), far from ZIP64 sizes.
Result<std::string> writeZip(const std::vector<Entry>& entries) {
  constexpr uint32_t kVersion = 20;  // 2.0: Deflate
  constexpr uint32_t kDeflate = 8;
  std::string out;
  // The central directory repeats each entry's header fields and is collected alongside, because
  // it must follow the last entry's data.
  std::string central;
  for (const Entry& e : entries) {
    ASSIGN_OR_RETURN(std::string packed, deflateRaw(e.data));
    // The checksum covers the uncompressed data; a reader verifies it after inflating.
    const auto crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::string_view name(e.name);
    // Taken before the local header is written, since the central record must point at that
    // header's first byte. The fixed header is 30 bytes, so with "plugin.json" (11 bytes) first,
    // the second entry starts at 41 plus the first packed size.
    const auto offset = static_cast<uint32_t>(out.size());
    putLe(out, 0x04034b50, 4);
    putLe(out, kVersion, 2);
    putLe(out, 0, 2);  // flags
    putLe(out, kDeflate, 2);
    putLe(out, 0, 4);  // time, date
    putLe(out, crc, 4);
    putLe(out, static_cast<uint32_t>(packed.size()), 4);
    putLe(out, static_cast<uint32_t>(e.data.size()), 4);
    putLe(out, static_cast<uint32_t>(name.size()), 2);
    putLe(out, 0, 2);  // extra
    out += name;
    out += packed;

    putLe(central, 0x02014b50, 4);
    putLe(central, kVersion, 2);  // made by (MS-DOS attributes)
    putLe(central, kVersion, 2);  // needed
    putLe(central, 0, 2);
    putLe(central, kDeflate, 2);
    putLe(central, 0, 4);
    putLe(central, crc, 4);
    putLe(central, static_cast<uint32_t>(packed.size()), 4);
    putLe(central, static_cast<uint32_t>(e.data.size()), 4);
    putLe(central, static_cast<uint32_t>(name.size()), 2);
    putLe(central, 0, 2);  // extra
    putLe(central, 0, 2);  // comment
    putLe(central, 0, 2);  // disk
    putLe(central, 0, 2);  // internal attributes
    putLe(central, 0, 4);  // external attributes
    putLe(central, offset, 4);
    central += name;
  }
  // Must be read before the directory is appended, or it would point past the directory's start.
  const auto centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  putLe(out, 0x06054b50, 4);
  putLe(out, 0, 4);  // disks
  // The count is written twice: entries on this disk, then entries in total. They are equal in a
  // single-part archive.
  putLe(out, static_cast<uint32_t>(entries.size()), 2);
  putLe(out, static_cast<uint32_t>(entries.size()), 2);
  putLe(out, static_cast<uint32_t>(central.size()), 4);
  putLe(out, centralOffset, 4);
  putLe(out, 0, 2);  // comment
  return out;
}

}  // namespace

Result<std::string> pluginArchive(const BuildSettings& settings, std::string_view endpoint) {
  if (endpoint.empty()) return Error::make(kNoEndpoint);
  Result<ParsedUrl> url = parseUrl(endpoint);
  if (!url.ok() || url->host.empty()) return Error::make(kBadEndpoint);
  const std::string& host = url->host;
  // Without a dot, find gives npos and substr keeps the whole host as the label.
  const std::string label = host.substr(0, host.find('.'));
  return writeZip({
      {"plugin.json", pluginJson(settings, label)},
      {"mcp.json", mcpJson(settings, endpoint)},
      {"README.txt", readmeText(endpoint)},
  });
}

void exportPlugin(const BuildSettings& settings, std::string_view baseURL, HttpResponse& res) {
  // Tested before "/mcp" is appended, because the joined text is never empty and would slip past
  // pluginArchive's own empty check.
  if (baseURL.empty()) return apiError(res, 400, Error::make(kNoBase));
  // The base URL is expected without a trailing slash; one would produce "//mcp".
  Result<std::string> archive = pluginArchive(settings, std::string(baseURL) + "/mcp");
  if (!archive.ok()) return apiError(res, 500, archive.error());
  res.status = 200;
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"" + std::string(kPluginArchiveName) + "\"");
  res.headers.set("Cache-Control", "no-store");
  res.body = std::move(*archive);
}

}  // namespace korvo
