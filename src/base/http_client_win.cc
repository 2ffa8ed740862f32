// httpRequest over WinHTTP (Windows): the system's proxy settings and
// certificate store. The exchange runs with synchronous calls on a thread of
// its own, so the caller can return the moment its context ends or the
// request's time limit passes. Leaving, the caller closes the request handle
// of the hop in progress, the documented way to abort a synchronous WinHTTP
// call (the server sees the connection end); the exchange then only checks
// that it was left before each further call, so a handle closed between that
// check and the call is the one case it can still pass to WinHTTP (which
// fails on it). wine ignores the close while a call blocks: there a
// left-behind exchange ends at its own time-outs. It never calls the
// caller's functions after the caller left.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <thread>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/detached_thread.h"
#include "base/http.h"
#include "base/http_client_internal.h"
#include "base/mutex.h"
#include "base/strformat.h"

namespace korvo {

using http_client_internal::operationName;
using http_client_internal::trimField;

namespace {

constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kMaxRedirects = 10;

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

std::wstring toUtf16(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromUtf16(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string winHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timeout awaiting response";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "certificate verification failed";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed HTTP response";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol scheme";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    default: return strformat("WinHTTP error %d", static_cast<int>(code));
  }
}

// What the caller and the exchange's thread share. The caller's functions
// (onBody, onProgress) run on the exchange's thread only while the caller
// waits; abandoning waits for one that is running.
struct Exchange {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  bool callbackRunning GUARDED_BY(mu) = false;
  Result<HttpClientResponse> result GUARDED_BY(mu) = Error::make("no result");

  // Runs fn unless the caller left; false when it did.
  template <class Fn>
  bool callBack(Fn&& fn) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (abandoned) return false;
      callbackRunning = true;
    }
    fn();
    MutexLock lock(&mu);
    callbackRunning = false;
    cv.notifyAll();
    return true;
  }
  bool left() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return abandoned;
  }

  // The request handle of the hop in progress, which a caller that leaves
  // closes; closedByCaller then tells the exchange not to close it again.
  HINTERNET request GUARDED_BY(mu) = nullptr;
  bool closedByCaller GUARDED_BY(mu) = false;
};

// Owns one hop's request handle jointly with the caller's way out (see
// Exchange::request). Move-only.
class TrackedRequest {
 public:
  TrackedRequest() = default;
  TrackedRequest(Exchange* ex, HINTERNET h) : ex_(ex), h_(h) {}
  TrackedRequest(TrackedRequest&& o) noexcept : ex_(o.ex_), h_(std::exchange(o.h_, nullptr)) {}
  TrackedRequest& operator=(TrackedRequest&& o) noexcept {
    if (this != &o) {
      reset();
      ex_ = o.ex_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~TrackedRequest() { reset(); }
  // Makes the handle closable by the caller; false when the caller left.
  bool track() {
    MutexLock lock(&ex_->mu);
    if (ex_->abandoned) return false;
    ex_->request = h_;
    return true;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void reset() {
    if (h_ == nullptr) return;
    bool ours = true;
    {
      MutexLock lock(&ex_->mu);
      if (ex_->request == h_) {
        ours = !ex_->closedByCaller;
        ex_->request = nullptr;
        ex_->closedByCaller = false;
      }
    }
    if (ours) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  Exchange* ex_ = nullptr;
  HINTERNET h_ = nullptr;
};

// Fields of the last response (after redirects), from the raw CRLF block.
HttpHeaders parseHeaders(std::string_view raw) {
  HttpHeaders headers;
  bool first = true;
  while (!raw.empty()) {
    const size_t end = std::min(raw.find("\r\n"), raw.size());
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(std::min(end + 2, raw.size()));
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(trimField(line.substr(0, colon)), trimField(line.substr(colon + 1)));
  }
  return headers;
}

bool queryNumber(HINTERNET request, DWORD info, uint64_t* out) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  uint64_t v = 0;
  const wchar_t* p = text;
  if (*p == L'\0') return false;
  for (; *p != L'\0'; ++p) {
    if (*p < L'0' || *p > L'9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - L'0');
  }
  *out = v;
  return true;
}

HINTERNET openSession(bool loopback) {
  const wchar_t* agent = L"KorvoShare";
  if (loopback) return ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  // The automatic type follows the system's proxy settings, script included
  // (Windows 8.1 and later); the older default type is the fallback.
  HINTERNET h = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
  if (h == nullptr) h = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  return h;
}

// An open request whose response head has arrived.
struct Opened {
  Internet session;
  Internet connection;
  TrackedRequest request;  // after its connection: closed before it
  HttpClientResponse head;
};

// One request to `url` with WinHTTP's own redirect handling off.
Result<Opened> openRequest(Exchange& ex, const HttpClientRequest& req, const std::string& url,
                           const std::string& methodText, std::string_view body) {
  const std::wstring wideUrl = toUtf16(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
    return Error::make(winHttpText(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error::make("unsupported protocol scheme");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  // Fragments are never sent.
  if (const size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);

  Opened o;
  o.session.reset(openSession(http_client_internal::isLoopbackUrl(url)));
  if (!o.session) return Error::make(winHttpText(::GetLastError()));
  // Each step is bounded by the whole exchange's limit (0: none), so a
  // left-behind exchange ends by itself.
  const int stepMs = req.timeout.count() > 0 ? static_cast<int>(std::min<int64_t>(req.timeout.count(), INT32_MAX)) : 0;
  ::WinHttpSetTimeouts(o.session.get(), stepMs, stepMs, stepMs, stepMs);
  o.connection.reset(::WinHttpConnect(o.session.get(), host.c_str(), parts.nPort, 0));
  if (!o.connection) return Error::make(winHttpText(::GetLastError()));

  const std::wstring method = toUtf16(methodText);
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  o.request = TrackedRequest(&ex, ::WinHttpOpenRequest(o.connection.get(), method.c_str(), path.c_str(), nullptr,
                                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!o.request) return Error::make(winHttpText(::GetLastError()));
  if (!o.request.track()) return Error::make("abandoned");
  HINTERNET h = o.request.get();
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return Error::make(winHttpText(::GetLastError()));
  }

  std::wstring headerBlock;
  for (const auto& [name, value] : req.headers.fields()) headerBlock += toUtf16(std::string(name) + ": " + std::string(value)) + L"\r\n";
  if (!headerBlock.empty() &&
      !::WinHttpAddRequestHeaders(h, headerBlock.c_str(), static_cast<DWORD>(headerBlock.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Error::make(winHttpText(::GetLastError()));
  }
  if (body.size() > MAXDWORD) return Error::make("request body too large");
  const DWORD bodySize = static_cast<DWORD>(body.size());
  if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodySize == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), bodySize,
                            bodySize, 0) ||
      !::WinHttpReceiveResponse(h, nullptr)) {
    return Error::make(winHttpText(::GetLastError()));
  }

  uint64_t status = 0;
  if (!queryNumber(h, WINHTTP_QUERY_STATUS_CODE, &status)) return Error::make("malformed HTTP response");
  o.head.status = static_cast<int>(status);
  uint64_t length = 0;
  o.head.contentLength = queryNumber(h, WINHTTP_QUERY_CONTENT_LENGTH, &length) ? static_cast<int64_t>(length) : -1;
  DWORD rawSize = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawSize,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && rawSize > 0) {
    std::wstring raw(rawSize / sizeof(wchar_t), L'\0');
    if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawSize,
                              WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(rawSize / sizeof(wchar_t));
      o.head.headers = parseHeaders(fromUtf16(raw));
    }
  }
  return o;
}

// Where a redirect leads: Location resolved against the URL it answered,
// http or https only.
Result<std::string> redirectTarget(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return Error::make("invalid redirect location");
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return Error::make("invalid redirect location");
  if (dest.scheme_id() != boost::urls::scheme::http && dest.scheme_id() != boost::urls::scheme::https) {
    return errorf("redirect to unsupported protocol scheme \"%s\"", std::string(dest.scheme()));
  }
  return std::string(dest.buffer());
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The whole exchange, on its own thread. Texts of its errors are the cause
// part only; the caller adds the operation and URL. Redirects are followed
// here (at most 10, http and https only): a 303, and a 301 or 302 answering
// a POST, turn the request into a GET without a body.
Result<HttpClientResponse> perform(Exchange& ex, const HttpClientRequest& req) {
  std::string url = req.url;
  std::string method = req.method;
  std::string_view body = req.body;
  Opened o;
  for (int hops = 0;; ++hops) {
    if (ex.left()) return Error::make("abandoned");
    o.request = TrackedRequest();  // the previous hop's handles, children first
    o.connection.reset();
    o.session.reset();
    ASSIGN_OR_RETURN(o, openRequest(ex, req, url, method, body));
    if (!req.followRedirects || !isRedirect(o.head.status) || !o.head.headers.has("Location")) break;
    if (hops == static_cast<int>(kMaxRedirects)) return errorf("stopped after %d redirects", kMaxRedirects);
    ASSIGN_OR_RETURN(url, redirectTarget(url, o.head.headers.get("Location")));
    if (o.head.status == 303 || ((o.head.status == 301 || o.head.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body = {};
    }
  }
  HttpClientResponse res = std::move(o.head);
  HINTERNET h = o.request.get();

  if (req.method == "HEAD") return res;
  std::string buffer(kReadChunk, '\0');
  uint64_t received = 0;
  for (;;) {
    if (ex.left()) return Error::make("abandoned");
    DWORD got = 0;
    if (!::WinHttpReadData(h, buffer.data(), kReadChunk, &got)) return Error::make(winHttpText(::GetLastError()));
    if (got == 0) break;
    const uint64_t room = req.maxBodyBytes - std::min<uint64_t>(received, req.maxBodyBytes);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(got, room));
    if (take > 0) {
      const std::string_view chunk(buffer.data(), take);
      if (req.onBody) {
        bool more = true;
        if (!ex.callBack([&] { more = req.onBody(chunk); })) return Error::make("abandoned");
        if (!more) return Error::make("body consumer stopped the transfer");
      } else {
        res.body.append(chunk);
      }
      received += take;
      if (req.onProgress && !ex.callBack([&] { req.onProgress(static_cast<int64_t>(received), res.contentLength); })) {
        return Error::make("abandoned");
      }
    }
    if (take < got) {
      res.bodyTruncated = true;
      break;
    }
  }
  return res;
}

}  // namespace

Result<HttpClientResponse> httpRequest(const Context& ctx, const HttpClientRequest& req) {
  const std::string op = operationName(req.method);
  const std::string shownUrl = redactedUrl(req.url);
  RETURN_IF_ERROR(http_client_internal::validateRequest(req, op, shownUrl));
  if (Error e = ctx.err(); !e.ok()) return errorf("%s \"%s\": %w", op, shownUrl, e);
  if (!req.caFile.empty()) {
    return errorf("%s \"%s\": a private certificate authority file is not supported on Windows", op, shownUrl);
  }

  // The exchange keeps the request (and the caller's functions, which it
  // calls only while the caller waits) alive by this shared copy.
  auto ex = std::make_shared<Exchange>();
  auto request = std::make_shared<HttpClientRequest>(req);
  startDetached([ex, request] {
    Result<HttpClientResponse> result = perform(*ex, *request);
    MutexLock lock(&ex->mu);
    ex->result = std::move(result);
    ex->done = true;
    ex->cv.notifyAll();
  });

  const Context waitCtx = req.timeout.count() > 0 ? ctx.withTimeout(req.timeout) : ctx;
  MutexLock lock(&ex->mu);
  const Error ended = waitCtx.wait(&ex->mu, &ex->cv, [&] { return ex->done; });
  if (ended.ok()) {
    if (!ex->result.ok()) return errorf("%s \"%s\": %w", op, shownUrl, ex->result.error());
    return std::move(ex->result).value();
  }
  ex->abandoned = true;
  if (ex->request != nullptr && !ex->closedByCaller) {
    ::WinHttpCloseHandle(ex->request);
    ex->closedByCaller = true;
  }
  while (ex->callbackRunning) ex->cv.wait(&ex->mu);
  if (!ctx.err().ok()) return errorf("%s \"%s\": %w", op, shownUrl, ctx.err());
  return errorf("%s \"%s\": timeout awaiting response (%s limit)", op, shownUrl,
                strformat("%d ms", static_cast<int>(req.timeout.count())));
}

}  // namespace korvo
