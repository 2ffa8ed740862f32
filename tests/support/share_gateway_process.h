// Runs the reference share gateway (share_gateway.cc) for a test: a child
// process with its own test authority, driven through its standard input.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/codec.h"
#include "platform/child_process.h"
#include "share/enrollment.h"

namespace korvo::testing {

// Runs the gateway program as a child and talks to it in lines over two pipes. The constructor
// starts it and takes its first output line as the base URL; after that each command sends one
// line and waits for one "ok" line. Replies are matched to commands by order alone, through the
// shared buffer, so calls must not overlap.
class ShareGatewayProcess {
 public:
  // Starts the gateway; check ok() before use.
  explicit ShareGatewayProcess(int mcpPort = 17322, std::string deviceDomain = "devices.test")
      : deviceDomain_(std::move(deviceDomain)) {
    // Six random bytes give a 12-digit hex suffix, so gateways running at the same time keep
    // separate ca.pem files.
    dir_ = std::filesystem::temp_directory_path() / ("korvo-gateway-" + hexEncode(randomBytes(6)));
    std::filesystem::create_directories(dir_);
    ChildOptions o;
    o.program = KORVO_TEST_SUPPORT_DIR "/share_gateway";
    o.args = {"--ca-out", caFile(), "--device-domain", deviceDomain_, "--mcp-port", std::to_string(mcpPort)};
    o.in = ChildOptions::Stdio::kPipe;
    o.out = ChildOptions::Stdio::kPipe;
    Result<std::unique_ptr<Child>> child = Child::start(o);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(*child);
    url_ = readLine();
    EXPECT_TRUE(url_.starts_with("https://127.0.0.1:")) << url_;
  }
  ~ShareGatewayProcess() {
    // The child goes first, so it cannot use the folder while it is being removed.
    child_.reset();  // kills it
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A child that started but ended before printing its URL leaves url_ empty, so both parts are
  // tested.
  bool ok() const { return child_ != nullptr && url_.starts_with("https://"); }
  const std::string& url() const { return url_; }
  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  // The gateway as the host sees it, trusting the test authority.
  ShareGateway gateway() const { return ShareGateway{url_, deviceDomain_, caFile()}; }

  void invite(const std::string& code) { command("invite " + code); }
  void mode(const std::string& name) { command("mode " + name); }

 private:
  void command(const std::string& line) {
    // Needs a started child, as child_ is null otherwise. A failed write returns here, before
    // waiting for a reply.
    ASSERT_TRUE(child_->stdinPipe()->write(line + "\n").ok());
    EXPECT_EQ(readLine(), "ok") << line;
  }
  // Blocks until a whole line is there; end of output or a read error gives "". Bytes after the
  // newline stay for the next call: "ok\nab" returns "ok" and keeps "ab".
  std::string readLine() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[512];
      Result<size_t> n = child_->stdoutPipe()->read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) return "";
      buf_.append(chunk, *n);
    }
  }

  std::string deviceDomain_;
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
  std::string url_;
  std::string buf_;
};

}  // namespace korvo::testing
