/*
 * Checks how a running connect attempt's message is refreshed from a progress file, and which
 * strings pass as an invitation code. The progress cases write real files into a temporary folder,
 * because withConnectProgress is given a folder and reads the file itself. The code cases are
 * plain calls. Both tests walk a table in one loop and print the case's name or input on failure.
 */
#include "share/share_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/crypto.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A progress message of exactly `size` bytes of file.
std::string progressFile(size_t size) {
  // The head is 30 bytes and the tail 18, so size must be at least 48 or the unsigned subtraction
  // wraps. For 8191 that leaves 8143 letters, the part the "8191 bytes" case cuts out as its
  // expected message.
  const std::string head = R"({"stage":"filling","message":")";
  const std::string tail = R"(","diagnostic":""})";
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

TEST(ShareStatus, ProgressFileReplacesTheMessageOnlyWhileRunningAndUsable) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-share-api-" + hexEncode(randomBytes(6)));
  fs::create_directories(dir);
  const ShareOnboardingState running{true, "opening", "starting", ""};
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool running;
    std::string message;
  };
  const std::string big = progressFile(8191);
  const Case cases[] = {
      {"usable", std::string(R"({"stage":"filling","message":"正在填写","diagnostic":"x"})"), true, "正在填写"},
      {"not running", std::string(R"({"stage":"filling","message":"正在填写"})"), false, "starting"},
      {"no file", std::nullopt, true, "starting"},
      {"empty stage", std::string(R"({"stage":"","message":"正在填写"})"), true, "starting"},
      {"empty message", std::string(R"({"stage":"filling","message":""})"), true, "starting"},
      {"partial", std::string(R"({"stage":"filling","mess)"), true, "starting"},
      {"wrong type", std::string(R"({"stage":"filling","message":5})"), true, "starting"},
      {"8191 bytes", big, true, big.substr(30, 8191 - 30 - 18)},
      {"8192 bytes", progressFile(8192), true, "starting"},
  };
  for (const Case& c : cases) {
    // Without this, "no file" would still see the file the case before it wrote.
    fs::remove(dir / "share-connect-progress.json");
    if (c.file) spit(dir / "share-connect-progress.json", *c.file);
    ShareOnboardingState state = running;
    state.running = c.running;
    const ShareOnboardingState got = withConnectProgress(dir.string(), state);
    EXPECT_EQ(got.message, c.message) << c.what;
    // The stage stays "opening" even when a usable file says "filling"; only the message is taken
    // over.
    EXPECT_EQ(got.stage, "opening") << c.what;
    EXPECT_EQ(got.running, c.running) << c.what;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ShareStatus, InvitationCodeFormat) {
  const std::string body32 = "abcdefghijklmnopqrstuvwxyz_-0123";
  ASSERT_EQ(body32.size(), 32u);
  struct Case {
    std::string code;
    bool valid;
  };
  // A valid code is the prefix plus exactly 32 bytes. The leading-space and "=" cases keep the
  // total at 38 bytes, so length alone can't refuse them.
  const Case cases[] = {
      {"KORVO-" + body32, true},
      {"KORVO-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
      {"KORVO-" + std::string(32, '-'), true},
      {"KORVO-" + body32.substr(1), false},
      {"KORVO-" + body32 + "a", false},
      {"korvo-" + body32, false},
      {"KORVO_" + body32, false},
      {" KORVO-" + body32.substr(1), false},
      {"KORVO-" + body32.substr(1) + "=", false},
      {"KORVO-" + body32.substr(1) + "\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isShareInviteCode(c.code), c.valid) << c.code;
}

}  // namespace
}  // namespace korvo
