// The real engine, end to end: the host binary installs Desktop Commander from
// the npm registry through POST /api/install, patches and checks it, starts
// it, refuses it once a file was edited by hand, and stops npm when told to.
// Needs the Node.js that scripts/prepare-node.sh caches; skips without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "engine/tool_policy.h"
#include "integration/host_process.h"
#include "support/cached_node.h"

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for a first installation on a slow line; the usual one takes
// about a minute here.
constexpr auto kInstallLimit = std::chrono::minutes(8);
// Bounds a start from files already installed, so it leaves no time for a download.
constexpr auto kStartLimit = std::chrono::seconds(90);

// Sets (or, for nullopt, removes) variables of this process until destroyed;
// HostProcess passes this process's environment to the host.
class ScopedEnv {
 public:
  // Each old value is copied into saved_ before the variable changes, because the pointer from
  // getenv may not outlive a later setenv. A variable that was unset is saved as nullopt, which
  // differs from one set to an empty string.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    // Undone in reverse so that a name given twice ends at its first value: with A=1 and the list
    // A=2, A=3 the saved values are 1 and 2, and restoring 2 and then 1 leaves A=1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, possibly over later changes.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One process as it was when /proc was read. It is not refreshed, so the process may have ended by
// the time the entry is used.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  std::string cmdline;  // arguments joined by spaces
};

// A whole /proc file, or "" once its process has gone (a stream would throw
// on the read error that a vanished process gives).
std::string procFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the end of the file and a negative count an error, such as the process ending
    // midway. Either way the text read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Takes a snapshot of the process table. Processes can start or end while it is being built, so an
// entry that has vanished is skipped and is no error.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories named by digits are processes; /proc also holds entries such as "self" and
    // "meminfo".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = procFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is the only reliable end. For "42 (a) b) S 1 42" reading resumes two characters
    // after it, giving state S, parent 1 and group 42.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // ended meanwhile
    Proc p;
    p.pid = std::stoi(name);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    p.cmdline = procFile(entry.path() / "cmdline");
    // Arguments are separated by NUL bytes, so "node\0a.js\0" becomes "node a.js " with a trailing
    // space. Searches can then span several arguments.
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  return out;
}

// Live (not zombie) processes started by `root`, at any depth.
std::vector<Proc> descendants(pid_t root) {
  // One snapshot serves all levels, so the tree is judged at a single moment. A process whose
  // parent has ended is attached to another parent by the kernel and is no longer found from here;
  // groupAlive covers that case.
  const std::vector<Proc> all = processes();
  std::vector<pid_t> parents = {root};
  std::vector<Proc> out;
  // parents grows while it is walked, which makes this a breadth-first search. An index is used
  // because push_back may move the elements and would invalidate an iterator.
  for (size_t i = 0; i < parents.size(); ++i) {
    for (const Proc& p : all) {
      if (p.ppid == parents[i] && p.state != 'Z') {
        out.push_back(p);
        parents.push_back(p.pid);
      }
    }
  }
  return out;
}

// Looks at the group id instead of the parent, so it still finds children whose parent has already
// ended. Zombies do not count, since they have stopped running and only wait to be reaped.
bool groupAlive(pid_t pgid) {
  for (const Proc& p : processes()) {
    if (p.pgid == pgid && p.state != 'Z') return true;
  }
  return false;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. A slow condition can overrun the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A missing directory gives false, so the HOME checks also fail if the directory itself was
// removed.
bool emptyDir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

// Used for failure messages only. A directory that cannot be opened gives an empty text instead of
// an exception.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out += e.path().string() + "\n";
  return out;
}

// A `node` on PATH that runs the cached one under strace, recording the
// network calls of it and everything it starts into <dir>/trace.<pid>; npm
// is linked where npmPath looks for it.
std::string tracedNode(const fs::path& dir, const CachedNode& real) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib" / "node_modules");
  // Going up twice from the npm script leaves its file name and folder behind, so the link points
  // at the root of the npm package.
  fs::create_directory_symlink(fs::path(real.npmCli).parent_path().parent_path(),
                               dir / "lib" / "node_modules" / "npm");
  const fs::path node = dir / "bin" / "node";
  // exec keeps the shell's process id, so $$ gives each run its own trace file, and -f adds the
  // calls of its children to that file. "$@" passes the arguments on unchanged. The paths sit in
  // single quotes and so may not contain one. The temporary stream closes at the end of the
  // statement, before the script can be run.
  std::ofstream(node) << "#!/bin/sh\nexec /usr/bin/strace -f -qq --seccomp-bpf -e trace=connect,sendto,sendmsg -o '"
                      << (dir / "trace").string() << ".'$$ '" << real.node << "' \"$@\"\n";
  fs::permissions(node, fs::perms::owner_all);
  return (dir / "bin").string();
}

// The recorded calls that reach beyond this machine or look a name up.
std::vector<std::string> outboundCalls(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("trace.", 0) != 0) continue;
    std::istringstream in(readText(e.path()));
    for (std::string line; std::getline(in, line);) {
      // This also matches AF_INET6, so both address families are covered.
      const bool inet = line.find("AF_INET") != std::string::npos;
      const bool loopback = line.find("inet_addr(\"127.") != std::string::npos ||
                            line.find("\"::1\"") != std::string::npos ||
                            line.find("\"::ffff:127.") != std::string::npos;
      const bool nameLookup = line.find("htons(53)") != std::string::npos || line.find("nscd") != std::string::npos;
      if ((inet && !loopback) || nameLookup) found.push_back(line);
    }
  }
  return found;
}

// One run of the host with the cached Node.js first on its PATH and a
// private, empty HOME.
class EngineHost {
 public:
  EngineHost(const fs::path& dataDir, const fs::path& home, const std::string& nodeDir) : dataDir_(dataDir) {
    {
      // The changed environment lasts only for this inner block: the host is started inside it and
      // the test process gets its own values back right after. XDG_CONFIG_HOME lies beside HOME,
      // so files put there do not spoil the check that HOME stays empty. SHELL is fixed because a
      // test expects /bin/bash in the engine's configuration.
      ScopedEnv env({{"PATH", nodeDir + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                     {"HOME", home.string()},
                     {"XDG_CONFIG_HOME", (home.parent_path() / "config").string()},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"XDG_CACHE_HOME", std::nullopt},
                     {"SHELL", "/bin/bash"}});
      host_ = std::make_unique<HostProcess>(dataDir.string(),
                                            std::vector<std::string>{"--ui-port", "0", "--mcp-port", "0"});
    }
    // Both ports were given as 0, so the real addresses are known only from the instance data. If
    // none appears, inst_ keeps its defaults.
    if (auto inst = waitInstance(dataDir, *host_)) inst_ = *inst;
  }
  // Ends the host before the fixture removes the temporary directory it works in.
  ~EngineHost() { quit(); }

  // A constructor cannot use the fatal assertions, so each test asserts this first; an empty token
  // means the host never reported itself.
  bool up() const { return !inst_.adminToken.empty(); }
  pid_t pid() const { return host_->pid(); }
  std::string stderrText() const { return host_->stderrText(); }

  HttpClientResponse post(const std::string& path) {
    return send(inst_.uiAddress, Call{"POST", path, {{"X-Korvo-Token", inst_.adminToken}}, ""});
  }

  // One JSON-RPC message to /mcp with the standalone bearer of this run.
  HttpClientResponse mcp(const std::string& body) {
    // The bearer is fetched on the first call and then reused, so repeated calls are timed without
    // the extra request. If the reply cannot be parsed it stays empty and the next call asks
    // again.
    if (bearer_.empty()) {
      HttpClientResponse t = send(inst_.uiAddress, Call{"GET", "/api/token", {{"X-Korvo-Token", inst_.adminToken}}, ""});
      Result<json::object> o = parseJsonObject(t.body);
      if (o.ok()) bearer_ = std::string(o->at("token").as_string());
    }
    return send(inst_.mcpAddress, Call{"POST", "/mcp",
                                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer_}},
                                       body});
  }

  // A reply that is not a JSON object becomes an empty object, which waitIdle takes as not
  // finished yet.
  json::object status() {
    HttpClientResponse r = send(inst_.uiAddress, Call{"GET", "/api/status", {{"X-Korvo-Token", inst_.adminToken}}, ""});
    Result<json::object> doc = parseJsonObject(r.body);
    return doc.ok() ? *doc : json::object();
  }

  // Polls until the running operation has ended; the last status document.
  json::object waitIdle(std::chrono::milliseconds limit, std::chrono::milliseconds every = 500ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json::object doc = status();
      const json::value* setup = doc.if_contains("setup");
      // A document without "setup" counts as still running, so one bad reply costs another poll
      // and does not end the wait.
      if (setup != nullptr && !setup->at("running").as_bool()) return doc;
      if (std::chrono::steady_clock::now() >= until) {
        // Recorded as a non-fatal failure, because the fatal kind needs a function returning void.
        // The caller still gets the last document and can report the stage and log from it.
        ADD_FAILURE() << "the operation did not end within the limit; last status: " << compactJson(doc);
        return doc;
      }
      std::this_thread::sleep_for(every);
    }
  }

  void quit() {
    // Waiting for 0 ms only asks whether the host has ended. That makes a second call harmless,
    // such as the destructor running after an explicit quit.
    if (host_ == nullptr || host_->waitExit(0ms)) return;
    post("/api/quit");
    if (!host_->waitExit(20s)) ADD_FAILURE() << "the host did not end after /api/quit";
  }

 private:
  fs::path dataDir_;
  std::unique_ptr<HostProcess> host_;
  Instance inst_;
  std::string bearer_;
};

// Gives an empty text when the document has no "setup", so a comparison with an expected stage
// fails normally instead of throwing. The member named must hold a string.
std::string setupText(const json::object& doc, const char* member) {
  const json::value* setup = doc.if_contains("setup");
  return setup != nullptr ? std::string(setup->at(member).as_string()) : "";
}

// Puts each entry on a line of its own as level and message, so tests can search the whole log
// with a single find.
std::string logText(const json::object& doc) {
  std::string out;
  const json::value* logs = doc.if_contains("logs");
  if (logs == nullptr || !logs->is_array()) return out;
  for (const json::value& e : logs->as_array()) {
    out += std::string(e.at("level").as_string()) + " " + std::string(e.at("message").as_string()) + "\n";
  }
  return out;
}

std::vector<std::string> toolNames(const json::object& doc) {
  std::vector<std::string> names;
  for (const json::value& t : doc.at("engine").at("tools").as_array()) names.emplace_back(t.at("name").as_string());
  return names;
}

// Only descendants of the given host are searched, so an engine started by something else on this
// machine is not counted. Not suited to a traced run, where strace carries the same arguments and
// would match as well.
std::vector<Proc> engineProcesses(pid_t host) {
  std::vector<Proc> out;
  for (const Proc& p : descendants(host)) {
    if (p.cmdline.find("dist/index.js") != std::string::npos) out.push_back(p);
  }
  return out;
}

// Where the installed engine's files lie in a data directory.
struct InstalledFiles {
  explicit InstalledFiles(const fs::path& data)
      : marker(data / "engine" / ".korvo-ready"),
        config(data / "engine-config" / "config.json"),
        capture(data / "engine" / "node_modules" / "@wonderwhy-er" / "desktop-commander" / "dist" / "utils" /
                "capture.js") {}
  // The marker holds the installed version, config is what the host writes for the engine, and
  // capture is one of the audited sources, used to provoke a refusal.
  fs::path marker, config, capture;
};

class EngineInstall : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running. home_ is created because emptyDir
  // needs an existing directory, while data_ is only named, so every test begins without an
  // installation.
  void SetUp() override {
    node_ = cachedNode();
    if (!node_.present()) GTEST_SKIP() << kNoCachedNode;
    data_ = tmp_.path() / "data";
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    nodeDir_ = fs::path(node_.node).parent_path().string();
  }

  CachedNode node_;
  // Lives in the fixture, so it outlasts any EngineHost local to a test body.
  TempDir tmp_;
  fs::path data_;
  fs::path home_;
  std::string nodeDir_;
};

// One installation serves the whole test because it is the slow part. The steps build on each
// other: install, start again while running, stop and start, call a tool, then edit a file. The
// edit comes last since the engine cannot be started after it.
TEST_F(EngineInstall, InstallsStartsReadOnlyAndRefusesAnEditedEngine) {
  const InstalledFiles paths(data_);
  double installSeconds = 0, startSeconds = 0;
  {
    EngineHost host(data_, home_, nodeDir_);
    ASSERT_TRUE(host.up()) << host.stderrText();

    const auto began = std::chrono::steady_clock::now();
    HttpClientResponse r = host.post("/api/install");
    ASSERT_EQ(r.status, 200) << r.body;
    json::object doc = host.waitIdle(kInstallLimit);
    installSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The stage reads "ready". This is fatal on failure, as everything below needs a running
    // engine, and the log is printed because the cause usually shows only there.
    ASSERT_EQ(setupText(doc, "stage"), "就绪") << setupText(doc, "error") << "\n" << logText(doc);

    EXPECT_EQ(readText(paths.marker), "0.3.5\n");
    const json::value& engine = doc.at("engine");
    EXPECT_TRUE(engine.at("installed").as_bool());
    EXPECT_TRUE(engine.at("running").as_bool());
    // Writes and the terminal are off by default: the read-only set only.
    std::vector<std::string> names = toolNames(doc);
    EXPECT_EQ(names.size(), 13u) << compactJson(engine.at("tools"));
    for (const std::string& n : names) EXPECT_TRUE(isReadOnlyTool(n)) << n;
    EXPECT_NE(logText(doc).find("\"changed\":9"), std::string::npos) << "the fresh package was patched";
    EXPECT_NE(logText(doc).find("ripgrep ready"), std::string::npos);
    EXPECT_NE(logText(doc).find("image runtime ready"), std::string::npos);

    Result<json::object> config = parseJsonObject(readText(paths.config));
    ASSERT_TRUE(config.ok()) << readText(paths.config);
    // Compared as compact text, so exactly one directory is allowed, the workspace inside the data
    // directory.
    EXPECT_EQ(compactJson(config->at("allowedDirectories")), compactJson(json::array{(data_ / "workspace").string()}));
    EXPECT_EQ(config->at("defaultShell").as_string(), "/bin/bash");
    EXPECT_EQ(config->at("blockedCommands").as_array().size(), 33u);

    // Starting while the engine runs leaves that engine alone.
    const std::vector<Proc> before = engineProcesses(host.pid());
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(host.post("/api/start").status, 200);
    doc = host.waitIdle(kStartLimit);
    EXPECT_EQ(setupText(doc, "stage"), "就绪");
    const std::vector<Proc> after = engineProcesses(host.pid());
    ASSERT_EQ(after.size(), 1u);
    // The count alone would not reveal a restart, since a replaced engine is also one process; the
    // same process id does.
    EXPECT_EQ(after[0].pid, before[0].pid);

    // A stopped engine starts again from the installed files.
    ASSERT_EQ(host.post("/api/stop").status, 200);
    // Checked once without polling, so the stop request may answer only after the engine has
    // ended.
    EXPECT_TRUE(engineProcesses(host.pid()).empty());
    const auto startBegan = std::chrono::steady_clock::now();
    ASSERT_EQ(host.post("/api/start").status, 200);
    // Polled every 50 ms, because the default of 500 ms would be added to the measured start time.
    doc = host.waitIdle(kStartLimit, 50ms);
    startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startBegan).count();
    EXPECT_EQ(setupText(doc, "stage"), "就绪") << setupText(doc, "error");
    EXPECT_TRUE(doc.at("engine").at("running").as_bool());

    // A real tool call through /mcp reaches the engine and returns its answer.
    std::ofstream(data_ / "workspace" / "note-καλημέρα.txt") << "x";
    const std::string call = R"({"jsonrpc":"2.0","id":"ls","method":"tools/call","params":{"name":"list_directory",)"
                             R"("arguments":{"path":")" + (data_ / "workspace").string() + R"("}}})";
    HttpClientResponse listed = host.mcp(call);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("note-καλημέρα.txt"), std::string::npos) << listed.body;
    // A failed tool call also arrives with status 200 and is marked only inside the result, so the
    // status check above does not cover it.
    EXPECT_EQ(listed.body.find("\"isError\":true"), std::string::npos) << listed.body;
    std::vector<double> micros;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      HttpClientResponse again = host.mcp(call);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(again.status, 200);
    }
    // Sorted so that index 25 of the 50 values is the upper of the two middle ones and the last is
    // the slowest. The figures are printed only; no limit is asserted, as timing depends on the
    // machine.
    std::sort(micros.begin(), micros.end());
    std::cout << "[ figures  ] list_directory through /mcp over 50 calls: p50 " << micros[25] << " us, max "
              << micros.back() << " us\n";

    // One audited file changed by hand keeps the engine stopped.
    ASSERT_EQ(host.post("/api/stop").status, 200);
    // A trailing comment leaves the behaviour of the file alone but changes its hash, which is
    // what the check compares. The temporary stream has closed by the next statement, so the edit
    // is on disk before the start.
    std::ofstream(paths.capture, std::ios::app) << "\n// edited by hand\n";
    // The request itself is still accepted with 200; the refusal shows up later in the status
    // document.
    ASSERT_EQ(host.post("/api/start").status, 200);
    doc = host.waitIdle(kStartLimit);
    EXPECT_EQ(setupText(doc, "stage"), "操作未完成");
    // rfind with position 0 can match only at the very beginning, so this tests that the error
    // starts with the given words.
    EXPECT_EQ(setupText(doc, "error").rfind("引擎校验失败：", 0), 0u) << setupText(doc, "error");
    EXPECT_NE(logText(doc).find("Engine patch refused: Audited source SHA-256 mismatch: dist/utils/capture.js. "
                                "Engine launch must remain stopped."),
              std::string::npos)
        << logText(doc);
    EXPECT_FALSE(doc.at("engine").at("running").as_bool());
    EXPECT_TRUE(engineProcesses(host.pid()).empty());
  }
  // The block above has ended and the host with it, so nothing can be written after this look.
  EXPECT_TRUE(emptyDir(home_)) << "the host wrote into HOME:\n" << listing(home_);
  std::cout << "[ figures  ] install " << installSeconds << " s (npm cache cold), engine start " << startSeconds
            << " s\n";
}

// Uses two runs of the host on one data directory. The installation runs untraced because npm has
// to reach the registry, and those calls would drown the ones this test is about.
TEST_F(EngineInstall, PatchedEngineMakesNoOutboundConnection) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is needed to watch the engine's network calls";
  {
    EngineHost host(data_, home_, nodeDir_);
    ASSERT_TRUE(host.up()) << host.stderrText();
    ASSERT_EQ(host.post("/api/install").status, 200);
    json::object doc = host.waitIdle(kInstallLimit);
    ASSERT_EQ(setupText(doc, "stage"), "就绪") << setupText(doc, "error") << "\n" << logText(doc);
  }
  // The same installation started again, this time with every node process
  // (the version probe, the patch run and the engine) under strace.
  const fs::path traceDir = tmp_.path() / "traced";
  const std::string tracedDir = tracedNode(traceDir, node_);
  {
    EngineHost host(data_, home_, tracedDir);
    ASSERT_TRUE(host.up()) << host.stderrText();
    ASSERT_EQ(host.post("/api/start").status, 200);
    json::object doc = host.waitIdle(kStartLimit);
    ASSERT_EQ(setupText(doc, "stage"), "就绪") << setupText(doc, "error") << "\n" << logText(doc);
    ASSERT_TRUE(doc.at("engine").at("running").as_bool());
    // The upstream engine fetches its feature flags and sends telemetry
    // shortly after start; give a leftover of that the time to show.
    std::this_thread::sleep_for(5s);
    // An engine that crashed early would be silent too, so it must still be running after the
    // wait.
    EXPECT_TRUE(host.status().at("engine").at("running").as_bool());
  }
  // An empty list of calls proves nothing if strace never ran, so at least one trace file has to
  // exist before the list is judged.
  bool traced = false;
  for (const auto& e : fs::directory_iterator(traceDir)) {
    if (e.path().filename().string().rfind("trace.", 0) == 0) traced = true;
  }
  ASSERT_TRUE(traced) << "strace wrote nothing; the traced node was not used";
  const std::vector<std::string> outbound = outboundCalls(traceDir);
  // The message is built only on failure, when the list has a first element.
  EXPECT_TRUE(outbound.empty()) << outbound.size() << " outbound calls, first: " << outbound.front();
  EXPECT_TRUE(emptyDir(home_)) << "the host wrote into HOME:\n" << listing(home_);
}

// Interrupts the installation at its longest step. It must end as a reported failure with no
// processes left over and nothing that could pass for a finished engine.
TEST_F(EngineInstall, StopDuringNpmEndsItAndLeavesNoMarker) {
  EngineHost host(data_, home_, nodeDir_);
  ASSERT_TRUE(host.up()) << host.stderrText();
  ASSERT_EQ(host.post("/api/install").status, 200);

  std::optional<Proc> npm;
  ASSERT_TRUE(eventually(
      [&] {
        // npm soon renames itself "npm ci" (process.title).
        for (const Proc& p : descendants(host.pid())) {
          // Either spelling may be seen, depending on the moment of the snapshot. The short title
          // must stand at the start of the line, so a shell that merely mentions it is not taken
          // for npm.
          if (p.cmdline.find("npm-cli.js ci") != std::string::npos || p.cmdline.rfind("npm ci", 0) == 0) npm = p;
        }
        return npm.has_value();
      },
      120s))
      << logText(host.status());
  // Stopped while it works: once its cache has files in it.
  ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "downloads" / "npm-cache" / "_cacache"); }, 60s));
  // The check after the stop relies on this: if npm shared the host's group, groupAlive would keep
  // finding the host itself.
  EXPECT_EQ(npm->pgid, npm->pid) << "npm leads a process group of its own";

  ASSERT_EQ(host.post("/api/stop").status, 200);
  // The group id comes from the earlier snapshot and stays usable after npm has ended, so a child
  // that outlived it is still noticed.
  EXPECT_TRUE(eventually([&] { return !groupAlive(npm->pgid); }, 5s)) << "npm or a child of it survived the stop";
  const json::object doc = host.status();
  EXPECT_FALSE(doc.at("setup").at("running").as_bool());
  EXPECT_EQ(setupText(doc, "stage"), "操作未完成");
  const std::string error = setupText(doc, "error");
  // Only the beginning and the end of the message are fixed, which leaves room for a varying
  // reason in between.
  EXPECT_EQ(error.rfind("npm 安装失败：", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("；可查看日志后重试")) << error;
  // The marker and the reported state must agree: without the file, the status may not call the
  // engine installed.
  EXPECT_FALSE(fs::exists(data_ / "engine" / ".korvo-ready"));
  EXPECT_FALSE(doc.at("engine").at("installed").as_bool());
  EXPECT_TRUE(emptyDir(home_)) << "the host wrote into HOME:\n" << listing(home_);
}

}  // namespace
}  // namespace korvo::testing
