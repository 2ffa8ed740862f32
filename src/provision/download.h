// Pinned downloads: a file is placed at its final path only when its SHA-256
// matches the expected digest, and one already there with that digest is not
// fetched again. Blocking; call from an operation's thread, never with a lock
// held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvo {

// Size limits of the pinned files.
inline constexpr uint64_t kNodeArchiveMaxBytes = 100ull * 1024 * 1024;
inline constexpr uint64_t kCloudflaredMaxBytes = 80ull * 1024 * 1024;

// "KorvoCommander/<version>", sent with every download.
std::string downloadUserAgent(std::string_view version);

struct DownloadRequest {
  std::string url;
  std::string path;    // final path; the body goes to path + ".partial" first
  std::string sha256;  // expected digest, 64 lower-case hexadecimal characters
  uint64_t maxBytes = 0;
  std::string userAgent;  // downloadUserAgent(BuildSettings::version)
  // Called on the calling thread as the body arrives with (bytes received,
  // declared length or -1): at most once per whole percent, or per MiB when
  // the length is not declared.
  std::function<void(int64_t received, int64_t total)> onProgress;
};

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters,
// streamed; or the error of opening or reading it.
Result<std::string> fileHash(const std::string& path);

// Success once a file with the expected digest is at req.path. The body is
// streamed into the partial file and the digest at once, at most 600 s for
// the whole exchange, redirects followed; the partial file is gone on every
// way out. A failed download leaves the final path as it was.
Error download(const Context& ctx, const DownloadRequest& req);

}  // namespace korvo
