// httpRequest over WinHTTP (Windows): the system's proxy settings and
// certificate store, synchronous calls on the caller's thread. The whole
// exchange is bounded by req.timeout and ends early when ctx does: closing
// the request handle is WinHTTP's way to abort a call in progress.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cwchar>
#include <memory>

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

// The request handle, which a cancellation closes from another thread. The
// exchange asks for it before each call; once closed it stays closed.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  ~RequestHandle() { close(); }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  HINTERNET get() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return h_;
  }
  void close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  Mutex mu_;
  HINTERNET h_ GUARDED_BY(mu_);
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

}  // namespace

Result<HttpClientResponse> httpRequest(const Context& parent, const HttpClientRequest& req) {
  const std::string op = operationName(req.method);
  const std::string shownUrl = redactedUrl(req.url);
  auto fail = [&](std::string_view why) { return errorf("%s \"%s\": %s", op, shownUrl, why); };
  RETURN_IF_ERROR(http_client_internal::validateRequest(req, op, shownUrl));
  if (Error e = parent.err(); !e.ok()) return errorf("%s \"%s\": %w", op, shownUrl, e);
  if (!req.caFile.empty()) return fail("a private certificate authority file is not supported on Windows");

  const Context ctx = req.timeout.count() > 0 ? parent.withTimeout(req.timeout) : parent.withCancel();
  auto ended = [&] { return errorf("%s \"%s\": %w", op, shownUrl, ctx.err()); };

  const std::wstring wideUrl = toUtf16(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
    return fail(winHttpText(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported protocol scheme");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  // Fragments are never sent.
  if (const size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);

  Internet session(openSession(http_client_internal::isLoopbackUrl(req.url)));
  if (!session) return fail(winHttpText(::GetLastError()));
  // Each step is bounded by what is left of the whole exchange; the
  // cancellation below also ends it at the deadline.
  const int stepMs = req.timeout.count() > 0 ? static_cast<int>(std::min<int64_t>(req.timeout.count(), INT32_MAX)) : 0;
  ::WinHttpSetTimeouts(session.get(), stepMs, stepMs, stepMs, stepMs);
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(winHttpText(::GetLastError()));

  const std::wstring method = toUtf16(req.method);
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  RequestHandle request(::WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (request.get() == nullptr) return fail(winHttpText(::GetLastError()));
  OnCancel abort(ctx, [&request] { request.close(); });

  auto callFailed = [&]() -> Error {
    const DWORD code = ::GetLastError();
    if (ctx.done()) return ended();
    return fail(winHttpText(code));
  };

  DWORD policy = req.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD maxRedirects = kMaxRedirects;
  if (HINTERNET h = request.get(); h == nullptr ||
      !::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return callFailed();
  }
  if (HINTERNET h = request.get(); h != nullptr) {
    ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
  }

  std::wstring headerBlock;
  for (const auto& [name, value] : req.headers.fields()) headerBlock += toUtf16(name + ": " + value) + L"\r\n";
  if (!headerBlock.empty()) {
    HINTERNET h = request.get();
    if (h == nullptr || !::WinHttpAddRequestHeaders(h, headerBlock.c_str(), static_cast<DWORD>(headerBlock.size()),
                                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return callFailed();
    }
  }
  if (req.body.size() > MAXDWORD) return fail("request body too large");
  const DWORD bodySize = static_cast<DWORD>(req.body.size());
  if (HINTERNET h = request.get();
      h == nullptr ||
      !::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodySize == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()), bodySize,
                            bodySize, 0) ||
      !::WinHttpReceiveResponse(h, nullptr)) {
    return callFailed();
  }

  HttpClientResponse res;
  uint64_t status = 0;
  HINTERNET h = request.get();
  if (h == nullptr) return ended();
  if (!queryNumber(h, WINHTTP_QUERY_STATUS_CODE, &status)) return fail("malformed HTTP response");
  res.status = static_cast<int>(status);
  uint64_t length = 0;
  res.contentLength = queryNumber(h, WINHTTP_QUERY_CONTENT_LENGTH, &length) ? static_cast<int64_t>(length) : -1;
  DWORD rawSize = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawSize,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && rawSize > 0) {
    std::wstring raw(rawSize / sizeof(wchar_t), L'\0');
    if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawSize,
                              WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(rawSize / sizeof(wchar_t));
      res.headers = parseHeaders(fromUtf16(raw));
    }
  }

  if (req.method == "HEAD") return res;
  std::string buffer(kReadChunk, '\0');
  uint64_t received = 0;
  for (;;) {
    if (ctx.done()) return ended();
    h = request.get();
    DWORD got = 0;
    if (h == nullptr || !::WinHttpReadData(h, buffer.data(), kReadChunk, &got)) return callFailed();
    if (got == 0) break;
    const uint64_t room = req.maxBodyBytes - std::min<uint64_t>(received, req.maxBodyBytes);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(got, room));
    if (take > 0) {
      const std::string_view chunk(buffer.data(), take);
      if (req.onBody) {
        if (!req.onBody(chunk)) return fail("body consumer stopped the transfer");
      } else {
        res.body.append(chunk);
      }
      received += take;
      if (req.onProgress) req.onProgress(static_cast<int64_t>(received), res.contentLength);
    }
    if (take < got) {
      res.bodyTruncated = true;
      break;
    }
  }
  return res;
}

}  // namespace korvo
