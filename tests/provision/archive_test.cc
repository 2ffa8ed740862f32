/*
 * Checks the unpacking of runtime archives: how an entry name becomes a relative path, what lands
 * on disk, and which errors end the run. Most cases use one parameterised fixture that writes a
 * list of entries as a zip or a tar.gz in a temp folder and unpacks it into a subfolder, so both
 * formats must give the same results. Zips whose declared sizes differ from their data, and
 * broken, mismatched or cancelled archives, have tests of their own.
 */
#include "provision/archive.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/test_util.h"
#include "provision_fixtures.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::dirEntry;
using testing::fileEntry;
using testing::FixtureEntry;
using testing::hardlinkEntry;
using testing::modeOf;
using testing::readAll;
using testing::symlinkEntry;
using testing::TempDir;

// Both texts are compared with the whole message, so the extractor must return them bare, without
// an entry name or a prefix.
constexpr const char* kInvalidPath = "invalid runtime archive path";
constexpr const char* kTooLarge = "runtime archive is too large";

// Backslashes count as separators, and empty and dot segments are dropped. A parent segment may
// only undo a segment already kept: a/b/../c gives a/c, but a/../../evil is refused because the
// second .. has nothing left to remove. Names with a colon are refused wherever it stands.
TEST(ArchiveEntryPath, CleansOrRefuses) {
  struct Case {
    const char* name;
    // An empty string is a valid result and differs from refusal: "./" cleans to nothing and is
    // accepted, while an empty name is refused.
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"node/bin/node", "node/bin/node"},
      {"node\\bin\\node.exe", "node/bin/node.exe"},
      {"./node//lib/./x", "node/lib/x"},
      {"a/b/../c", "a/c"},
      {"node/", "node"},
      {"./", ""},
      {"../evil", nullptr},
      {"..\\evil", nullptr},
      {"..", nullptr},
      {"a/../../evil", nullptr},
      {"a\\..\\..\\evil", nullptr},
      {"/etc/passwd", nullptr},
      {"\\windows\\evil", nullptr},
      {"C:/evil", nullptr},
      {"c:evil", nullptr},
      {"node.exe:stream", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = archiveEntryPath(c.name);
    if (c.want == nullptr) {
      // The streamed value() is evaluated only when the assertion fails, which is when got does
      // hold a value.
      ASSERT_FALSE(got.ok()) << c.name << " gave " << got.value();
      EXPECT_EQ(got.error().message(), kInvalidPath) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

class ExtractTest : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  // A non-null kNoTarGzFixtures is the reason for skipping. Skipping in SetUp keeps the test body
  // from running, so the zip half still counts.
  void SetUp() override {
    if (GetParam() == ArchiveFormat::kTarGz && testing::kNoTarGzFixtures != nullptr) {
      GTEST_SKIP() << testing::kNoTarGzFixtures;
    }
  }

  std::string archivePath() const {
    return tmp_.file(GetParam() == ArchiveFormat::kZip ? "fixture.zip" : "fixture.tar.gz");
  }
  std::string dest() const { return tmp_.file("out"); }

  // Each call overwrites the same archive file but leaves dest() as it is, so a test that extracts
  // twice has to clear leftovers that would blur its checks.
  Error extract(const std::vector<FixtureEntry>& entries, const ExtractOptions& options = {}) {
    testing::writeArchive(archivePath(), GetParam(), entries);
    // A fatal assertion inside a helper returns only from that helper. Without this check,
    // extraction would go on with a missing or half-written archive.
    if (::testing::Test::HasFatalFailure()) return Error::make("fixture not written");
    return extractArchive(Context::background(), archivePath(), dest(), GetParam(), options);
  }

  TempDir tmp_;
};

// Listed modes are reduced to the owner's: 0755 becomes 0700, while 0644 and 0444 both become
// 0600. Folders get 0700, including parents that the archive never lists.
TEST_P(ExtractTest, WritesEntriesWithPrivateModes) {
  const std::string exe = "#!/bin/sh\necho v24.22.0\n";
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which is prime and so never lines up with a power-of-two
  // buffer. A block that is dropped, doubled or misplaced therefore changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // The old text is longer than "readme", so a file that was overwritten without being truncated
  // would keep a tail and fail the comparison.
  testing::writeText(dest() + "/node/README.md", "an older file that is overwritten");
  Error err = extract({
      dirEntry("node/"),
      dirEntry("node/bin/"),
      fileEntry("node/bin/node", exe, 0755),
      fileEntry("node/README.md", "readme", 0644),
      fileEntry("node/lib/node_modules/npm/bin/npm-cli.js", "cli", 0755),  // parents not listed
      fileEntry("node/share/data.bin", big, 0444),
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(dest() + "/node/bin/node"), exe);
  EXPECT_EQ(readAll(dest() + "/node/README.md"), "readme");
  EXPECT_EQ(readAll(dest() + "/node/share/data.bin"), big);
  EXPECT_EQ(modeOf(dest() + "/node/bin"), 0700u);
  EXPECT_EQ(modeOf(dest() + "/node/lib/node_modules/npm"), 0700u);
  EXPECT_EQ(modeOf(dest() + "/node/bin/node"), 0700u);
  EXPECT_EQ(modeOf(dest() + "/node/lib/node_modules/npm/bin/npm-cli.js"), 0700u);
  EXPECT_EQ(modeOf(dest() + "/node/README.md"), 0600u);
  EXPECT_EQ(modeOf(dest() + "/node/share/data.bin"), 0600u);
}

// Each bad entry sits between two good ones, which shows that entries are handled in order and
// that the first refusal ends the run.
TEST_P(ExtractTest, RefusesEntriesThatLeaveTheDestinationOrLink) {
  struct Case {
    const char* label;
    FixtureEntry entry;
  };
  std::vector<Case> cases = {
      {"parent prefix", fileEntry("../evil", "x")},
      {"backslash parent prefix", fileEntry("..\\evil", "x")},
      {"parent inside", fileEntry("node/../../evil", "x")},
      {"absolute path", fileEntry(tmp_.file("evil"), "x")},
      {"symbolic link", symlinkEntry("node/link", "../../evil")},
      {"link that stays inside", symlinkEntry("node/link", "README.md")},
  };
  // The target node/a is unpacked just before this entry, so the link is refused even though it
  // points at an existing file inside the destination.
  if (GetParam() == ArchiveFormat::kTarGz) cases.push_back({"hard link", hardlinkEntry("node/hard", "node/a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one destination. A node/a left by the previous case would satisfy the check
    // below even if this run wrote nothing.
    fs::remove_all(dest());
    Error err = extract({fileEntry("node/a", "first"), c.entry, fileEntry("node/after", "never")});
    EXPECT_EQ(err.message(), kInvalidPath);
    EXPECT_EQ(readAll(dest() + "/node/a"), "first");  // entries before it stay
    EXPECT_FALSE(fs::exists(dest() + "/node/after"));
    // dest() is the folder "out" directly under the temp folder, so ../evil and node/../../evil
    // would both land here.
    EXPECT_FALSE(fs::exists(tmp_.file("evil")));
    // symlink_status looks at the link itself. Plain exists() follows it and would report false
    // for a created link whose target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() + "/node/link")));
  }
}

TEST_P(ExtractTest, SkipsOnlyTheNamedLinks) {
  ExtractOptions options;
  options.skippedLinks = {{"node/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"}};
  Error err = extract({symlinkEntry("node/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
                       fileEntry("node/bin/node", "node", 0755)},
                      options);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() + "/node/bin/npm")));
  EXPECT_EQ(readAll(dest() + "/node/bin/node"), "node");

  // A link is skipped only when both its path and its target match a listed pair. These two each
  // change one half: the first the target, the second the path.
  for (const FixtureEntry& other : {symlinkEntry("node/bin/npm", "/usr/bin/evil"),
                                    symlinkEntry("node/bin/npx", "../lib/node_modules/npm/bin/npm-cli.js")}) {
    EXPECT_EQ(extract({other}, options).message(), kInvalidPath) << other.name << " -> " << other.data;
  }
}

// The limit itself is allowed: 600 + 400 = 1000 passes, while 600 + 401 = 1001 is refused at b,
// after a has been written.
TEST_P(ExtractTest, TotalOfDeclaredSizesIsLimited) {
  ExtractOptions options;
  options.maxTotalBytes = 1000;
  const std::string first(600, 'a');
  ASSERT_TRUE(extract({fileEntry("a", first), fileEntry("b", std::string(400, 'b'))}, options).ok());

  // Removes the b of the first run, which would otherwise fail the check that b is absent.
  fs::remove_all(dest());
  EXPECT_EQ(extract({fileEntry("a", first), fileEntry("b", std::string(401, 'b'))}, options).message(), kTooLarge);
  EXPECT_EQ(readAll(dest() + "/a"), first);
  EXPECT_FALSE(fs::exists(dest() + "/b"));
}

// The last argument names the instances, so results and filters show Zip and TarGz instead of
// index numbers.
INSTANTIATE_TEST_SUITE_P(Formats, ExtractTest, ::testing::Values(ArchiveFormat::kZip, ArchiveFormat::kTarGz),
                         [](const auto& info) { return info.param == ArchiveFormat::kZip ? "Zip" : "TarGz"; });

// Sizes that the data does not have, declared in the zip's directory: the
// real limit is met by the declarations alone, before anything is read.
TEST(ExtractZip, DeclaredSizesOverTheLimitStopAtTheCrossingEntry) {
  TempDir tmp;
  const std::string zip = tmp.file("lying.zip");
  // The first two declarations add up to 5 + (limit - 5 + 1), one byte over the limit, so b.bin is
  // the crossing entry. The limit must stay within 32 bits for the cast to keep this value.
  testing::writeStoredZip(zip, {{"a.txt", "hello", 5},
                                {"b.bin", "x", static_cast<uint32_t>(kArchiveMaxTotalBytes - 5 + 1)},
                                {"c.txt", "never", 5}});
  Error err = extractArchive(Context::background(), zip, tmp.file("out"), ArchiveFormat::kZip);
  EXPECT_EQ(err.message(), kTooLarge);
  EXPECT_EQ(readAll(tmp.file("out/a.txt")), "hello");
  EXPECT_FALSE(fs::exists(tmp.file("out/b.bin")));
}

// The declared total of 10 is far below the limit, so the refusal has to come from the data
// running past its own entry's size. Both situations share one message.
TEST(ExtractZip, DataLongerThanDeclaredIsRefused) {
  TempDir tmp;
  const std::string zip = tmp.file("longer.zip");
  testing::writeStoredZip(zip, {{"a.bin", std::string(100000, 'x'), 10}});
  Error err = extractArchive(Context::background(), zip, tmp.file("out"), ArchiveFormat::kZip);
  EXPECT_EQ(err.message(), kTooLarge);
  // Never more than the declared bytes reach the disk.
  EXPECT_LE(fs::exists(tmp.file("out/a.bin")) ? fs::file_size(tmp.file("out/a.bin")) : 0u, 10u);
}

TEST(ExtractArchive, ErrorsOfTheArchiveItself) {
  TempDir tmp;
  EXPECT_FALSE(extractArchive(Context::background(), tmp.file("missing.zip"), tmp.file("out"), ArchiveFormat::kZip)
                   .ok());
  testing::writeText(tmp.file("junk.tar.gz"), "this is not an archive");
  EXPECT_FALSE(
      extractArchive(Context::background(), tmp.file("junk.tar.gz"), tmp.file("out"), ArchiveFormat::kTarGz).ok());
  // A zip is not accepted where a tar.gz is expected.
  testing::writeArchive(tmp.file("real.zip"), ArchiveFormat::kZip, {fileEntry("a", "b")});
  // real.zip is well formed, so this failure comes from the requested format alone.
  EXPECT_FALSE(
      extractArchive(Context::background(), tmp.file("real.zip"), tmp.file("out"), ArchiveFormat::kTarGz).ok());
  EXPECT_FALSE(fs::exists(tmp.file("out/a")));
}

TEST(ExtractArchive, StopsWhenCancelled) {
  if (testing::kNoTarGzFixtures != nullptr) GTEST_SKIP() << testing::kNoTarGzFixtures;
  TempDir tmp;
  testing::writeArchive(tmp.file("a.tar.gz"), ArchiveFormat::kTarGz, {fileEntry("a", "b")});
  // Cancelling before the call removes any dependence on timing: a valid archive must still leave
  // nothing behind.
  const Context ctx = Context::background().withCancel();
  ctx.cancel();
  Error err = extractArchive(ctx, tmp.file("a.tar.gz"), tmp.file("out"), ArchiveFormat::kTarGz);
  EXPECT_TRUE(is(err, canceledError()));
  EXPECT_FALSE(fs::exists(tmp.file("out/a")));
}

}  // namespace
}  // namespace korvo
