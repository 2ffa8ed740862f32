/*
 * Checks how a Node.js runtime is chosen, from the version rule up to a full download. Fake `node`
 * programs are shell scripts in temporary folders, put before the code under test by ScopedPath,
 * which replaces PATH for a scope. The parts are tested bottom up: version text, running a
 * candidate, finding npm-cli.js, then choosing between the node on PATH and the private one.
 * EnsureNodeTest adds a loopback HTTP server with an archive built by the test; its request
 * counter and the recorded stage texts show whether a download took place.
 */
#include "provision/node_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "platform/child_process.h"
#include "platform/test_util.h"
#include "provision_fixtures.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fileEntry;
using testing::readAll;
using testing::ScopedPath;
using testing::symlinkEntry;
using testing::TempDir;
using testing::writeText;

// Says where fakeNode puts npm-cli.js relative to the program; kNone leaves it out, so that a node
// which runs well can still be refused for lack of npm.
enum class Npm { kNone, kBeside, kUnderLib };

// A fake `node`: a shell script in <root>/bin, with npm-cli.js where asked.
std::string fakeNode(const std::string& root, const std::string& body, Npm npm = Npm::kUnderLib) {
  const std::string node = root + "/bin/node";
  writeText(node, "#!/bin/sh\n" + body + "\n");
  // Sets the mode to 0700. writeText alone gives no execute bit, and the script could not be
  // started.
  fs::permissions(node, fs::perms::owner_all);
  if (npm == Npm::kBeside) writeText(root + "/bin/node_modules/npm/bin/npm-cli.js", "// npm\n");
  if (npm == Npm::kUnderLib) writeText(root + "/lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
  return node;
}

std::string cliUnderLib(const std::string& root) { return root + "/lib/node_modules/npm/bin/npm-cli.js"; }

TEST(AcceptedNodeVersion, VersionRule) {
  // The lowest accepted version is 22.12. "v22.11.9" fails on its minor number, while "v23.0.0"
  // passes with minor 0 because the major number decides first. "v100.0.0" would fail if versions
  // were compared as text. One leading "v" and outer whitespace are tolerated, but a missing minor
  // number or trailing letters are not.
  const std::pair<const char*, bool> cases[] = {
      {"v22.12.0", true},  {"22.12.0", true},   {"v23.0.0", true},   {"23.0.0", true},
      {"v24.22.0\n", true}, {" v24.1 ", true},  {"v100.0.0", true},  {"v22.11.9", false},
      {"v22.11", false},   {"v21.99.0", false}, {"v20.19.2", false}, {"v24", false},
      {"24", false},       {"", false},         {"vv24.0.0", false}, {"v22.x.0", false},
      {"v22.12abc", false}, {"node 24.1.0", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(acceptedNodeVersion(text), accepted) << "\"" << text << "\"";
}

TEST(ValidNode, RunsTheCandidate) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* body;
    bool valid;
  };
  // "failing" prints a good version and exits with 3, so the exit status counts as well as the
  // output; "silent" is the reverse, success without a version.
  const Case cases[] = {
      {"new", "echo v24.22.0", true},
      {"old", "echo v20.19.2", false},
      {"failing", "echo v24.22.0; exit 3", false},
      {"silent", "exit 0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validNode(Context::background(), fakeNode(tmp.file(c.name), c.body)), c.valid) << c.name;
  }
  EXPECT_FALSE(validNode(Context::background(), tmp.file("missing/bin/node")));
  // Here the file exists but has no execute bit and no "#!" line, so starting it fails, unlike the
  // missing file above.
  writeText(tmp.file("plain/bin/node"), "not a program");
  EXPECT_FALSE(validNode(Context::background(), tmp.file("plain/bin/node")));
}

TEST(ValidNode, AHangingCandidateIsKilled) {
  TempDir tmp;
  const std::string pidFile = tmp.file("pid");
  // `$$` is the shell's pid, and `exec` turns that same process into sleep, so the file names the
  // process that hangs. Without `exec`, sleep would be a child with another pid and the check
  // below would watch the wrong process.
  const std::string node = fakeNode(tmp.path(), "echo $$ > " + pidFile + "; exec /bin/sleep 120");
  const auto start = Clock::now();
  EXPECT_FALSE(validNode(Context::background(), node));
  // The sleep lasts 120 s, so a return within 60 s means validNode gave up waiting and did not
  // just see the program end.
  EXPECT_LT(Clock::now() - start, 60s);
  // std::stoll throws on empty text, so the test also depends on the script having written its pid
  // before it was killed.
  const int64_t pid = std::stoll(readAll(pidFile));
  EXPECT_TRUE(testing::eventually([&] { return !processRunning(pid); }));
}

TEST(NpmPath, LooksBesideUnderLibAndThroughLinks) {
  TempDir tmp;
  // The script bodies are empty and print nothing, so the npm path has to come from the folder
  // layout alone.
  const std::string beside = fakeNode(tmp.file("win"), "", Npm::kBeside);
  EXPECT_EQ(npmPath(beside), tmp.file("win/bin/node_modules/npm/bin/npm-cli.js"));
  const std::string lib = fakeNode(tmp.file("posix"), "", Npm::kUnderLib);
  EXPECT_EQ(npmPath(lib), cliUnderLib(tmp.file("posix")));
  EXPECT_EQ(npmPath(fakeNode(tmp.file("none"), "", Npm::kNone)), "");

  // /usr/local/bin/node -> ../opt/node/bin/node: npm is found beside the target.
  fs::create_directories(tmp.file("links/bin"));
  // The folder of the link holds no npm, so the expected path can only be reached by resolving the
  // link and searching from posix/bin.
  fs::create_symlink(lib, tmp.file("links/bin/node"));
  EXPECT_EQ(npmPath(tmp.file("links/bin/node")), cliUnderLib(tmp.file("posix")));

  // A directory of that name is not npm.
  const std::string dirNpm = fakeNode(tmp.file("dir"), "", Npm::kNone);
  // Makes a folder at the exact path where the file is looked for; a test for mere existence would
  // accept it.
  fs::create_directories(cliUnderLib(tmp.file("dir")));
  EXPECT_EQ(npmPath(dirNpm), "");
}

TEST(FindNode, TakesTheFirstUsableCandidate) {
  TempDir tmp;
  const std::string privateNode = fakeNode(tmp.file("private"), "echo v24.22.0");
  struct Case {
    const char* name;
    const char* body;  // of the node on PATH; nullptr: none there
    Npm npm;
    bool systemChosen;
  };
  // Each refused system node misses one condition, the version, npm or the program itself, while
  // the private node is usable throughout. The npm path must come from the same root as the chosen
  // node.
  const Case cases[] = {
      {"good system node", "echo v24.1.0", Npm::kUnderLib, true},
      {"old system node", "echo v20.19.2", Npm::kUnderLib, false},
      {"system node without npm", "echo v24.1.0", Npm::kNone, false},
      {"no system node", nullptr, Npm::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `&c - cases` is the index of the row, which works because the loop takes rows by reference.
    // Each case gets its own folder, sys-0 to sys-3.
    const std::string root = tmp.file(std::string("sys-") + std::to_string(&c - cases));
    fs::create_directories(root + "/bin");
    const std::string systemNode = c.body ? fakeNode(root, c.body, c.npm) : "";
    // The whole PATH is replaced, so a node installed on the machine cannot be found; the old
    // value returns at the end of each round.
    ScopedPath path(root + "/bin");
    NodePaths found = findNode(Context::background(), privateNode);
    EXPECT_EQ(found.node, c.systemChosen ? systemNode : privateNode);
    EXPECT_EQ(found.npmCli, cliUnderLib(c.systemChosen ? root : tmp.file("private")));
  }
  ScopedPath empty(tmp.file("nowhere"));
  EXPECT_FALSE(findNode(Context::background(), tmp.file("missing/bin/node")).found());
}

// A local distribution site serving one runtime archive built by the test.
class EnsureNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = pinnedNodeRelease("");
    const std::string top = release_.dirName + "/";
    testing::writeArchive(tmp_.file("fixture.tar.gz"), ArchiveFormat::kTarGz,
                          {fileEntry(top + "bin/node", "#!/bin/sh\necho v24.22.0\n", 0755),
                           symlinkEntry(top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
                           fileEntry(top + "lib/node_modules/npm/bin/npm-cli.js", "// npm\n", 0755)});
    archive_ = readAll(tmp_.file("fixture.tar.gz"));
    // The digest is taken from the bytes just built and replaces the one in the release, which
    // these bytes would not match. It has to be set before a test copies release_ through
    // options().
    release_.sha256 = hexEncode(sha256(archive_));

    // Port 0 lets the system pick a free port; the real address is read back below for
    // release_.site.
    auto server = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    const std::string path = "/dist/v24.22.0/" + release_.fileName;
    // The path is captured by value because it is a local of SetUp. Requests for other paths are
    // counted too, so a count of 0 means that nothing was asked at all.
    server_->start([this, path](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      if (req.path == path) {
        res.body = archive_;
      } else {
        writeNotFound(res);
      }
    });
    release_.site = "http://" + server_->address();
  }

  void TearDown() override {
    if (server_) {
      // server_ is declared before mu_ and therefore destroyed after it, while the handler locks
      // mu_, so the server is stopped here first. One test has already shut it down by then, and
      // the second call must succeed as well.
      EXPECT_TRUE(server_->shutdown(Context::background().withTimeout(10s)).ok());
    }
  }

  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  EnsureNodeOptions options() {
    EnsureNodeOptions o;
    o.userAgent = downloadUserAgent("0.2.1");
    o.dataDir = tmp_.file("data");
    o.release = release_;
    o.setStage = [this](std::string stage) { stages_.push_back(std::move(stage)); };
    return o;
  }

  std::string privateNode() const { return privateNodePath(tmp_.file("data"), release_); }

  TempDir tmp_;
  NodeRelease release_;
  std::string archive_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  int requests_ = 0;
  std::vector<std::string> stages_;
};

TEST_F(EnsureNodeTest, AUsableSystemNodeIsUsedAndNothingDownloaded) {
  const std::string node = fakeNode(tmp_.file("system"), "echo v24.1.0");
  ScopedPath path(tmp_.file("system/bin"));
  Result<NodePaths> got = ensureNode(Context::background(), options());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->node, node);
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(stages_.empty());
}

TEST_F(EnsureNodeTest, AnOldSystemNodeGetsThePrivateRuntime) {
  fakeNode(tmp_.file("system"), "echo v20.19.2");
  ScopedPath path(tmp_.file("system/bin"));
  Result<NodePaths> got = ensureNode(Context::background(), options());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->node, privateNode());
  EXPECT_EQ(got->node, tmp_.file("data/runtime/node-v24.22.0-linux-x64/bin/node"));
  EXPECT_EQ(got->npmCli, tmp_.file("data/runtime/node-v24.22.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js"));
  EXPECT_EQ(stages_, std::vector<std::string>{"下载独立 Node.js 运行时（不更改系统 Node）"});
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(readAll(tmp_.file("data/downloads/node-v24.22.0-linux-x64.tar.gz")), archive_);
  // The launcher link of the tarball is left out, not followed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.file("data/runtime/node-v24.22.0-linux-x64/bin/npm"))));

  // A lost runtime folder comes back from the kept archive, without network.
  ASSERT_TRUE(server_->shutdown(Context::background().withTimeout(10s)).ok());
  // With the server stopped a download could not succeed, and the count staying at 1 shows that
  // none reached it.
  fs::remove_all(tmp_.file("data/runtime"));
  got = ensureNode(Context::background(), options());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->node, privateNode());
  EXPECT_EQ(requests(), 1);
}

TEST_F(EnsureNodeTest, FailuresOfTheDownloadAndOfThePrivateRuntime) {
  ScopedPath path(tmp_.file("nowhere"));
  EnsureNodeOptions wrongDigest = options();
  wrongDigest.release.sha256 = std::string(64, '0');
  EXPECT_EQ(ensureNode(Context::background(), wrongDigest).error().message(),
            "SHA-256 校验失败，已拒绝运行下载文件");
  // The digest is checked before unpacking, so a refused archive leaves no runtime folder.
  EXPECT_FALSE(fs::exists(tmp_.file("data/runtime")));

  // Unpacked, but its node does not start.
  EnsureNodeOptions broken = options();
  const std::string top = release_.dirName + "/";
  testing::writeArchive(tmp_.file("broken.tar.gz"), ArchiveFormat::kTarGz,
                        {fileEntry(top + "bin/node", "#!/bin/sh\nexit 1\n", 0755),
                         fileEntry(top + "lib/node_modules/npm/bin/npm-cli.js", "// npm\n")});
  const std::string brokenArchive = readAll(tmp_.file("broken.tar.gz"));
  // Planted as if downloaded earlier, with its own digest in the options. The server still offers
  // archive_, which does not match that digest, so the expected message is reached only when the
  // planted file is used.
  writeText(tmp_.file("data/downloads/" + release_.fileName), brokenArchive);
  broken.release.sha256 = hexEncode(sha256(brokenArchive));
  EXPECT_EQ(ensureNode(Context::background(), broken).error().message(), "独立 Node.js 运行时未能启动");
}

}  // namespace
}  // namespace korvo
