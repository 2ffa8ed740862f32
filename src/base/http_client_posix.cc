// httpRequest over libcurl (Linux): one easy handle per call, driven by a private
// multi handle so that a cancelled Context wakes the transfer at once instead
// of at curl's next once-a-second progress tick. Any thread may call it.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "base/dynamic_library.h"
#include "base/http.h"
#include "base/http_client_internal.h"

namespace korvo {

using http_client_internal::operationName;
using http_client_internal::trimField;

namespace {

#define KORVO_CURL_FUNCTIONS(X)                                                                     \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo) \
  X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_multi_init)                \
  X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform)    \
  X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_multi_strerror)

// libcurl's functions. The library is loaded on the first request: most
// runs of the host make none, and libcurl with its TLS, LDAP, SSH and
// Kerberos libraries would otherwise stay resident for nothing.
struct Curl {
  KORVO_CURL_FUNCTIONS(KORVO_FUNCTION_POINTER)
};

// The table, filled by loadCurl.
Curl& curlTable() {
  static Curl api;
  return api;
}
const Curl& curl() { return curlTable(); }

// Loads and initialises libcurl once (curl_global_init is not thread-safe;
// a function-local static is); why that failed, or nothing.
const Error& loadCurl() {
  static const Error err = [] {
    Curl& api = curlTable();
    const DynamicLibrary::Symbol symbols[] = {KORVO_CURL_FUNCTIONS(KORVO_FUNCTION_SYMBOL)};
    Error e = DynamicLibrary::bind("libcurl.so.4", symbols, std::size(symbols));
    if (e.ok() && api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = Error::make("curl_global_init failed");
    return e;
  }();
  return err;
}

struct EasyFree {
  void operator()(CURL* h) const { curl().curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Owns a multi handle with one easy handle attached; detaches before freeing.
class MultiHandle {
 public:
  explicit MultiHandle(CURL* easy) : multi_(curl().curl_multi_init()), easy_(easy) {
    if (multi_ != nullptr && curl().curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      curl().curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }
  ~MultiHandle() {
    if (multi_ == nullptr) return;
    curl().curl_multi_remove_handle(multi_, easy_);
    curl().curl_multi_cleanup(multi_);
  }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Loopback is never sent through a proxy, whatever the environment says: the
// host's own endpoints live there.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

struct Transfer {
  const Context* ctx = nullptr;
  const HttpClientRequest* req = nullptr;
  HttpClientResponse* res = nullptr;
  CURL* easy = nullptr;
  uint64_t received = 0;
  bool truncated = false;
  bool sinkStopped = false;
  bool canceled = false;

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t->ctx->done()) {  // a fast body can arrive in one long burst
      t->canceled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const uint64_t room = t->req->maxBodyBytes - std::min<uint64_t>(t->received, t->req->maxBodyBytes);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, room));
    if (take > 0) {
      if (t->req->onBody) {
        if (!t->req->onBody(std::string_view(data, take))) {
          t->sinkStopped = true;
          return CURL_WRITEFUNC_ERROR;
        }
      } else {
        t->res->body.append(data, take);
      }
      t->received += take;
      if (t->req->onProgress) {
        curl_off_t total = -1;
        if (curl().curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
        t->req->onProgress(static_cast<int64_t>(t->received), total < 0 ? -1 : static_cast<int64_t>(total));
      }
    }
    if (take < len) {
      t->truncated = true;
      return CURL_WRITEFUNC_ERROR;  // enough: stop the transfer
    }
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or a 100 Continue): only the
      // last one's fields are reported.
      t->res->headers = HttpHeaders();
      return len;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return len;  // obsolete folding
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->res->headers.add(trimField(line.substr(0, colon)), trimField(line.substr(colon + 1)));
    return len;
  }

  static int onXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->ctx->done()) {
      t->canceled = true;
      return 1;
    }
    return 0;
  }
};

template <class T>
bool setOpt(CURL* easy, CURLoption option, T value) {
  return curl().curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

Result<HttpClientResponse> httpRequest(const Context& ctx, const HttpClientRequest& req) {
  const std::string op = operationName(req.method);
  const std::string shownUrl = redactedUrl(req.url);
  auto fail = [&](std::string_view why) { return errorf("%s \"%s\": %s", op, shownUrl, why); };

  // Checked here because curl sends fields as given.
  RETURN_IF_ERROR(http_client_internal::validateRequest(req, op, shownUrl));
  if (Error e = ctx.err(); !e.ok()) return errorf("%s \"%s\": %w", op, shownUrl, e);
  if (const Error& e = loadCurl(); !e.ok()) return fail(e.message());

  EasyHandle easy(curl().curl_easy_init());
  if (!easy) return fail("curl_easy_init failed");
  CURL* h = easy.get();

  HttpClientResponse res;
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.res = &res;
  t.easy = h;

  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl().curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is curl's way to send a field with an empty value.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    ok = ok && addHeader(line);
  }
  const bool hasBody = req.method == "POST" || !req.body.empty();
  // Left alone, curl adds a form Content-Type to a body without one and
  // "Expect: 100-continue" to larger bodies; empty values stop both, so a
  // server never reads a type the caller did not ask for nor stalls waiting
  // to send a 100 Continue.
  if (hasBody && !req.headers.has("Content-Type")) ok = ok && addHeader("Content-Type:");
  if (!req.headers.has("Expect")) ok = ok && addHeader("Expect:");
  if (!ok) return fail("out of memory");

  char errorText[CURL_ERROR_SIZE] = {};
  const std::string noProxy = noProxyList();
  ok = setOpt(h, CURLOPT_URL, req.url.c_str()) && setOpt(h, CURLOPT_NOSIGNAL, 1L) &&
       setOpt(h, CURLOPT_ERRORBUFFER, errorText) && setOpt(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
       setOpt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
       setOpt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L) && setOpt(h, CURLOPT_MAXREDIRS, 10L) &&
       setOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(req.timeout.count(), 0))) &&
       setOpt(h, CURLOPT_NOPROXY, noProxy.c_str()) && setOpt(h, CURLOPT_HTTPHEADER, headers.get()) &&
       setOpt(h, CURLOPT_WRITEFUNCTION, &Transfer::onData) && setOpt(h, CURLOPT_WRITEDATA, &t) &&
       setOpt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) && setOpt(h, CURLOPT_HEADERDATA, &t) &&
       setOpt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onXfer) && setOpt(h, CURLOPT_XFERINFODATA, &t) &&
       setOpt(h, CURLOPT_NOPROGRESS, 0L);
  if (!req.caFile.empty()) {
    ok = ok && setOpt(h, CURLOPT_CAINFO, req.caFile.c_str()) && setOpt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (req.method == "GET" && req.body.empty()) {
    ok = ok && setOpt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    ok = ok && setOpt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") ok = ok && setOpt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (hasBody) {
      ok = ok && setOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) &&
           setOpt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  if (!ok) return fail("curl_easy_setopt failed");

  MultiHandle multi(h);
  if (multi.get() == nullptr) return fail("curl_multi_init failed");
  CURLcode result = CURLE_OK;
  {
    // Declared after `multi`, so it is gone (and no wake-up can be running)
    // before the multi handle is freed.
    CURLM* m = multi.get();
    OnCancel wake(ctx, [m] { curl().curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl().curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return fail(curl().curl_multi_strerror(mc));
      if (running == 0) break;
      if (ctx.done()) {
        t.canceled = true;
        break;
      }
      mc = curl().curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return fail(curl().curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl().curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }

  if (t.canceled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
    return errorf("%s \"%s\": %w", op, shownUrl, ctx.err());
  }
  if (t.sinkStopped) return fail("body consumer stopped the transfer");
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    return fail(errorText[0] != '\0' ? errorText : curl().curl_easy_strerror(result));
  }

  long status = 0;
  curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  if (curl().curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  res.status = static_cast<int>(status);
  res.contentLength = length < 0 ? -1 : static_cast<int64_t>(length);
  res.bodyTruncated = t.truncated;
  return res;
}

}  // namespace korvo
