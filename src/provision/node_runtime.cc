/*
 * Finds a usable Node.js or installs the pinned one. ensureNode asks findNode first, and only when
 * no candidate passes does it download and unpack the archive and ask again. A candidate passes
 * when npmPath finds its npm script and validNode sees it run and print an accepted version.
 */
#include "provision/node_runtime.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "provision/file_stream.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kVersionProbeLimit{5};
constexpr size_t kMaxVersionOutput = 4096;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A decimal number, or 0 when the text is not one.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end is compared too: "12-rc"
  // parses as 12 but counts as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool acceptedNodeVersion(std::string_view versionOutput) {
  std::string_view v = trimSpace(versionOutput);
  if (v.starts_with('v')) v.remove_prefix(1);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = v.substr(dot + 1);
  const int64_t major = decimalOrZero(v.substr(0, dot));
  // Without a second dot the whole rest is the minor number, so "v24.1" gives 24 and 1. A minor
  // that is not a plain number becomes 0, which fails for major 22 but not for 23 and up.
  const int64_t minor = decimalOrZero(rest.substr(0, rest.find('.')));
  return major > 22 || (major == 22 && minor >= 12);
}

bool validNode(const Context& ctx, const std::string& nodePath) {
  // One deadline covers both reading the output and waiting for the exit, so the two together
  // share the 5 s.
  const Context limit = ctx.withTimeout(kVersionProbeLimit);
  ChildOptions options;
  options.program = nodePath;
  options.args = {"--version"};
  options.out = ChildOptions::Stdio::kPipe;
  Result<std::unique_ptr<Child>> started = Child::start(options);
  if (!started.ok()) return false;
  Child& child = **started;

  std::string output;
  {
    // A node that hangs may keep its output open: the limit ends the read.
    ReadPipe* pipe = child.stdoutPipe();
    OnCancel stopReading(limit, [pipe] { pipe->interrupt(); });
    char buf[512];
    // The cap is tested before each read, so the output can pass it by at most 511 bytes: 4,095
    // held plus a full 512 gives 4,607.
    while (output.size() < kMaxVersionOutput) {
      Result<size_t> n = pipe->read(buf, sizeof buf);
      // A read error ends the loop just as the end of output does; the exit status and the version
      // text decide the result.
      if (!n.ok() || *n == 0) break;
      output.append(buf, *n);
    }
  }
  Result<int> status = child.wait(limit);
  if (!status.ok()) {
    child.kill();  // with everything it started; the destructor reaps it
    return false;
  }
  return *status == 0 && acceptedNodeVersion(output);
}

std::string npmPath(const std::string& nodePath) {
  const fs::path node = fsPath(nodePath);
  std::vector<fs::path> candidates;
  auto addFor = [&candidates](const fs::path& nodeFile) {
    const fs::path dir = nodeFile.parent_path();
    candidates.push_back(dir / "node_modules" / "npm" / "bin" / "npm-cli.js");
    // For /usr/local/bin/node this is /usr/local/lib/node_modules/npm/bin/npm-cli.js.
    candidates.push_back(dir.parent_path() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js");
  };
  addFor(node);
  std::error_code ec;
  // A linked node may have no npm near the link, only near its target. If the path cannot be
  // resolved, just the candidates beside the link are tried.
  const fs::path resolved = fs::canonical(node, ec);
  if (!ec && resolved != node) addFor(resolved);
  for (const fs::path& candidate : candidates) {
    const fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return utf8Path(candidate);
  }
  return "";
}

std::string privateNodePath(const std::string& dataDir, const NodeRelease& release) {
  return utf8Path(fsPath(dataDir) / "runtime" / fsPath(release.dirName) / fsPath(release.executable));
}

NodePaths findNode(const Context& ctx, const std::string& privateNode) {
  std::vector<std::string> candidates;
  if (Result<std::string> onPath = lookPath("node"); onPath.ok()) candidates.push_back(*onPath);
  candidates.push_back(privateNode);
  for (const std::string& node : candidates) {
    // npm first: it costs no process start.
    std::string npm = npmPath(node);
    if (npm.empty() || !validNode(ctx, node)) continue;
    return NodePaths{node, std::move(npm)};
  }
  return NodePaths{};
}

Result<NodePaths> ensureNode(const Context& ctx, const EnsureNodeOptions& options) {
  const NodeRelease& release = options.release;
  const std::string privateNode = privateNodePath(options.dataDir, release);
  if (NodePaths found = findNode(ctx, privateNode); found.found()) return found;
  // findNode also returns empty paths when a probe was cut short by cancellation. Without this
  // check a cancelled operation would go on to announce and start the download.
  RETURN_IF_ERROR(ctx.err());

  if (options.setStage) options.setStage("下载独立 Node.js 运行时（不更改系统 Node）");
  DownloadRequest req;
  req.url = release.url();
  req.path = utf8Path(fsPath(options.dataDir) / "downloads" / fsPath(release.fileName));
  req.sha256 = release.sha256;
  req.maxBytes = release.maxBytes;
  req.userAgent = options.userAgent;
  req.onProgress = options.onProgress;
  RETURN_IF_ERROR(download(ctx, req));

  // The archive brings release.dirName as its own top folder, so it is unpacked one level above
  // that; privateNode then points at the unpacked executable.
  const std::string runtimeDir = utf8Path(fsPath(options.dataDir) / "runtime");
  RETURN_IF_ERROR(extractArchive(ctx, req.path, runtimeDir, release.format, release.extract));

  // Searching again, rather than returning privateNode directly, proves that the unpacked node
  // runs and has its npm.
  if (NodePaths found = findNode(ctx, privateNode); found.found()) return found;
  return Error::make("独立 Node.js 运行时未能启动");
}

}  // namespace korvo
