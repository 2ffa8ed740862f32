#include "provision/download.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "platform/files.h"
#include "provision/file_stream.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadTimeout{600};
constexpr int64_t kUnknownLengthStep = 1024 * 1024;


// Removes the partial file on every way out unless it was renamed.
class PartialGuard {
 public:
  explicit PartialGuard(std::string path) : path_(std::move(path)) {}
  ~PartialGuard() {
    if (kept_) return;
    std::error_code ec;
    fs::remove(fsPath(path_), ec);
  }
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Receives the body. The client hands each chunk to onBody and then reports
// the declared length to onProgress, so a chunk is held until that report:
// a declared length over the limit is then refused before anything is
// written, and the partial file is created only once a body arrives.
class BodySink {
 public:
  BodySink(const DownloadRequest& req, std::string partialPath)
      : req_(req), partialPath_(std::move(partialPath)) {}

  bool onBody(std::string_view chunk) {
    if (stopped()) return false;
    bodyStarted_ = true;
    pending_.assign(chunk);
    return true;
  }

  void onProgress(int64_t received, int64_t total) {
    if (stopped()) return;
    if (total >= 0 && static_cast<uint64_t>(total) > req_.maxBytes) {
      declaredTooLarge_ = true;
      return;
    }
    if (Error err = openPartial(); !err.ok()) {
      failure_ = err;
      return;
    }
    if (Error err = file_->write(pending_); !err.ok()) {
      failure_ = err;
      return;
    }
    hash_.update(pending_);
    copied_ += pending_.size();
    pending_.clear();
    report(received, total);
  }

  Error openPartial() {
    if (file_) return Error();
    ASSIGN_OR_RETURN(OutputFile f, OutputFile::create(partialPath_, fs::perms::owner_read | fs::perms::owner_write));
    file_.emplace(std::move(f));
    return Error();
  }

  Error close() { return file_ ? file_->close() : Error(); }
  std::string digest() { return hexEncode(hash_.finish()); }

  uint64_t copied() const { return copied_; }
  bool bodyStarted() const { return bodyStarted_; }
  bool declaredTooLarge() const { return declaredTooLarge_; }
  const Error& failure() const { return failure_; }

 private:
  bool stopped() const { return declaredTooLarge_ || !failure_.ok(); }

  void report(int64_t received, int64_t total) {
    if (!req_.onProgress) return;
    const int64_t mark = total > 0 ? received * 100 / total : received / kUnknownLengthStep;
    if (mark == lastMark_) return;
    lastMark_ = mark;
    req_.onProgress(received, total);
  }

  const DownloadRequest& req_;
  const std::string partialPath_;
  std::optional<OutputFile> file_;
  Sha256 hash_;
  std::string pending_;
  uint64_t copied_ = 0;
  bool bodyStarted_ = false;
  bool declaredTooLarge_ = false;
  Error failure_;
  int64_t lastMark_ = -1;
};

}  // namespace

std::string downloadUserAgent(std::string_view version) {
  return "KorvoCommander/" + std::string(version);
}

Result<std::string> fileHash(const std::string& path) {
  Sha256 hash;
  RETURN_IF_ERROR(readChunks(path, [&hash](std::string_view chunk) { hash.update(chunk); }));
  return hexEncode(hash.finish());
}

Error download(const Context& ctx, const DownloadRequest& req) {
  if (Result<std::string> have = fileHash(req.path); have.ok() && *have == req.sha256) return Error();

  const std::string dir = utf8Path(fsPath(req.path).parent_path());
  if (!dir.empty()) RETURN_IF_ERROR(makeDirs(dir));

  const std::string partialPath = req.path + ".partial";
  PartialGuard guard(partialPath);
  BodySink sink(req, partialPath);

  HttpClientRequest hreq;
  hreq.method = "GET";
  hreq.url = req.url;
  hreq.headers.set("User-Agent", req.userAgent);
  hreq.timeout = kDownloadTimeout;
  hreq.followRedirects = true;
  // One byte more than allowed is read, so an undeclared oversize shows.
  hreq.maxBodyBytes = static_cast<size_t>(req.maxBytes) + 1;
  hreq.onBody = [&sink](std::string_view chunk) { return sink.onBody(chunk); };
  hreq.onProgress = [&sink](int64_t received, int64_t total) { sink.onProgress(received, total); };

  Result<HttpClientResponse> res = httpRequest(ctx, hreq);
  if (sink.declaredTooLarge()) return Error::make("download exceeds expected size limit");
  if (!sink.failure().ok()) return sink.failure();
  if (!res.ok()) {
    // Once the body flows, a failure (a cancellation included) belongs to
    // the copy and is returned as it is.
    if (sink.bodyStarted()) return res.error();
    return wrap("下载失败：%w", res.error());
  }
  if (res->status != 200) return errorf("下载失败，HTTP %d：%s", res->status, redactedUrl(req.url));
  if (res->contentLength >= 0 && static_cast<uint64_t>(res->contentLength) > req.maxBytes) {
    return Error::make("download exceeds expected size limit");
  }
  RETURN_IF_ERROR(sink.openPartial());  // an empty body still makes a file
  RETURN_IF_ERROR(sink.close());
  if (sink.copied() > req.maxBytes) return Error::make("download exceeds size limit");
  if (sink.digest() != req.sha256) return Error::make("SHA-256 校验失败，已拒绝运行下载文件");
  RETURN_IF_ERROR(durableReplace(partialPath, req.path));
  guard.keep();
  return Error();
}

}  // namespace korvo
