/*
 * Checks the plugin package down to its bytes, the names derived from the endpoint and the HTTP
 * answer that delivers it. pluginArchive() builds a zip from fixed settings, and the tests read it
 * back in several independent ways: a walk over the raw headers, the unzip tool, Python's zipfile
 * and libzip. The export test then compares the response body with a direct call of
 * pluginArchive(). Running the first test needs unzip and python3 on the PATH.
 */
#include "plugin/plugin_package.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"

#include <zip.h>

namespace korvo {
namespace {

namespace fs = std::filesystem;

// These values reappear literally in the expected manifests: the host in both $schema addresses,
// the publisher as developerName, and the version. Changing one here means changing the texts
// below.
BuildSettings testSettings() {
  BuildSettings s;
  s.version = "0.2.1";
  s.pluginSchemaHost = "https://schema.test";
  s.publisherName = "Korvo Test";
  return s;
}

// Reads n bytes as a little-endian number, highest byte first: for 08 00 it takes 00, then shifts
// and adds 08, giving 8. n may be at most 4 for the result to fit, and at() throws if the archive
// ends too early.
uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Time and date are kept as the raw header fields. The length of the extra field is stored twice
// because the local and the central header each have their own.
struct ZipEntry {
  std::string name;
  uint32_t method = 0;
  uint32_t time = 0;
  uint32_t date = 0;
  uint32_t extra = 0;
  uint32_t centralExtra = 0;
};

// The central directory of the archive, read byte by byte, each entry
// checked against its local header.
std::vector<ZipEntry> centralDirectory(const std::string& zip) {
  // Searched from the back because the end record follows the entries and the central directory.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // the early return is written out.
  if (eocd == std::string::npos) return {};
  // In the end record, offset 10 holds the total number of entries and offset 16 the position of
  // the central directory.
  const uint32_t count = le(zip, eocd + 10, 2);
  size_t at = le(zip, eocd + 16, 4);
  std::vector<ZipEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip.substr(at, 4), std::string("PK\x01\x02", 4));
    ZipEntry e;
    e.method = le(zip, at + 10, 2);
    e.time = le(zip, at + 12, 2);
    e.date = le(zip, at + 14, 2);
    const uint32_t nameLen = le(zip, at + 28, 2);
    e.centralExtra = le(zip, at + 30, 2);
    const uint32_t commentLen = le(zip, at + 32, 2);
    // The fixed part of a central header is 46 bytes long; name, extra field and comment follow it
    // in this order.
    e.name = zip.substr(at + 46, nameLen);
    const size_t local = le(zip, at + 42, 4);
    EXPECT_EQ(zip.substr(local, 4), std::string("PK\x03\x04", 4));
    // The local header has one version field where the central one has two, so the same values sit
    // two bytes earlier: the method at 8 instead of 10.
    EXPECT_EQ(le(zip, local + 8, 2), e.method);
    EXPECT_EQ(le(zip, local + 10, 2), e.time);
    EXPECT_EQ(le(zip, local + 12, 2), e.date);
    e.extra = le(zip, local + 28, 2);
    out.push_back(e);
    // Skips the variable parts as well; leaving one out would miss the next signature.
    at += 46 + nameLen + e.centralExtra + commentLen;
  }
  return out;
}

// Returns what the command wrote to standard output; its standard error is not captured. The
// status is the raw value of pclose, where 0 means that the command exited with code 0.
std::string runCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

// Puts the archive on disk for the outside tools, under a random name so that parallel runs do not
// collide, and removes it at the end of the scope.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& bytes) {
    path_ = fs::temp_directory_path() / ("korvo-plugin-" + hexEncode(randomBytes(6)) + ".zip");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a tool opens it.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~ArchiveFile() {
    // With the error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// One entry of the archive, read with libzip.
std::string entry(const std::string& zipBytes, const char* name) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer. It reads straight from zipBytes, which has to stay
  // alive until the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) {
    // Opening takes over the source only on success, so after a failure it is still ours to free.
    zip_source_free(src);
    return "";
  }
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0); f != nullptr) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  } else {
    ADD_FAILURE() << "no entry " << name;
  }
  // Closes the archive without writing anything and also releases the source.
  zip_discard(za);
  return out;
}

// Its last six characters, 234567, are what the display names below end with.
const std::string kDeviceId = "0123456789abcdef01234567";

TEST(PluginArchive, EntriesAreDeflatedUndatedWithoutExtraFields) {
  const std::string endpoint = "https://pc-" + kDeviceId + ".devices.test/mcp";
  Result<std::string> zip = pluginArchive(testSettings(), endpoint);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  std::vector<ZipEntry> entries = centralDirectory(*zip);
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"plugin.json", "mcp.json", "README.txt"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, 8u);  // Deflate
    // With no date stored the bytes do not depend on the clock, which the comparison of two
    // archives at the end of this test relies on.
    EXPECT_EQ(entries[i].time, 0u);
    EXPECT_EQ(entries[i].date, 0u);
    EXPECT_EQ(entries[i].extra, 0u);
    EXPECT_EQ(entries[i].centralExtra, 0u);
  }

  // Info-ZIP's own reading of the archive.
  ArchiveFile file(*zip);
  int status = -1;
  const std::string listing = runCommand("unzip -Z -v " + file.str(), &status);
  ASSERT_EQ(status, 0) << listing;
  size_t deflated = 0, noExtra = 0;
  // Moves to the first character after the label (19 long) and its padding, then compares the
  // value. Counting the matches and expecting three makes a missing label fail as well as a wrong
  // value.
  for (size_t at = 0; (at = listing.find("compression method:", at)) != std::string::npos; ++at) {
    deflated += listing.compare(listing.find_first_not_of(' ', at + 19), 8, "deflated") == 0;
  }
  for (size_t at = 0; (at = listing.find("length of extra field:", at)) != std::string::npos; ++at) {
    // Compared from the first character of the number, so a length such as 10 bytes does not count
    // as 0 bytes.
    noExtra += listing.compare(listing.find_first_not_of(' ', at + 22), 7, "0 bytes") == 0;
  }
  EXPECT_EQ(deflated, 3u) << listing;
  EXPECT_EQ(noExtra, 3u) << listing;

  // Python's zipfile opens it, reads the entries in order and parses both
  // JSON files.
  const std::string script =
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps({'names': z.namelist(), 'extra': [len(i.extra) for i in z.infolist()],\n"
      "  'url': json.loads(z.read('mcp.json'))['mcpServers']['korvo-commander']['url'],\n"
      "  'name': json.loads(z.read('plugin.json'))['name']}))\n";
  // The script stands between double quotes in the shell command, so it must not contain double
  // quotes, dollar signs or backquotes itself.
  const std::string python = runCommand("python3 -c \"" + script + "\" " + file.str(), &status);
  ASSERT_EQ(status, 0) << python;
  Result<json::object> seen = parseJsonObject(python);
  ASSERT_TRUE(seen.ok()) << python;
  EXPECT_EQ(compactJson(seen->at("names")), R"(["plugin.json","mcp.json","README.txt"])");
  EXPECT_EQ(compactJson(seen->at("extra")), "[0,0,0]");
  EXPECT_EQ(seen->at("url").as_string(), endpoint);
  EXPECT_EQ(seen->at("name").as_string(), "korvo-share-" + kDeviceId);

  // The README: twelve lines, each ended by CR LF.
  const std::string readme = entry(*zip, "README.txt");
  ASSERT_TRUE(readme.ends_with("\r\n"));
  size_t lines = 0;
  // Counts line feeds and demands a carriage return before each, so the total of twelve stands for
  // complete CR LF endings.
  for (size_t i = 0; i < readme.size(); ++i) {
    if (readme[i] == '\n') {
      ++lines;
      EXPECT_TRUE(i > 0 && readme[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
  EXPECT_EQ(lines, 12u);
  EXPECT_TRUE(readme.starts_with("Korvo Share — connect your own Windows or Mac computer\r\n\r\n"));
  // Including the line ends on both sides shows that the address fills the rest of its line.
  EXPECT_NE(readme.find("\r\nServer URL: " + endpoint + "\r\n"), std::string::npos);

  // The same endpoint gives the same bytes; another one does not.
  EXPECT_EQ(*pluginArchive(testSettings(), endpoint), *zip);
  // The first host label is the same, so the package name is too; the address in mcp.json is what
  // makes the bytes differ.
  EXPECT_NE(*pluginArchive(testSettings(), "https://pc-" + kDeviceId + ".other.test/mcp"), *zip);
}

// Compares the complete texts, so key order, indent, unescaped UTF-8 and the missing final newline
// are all fixed. A new key in a manifest has to be added here at its sorted place.
TEST(PluginArchive, ManifestsHaveSortedKeysAndTwoSpaceIndent) {
  const std::string endpoint = "https://pc-" + kDeviceId + ".devices.test/mcp";
  const std::string zip = *pluginArchive(testSettings(), endpoint);
  EXPECT_EQ(entry(zip, "plugin.json"),
            "{\n"
            "  \"$schema\": \"https://schema.test/schemas/1.0.0/plugin.schema.json\",\n"
            "  \"description\": \"Control your own Windows or Mac computer through its independent Cloudflare "
            "Tunnel, with OAuth approved on that computer.\",\n"
            "  \"extensions\": {\n"
            "    \"com.openai\": {\n"
            "      \"interface\": {\n"
            "        \"brandColor\": \"#087D78\",\n"
            "        \"capabilities\": [\n"
            "          \"Read\",\n"
            "          \"Write\"\n"
            "        ],\n"
            "        \"category\": \"Productivity\",\n"
            "        \"defaultPrompt\": [\n"
            "          \"请检查我授权的本机目录，然后帮我完成工作。\"\n"
            "        ],\n"
            "        \"developerName\": \"Korvo Test\",\n"
            "        \"displayName\": \"Korvo Share · 234567\",\n"
            "        \"shortDescription\": \"通过自己的独立隧道，读写自己的文件并运行终端。\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"license\": \"MIT\",\n"
            "  \"name\": \"korvo-share-0123456789abcdef01234567\",\n"
            "  \"version\": \"0.2.1\"\n"
            "}");
  EXPECT_EQ(entry(zip, "mcp.json"),
            "{\n"
            "  \"$schema\": \"https://schema.test/schemas/1.0.0/mcp.schema.json\",\n"
            "  \"mcpServers\": {\n"
            "    \"korvo-commander\": {\n"
            "      \"extensions\": {\n"
            "        \"com.openai\": {\n"
            "          \"auth\": {\n"
            "            \"baseScopes\": [\n"
            "              \"desktop\",\n"
            "              \"offline_access\"\n"
            "            ],\n"
            "            \"client\": {\n"
            "              \"mode\": \"dcr\"\n"
            "            },\n"
            "            \"oidcEnabled\": false,\n"
            "            \"type\": \"oauth\"\n"
            "          }\n"
            "        }\n"
            "      },\n"
            "      \"type\": \"streamable-http\",\n"
            "      \"url\": \"" + endpoint + "\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// The package and display names come from the first host label.
TEST(PluginArchive, NamesFromTheFirstHostLabel) {
  // The package name drops a leading "pc-", while the display name takes the last six characters
  // of the whole label. So quiet-river-falls is shown as "-falls", and pc-ab, having five
  // characters, is shown complete with its prefix although the package is named korvo-share-ab.
  struct Case {
    std::string endpoint;
    std::string name;
    std::string displayName;
  } cases[] = {
      {"https://pc-" + kDeviceId + ".devices.test/mcp", "korvo-share-" + kDeviceId, "Korvo Share · 234567"},
      {"https://pc-" + kDeviceId + ".devices.test:8443/mcp", "korvo-share-" + kDeviceId, "Korvo Share · 234567"},
      {"https://quiet-river-falls.trycloudflare.com/mcp", "korvo-share-quiet-river-falls", "Korvo Share · -falls"},
      {"https://pc-ab.example.com/mcp", "korvo-share-ab", "Korvo Share · pc-ab"},
      {"https://abcdef/mcp", "korvo-share-abcdef", "Korvo Share · abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<std::string> zip = pluginArchive(testSettings(), c.endpoint);
    ASSERT_TRUE(zip.ok()) << zip.error().message();
    Result<json::object> plugin = parseJsonObject(entry(*zip, "plugin.json"));
    ASSERT_TRUE(plugin.ok());
    EXPECT_EQ(plugin->at("name").as_string(), c.name);
    EXPECT_EQ(plugin->at("extensions").at("com.openai").at("interface").at("displayName").as_string(),
              c.displayName);
  }
}

// An empty endpoint means that there is no connection yet and has a message of its own. The other
// inputs have no host to take a name from and share one message.
TEST(PluginArchive, EndpointErrors) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"", "请先建立远程连接"},
      {"https:///mcp", "插件地址无效"},
      {"not a url", "插件地址无效"},
      {"mailto:someone", "插件地址无效"},
      {"/mcp", "插件地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<std::string> zip = pluginArchive(testSettings(), c.endpoint);
    ASSERT_FALSE(zip.ok());
    EXPECT_EQ(zip.error().message(), c.want);
  }
}

TEST(PluginExport, AnswersTheArchiveOrWhyNot) {
  HttpResponse none;
  exportPlugin(testSettings(), "", none);
  // The empty address gets a client error and a longer text than pluginArchive() gives for an
  // empty endpoint.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(parseJsonObject(none.body)->at("error").as_string(), "请先建立远程连接，然后导出配置包");

  HttpResponse ok;
  exportPlugin(testSettings(), "https://pc-" + kDeviceId + ".devices.test", ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(ok.headers.get("Content-Disposition"), "attachment; filename=\"KorvoShare-my-computer-plugin.zip\"");
  EXPECT_EQ(ok.headers.get("Cache-Control"), "no-store");
  // The export takes the address without a path and adds /mcp itself, so the body equals an
  // archive built for the full endpoint.
  EXPECT_EQ(ok.body, *pluginArchive(testSettings(), "https://pc-" + kDeviceId + ".devices.test/mcp"));

  HttpResponse bad;
  exportPlugin(testSettings(), "https://", bad);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(parseJsonObject(bad.body)->at("error").as_string(), "插件地址无效");
}

}  // namespace
}  // namespace korvo
