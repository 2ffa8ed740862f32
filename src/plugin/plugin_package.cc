#include "plugin/plugin_package.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "base/dynamic_library.h"
#include "base/http_json.h"
#include "base/json.h"
#include "base/url.h"

namespace korvo {

namespace {

#define KORVO_ZIP_FUNCTIONS(X) \
  X(zip_discard) X(zip_source_free) X(zip_error_strerror) X(zip_error_fini) X(zip_strerror) \
  X(zip_error_init) X(zip_source_buffer_create) X(zip_open_from_source) X(zip_source_keep) \
  X(zip_source_buffer) X(zip_file_add) X(zip_set_file_compression) X(zip_file_set_dostime) \
  X(zip_close) X(zip_stat_init) X(zip_source_stat) X(zip_source_error) X(zip_source_open) \
  X(zip_source_read) X(zip_source_close)

// libzip's functions, loaded when a plugin package is first written, so that
// the library is not resident in every run.
struct Zip {
  KORVO_ZIP_FUNCTIONS(KORVO_FUNCTION_POINTER)
};

Zip& zipTable() {
  static Zip api;
  return api;
}
const Zip& libzip() { return zipTable(); }

// Loads the library once; why that failed, or nothing.
const Error& loadZip() {
  static const Error err = [] {
    Zip& api = zipTable();
    const DynamicLibrary::Symbol symbols[] = {KORVO_ZIP_FUNCTIONS(KORVO_FUNCTION_SYMBOL)};
    return DynamicLibrary::bind("libzip.so.4", symbols, std::size(symbols));
  }();
  return err;
}

constexpr char kNoEndpoint[] = "请先建立远程连接";
constexpr char kBadEndpoint[] = "插件地址无效";
constexpr char kNoBase[] = "请先建立远程连接，然后导出配置包";

// The same value with every object's members in byte order of their keys.
json::value sortedKeys(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    for (const json::value& item : v.get_array()) out.push_back(sortedKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& m : v.get_object()) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  json::object out;
  for (const auto* m : members) out[m->key()] = sortedKeys(m->value());
  return out;
}

std::string pluginJson(const BuildSettings& settings, std::string_view label) {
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
  return indentJson(sortedKeys(plugin));
}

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
    text += i == 4 ? "Server URL: " + std::string(endpoint) : std::string(lines[i]);
    text += "\r\n";
  }
  return text;
}

struct ZipFree {
  void operator()(zip_t* z) const { libzip().zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { libzip().zip_source_free(s); }
};

Error zipError(zip_error_t* ze) {
  Error err = errorf("zip: %s", libzip().zip_error_strerror(ze));
  libzip().zip_error_fini(ze);
  return err;
}

Error zipError(zip_t* za) { return errorf("zip: %s", libzip().zip_strerror(za)); }

uint32_t readLe(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// libzip stores modification times as time_t, so it cannot write the DOS
// time and date 0/0 (no time_t maps to month 0). Zeroes both fields in every
// central directory entry and its local header; neither is covered by a CRC.
Error clearDosTimes(std::string& zip) {
  const Error broken = Error::make("zip: unexpected archive layout");
  if (zip.size() < 22) return broken;
  const size_t eocd = zip.size() - 22;  // written without a comment
  if (readLe(zip, eocd, 4) != 0x06054b50) return broken;
  const uint32_t count = readLe(zip, eocd + 10, 2);
  size_t at = readLe(zip, eocd + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > eocd || readLe(zip, at, 4) != 0x02014b50) return broken;
    const size_t local = readLe(zip, at + 42, 4);
    if (local + 30 > at || readLe(zip, local, 4) != 0x04034b50) return broken;
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    at += 46 + readLe(zip, at + 28, 2) + readLe(zip, at + 30, 2) + readLe(zip, at + 32, 2);
  }
  return Error();
}

struct Entry {
  const char* name;
  std::string data;
};

Result<std::string> writeZip(const std::vector<Entry>& entries) {
  RETURN_IF_ERROR(loadZip());
  zip_error_t ze;
  libzip().zip_error_init(&ze);
  std::unique_ptr<zip_source_t, SourceFree> out(libzip().zip_source_buffer_create(nullptr, 0, 0, &ze));
  if (!out) return zipError(&ze);
  std::unique_ptr<zip_t, ZipFree> za(libzip().zip_open_from_source(out.get(), ZIP_TRUNCATE, &ze));
  if (!za) return zipError(&ze);
  // A successful open hands the source to the archive; this second reference
  // keeps the written bytes readable after zip_close.
  libzip().zip_source_keep(out.get());

  for (const Entry& e : entries) {
    zip_source_t* src = libzip().zip_source_buffer(za.get(), e.data.data(), e.data.size(), 0);
    if (src == nullptr) return zipError(za.get());
    const zip_int64_t idx = libzip().zip_file_add(za.get(), e.name, src, 0);
    if (idx < 0) {
      libzip().zip_source_free(src);
      return zipError(za.get());
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // A fixed time keeps the bytes independent of the clock; clearDosTimes
    // then writes the zero fields.
    if (libzip().zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
        libzip().zip_file_set_dostime(za.get(), i, 0, 0x21, 0) != 0) {
      return zipError(za.get());
    }
  }
  if (libzip().zip_close(za.get()) != 0) return zipError(za.get());
  za.release();  // freed by zip_close

  zip_stat_t st;
  libzip().zip_stat_init(&st);
  if (libzip().zip_source_stat(out.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return zipError(libzip().zip_source_error(out.get()));
  }
  std::string bytes(static_cast<size_t>(st.size), '\0');
  if (libzip().zip_source_open(out.get()) != 0) return zipError(libzip().zip_source_error(out.get()));
  const zip_int64_t got = libzip().zip_source_read(out.get(), bytes.data(), bytes.size());
  libzip().zip_source_close(out.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return Error::make("zip: short read of the archive");
  RETURN_IF_ERROR(clearDosTimes(bytes));
  return bytes;
}

}  // namespace

Result<std::string> pluginArchive(const BuildSettings& settings, std::string_view endpoint) {
  if (endpoint.empty()) return Error::make(kNoEndpoint);
  Result<ParsedUrl> url = parseUrl(endpoint);
  if (!url.ok() || url->host.empty()) return Error::make(kBadEndpoint);
  const std::string& host = url->host;
  const std::string label = host.substr(0, host.find('.'));
  return writeZip({
      {"plugin.json", pluginJson(settings, label)},
      {"mcp.json", mcpJson(settings, endpoint)},
      {"README.txt", readmeText(endpoint)},
  });
}

void exportPlugin(const BuildSettings& settings, std::string_view baseURL, HttpResponse& res) {
  if (baseURL.empty()) return apiError(res, 400, Error::make(kNoBase));
  Result<std::string> archive = pluginArchive(settings, std::string(baseURL) + "/mcp");
  if (!archive.ok()) return apiError(res, 500, archive.error());
  res.status = 200;
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"" + std::string(kPluginArchiveName) + "\"");
  res.headers.set("Cache-Control", "no-store");
  res.body = std::move(*archive);
}

}  // namespace korvo
