// HTTP server and client wrappers. The server runs Boost.Beast on its own I/O
// thread and hands each complete request to a worker pool, so handlers may
// block (a tool call can wait 55 s); answers that never block may be given
// on the I/O thread itself, which saves waking a worker. The client is
// libcurl. HttpServer's methods and httpRequest may be called from any thread
// (see shutdown()).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io_loop.h"

namespace korvo {

// Header fields in arrival order; names compared without regard to case.
// They are kept in one block (each field's name and value after their
// lengths), so that a request's or a reply's fields cost one allocation.
class HttpHeaders {
 public:
  using Field = std::pair<std::string_view, std::string_view>;  // name, value
  class Iterator;
  class Fields;

  // The first value of the field, or empty.
  std::string get(std::string_view name) const;
  // The first value of the field, or nothing: a look-up that copies nothing
  // (a credential is read where it lies). Valid until the fields change.
  std::optional<std::string_view> find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Number of fields with this name.
  size_t count(std::string_view name) const;
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The fields in order, viewed in place; valid until the fields change.
  Fields fields() const;
  // The same fields, in the same order, written the same way.
  bool operator==(const HttpHeaders& other) const = default;

 private:
  // Where the first field of that name starts; the block's size if none.
  size_t offsetOf(std::string_view name) const;
  // Removes the fields of that name from the one starting at `start` on.
  void removeFrom(size_t start, std::string_view name);

  std::string block_;
};

class HttpHeaders::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Field;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Field;

  Iterator() = default;
  Field operator*() const;
  Iterator& operator++();
  Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Iterator& other) const = default;

 private:
  friend class HttpHeaders;
  explicit Iterator(const char* at) : at_(at) {}
  const char* at_ = nullptr;
};

class HttpHeaders::Fields {
 public:
  Iterator begin() const { return Iterator(block_->data()); }
  Iterator end() const { return Iterator(block_->data() + block_->size()); }
  bool empty() const { return block_->empty(); }
  size_t size() const;

 private:
  friend class HttpHeaders;
  explicit Fields(const std::string* block) : block_(block) {}
  const std::string* block_;
};

inline HttpHeaders::Fields HttpHeaders::fields() const { return Fields(&block_); }

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  // A body can carry a secret (a token request's code or refresh token), so
  // it is wiped, not just freed.
  ~HttpRequest();

  std::string method;     // as received, e.g. "GET"
  std::string target;     // request-target as received
  std::string path;       // target up to '?', still escaped
  std::string rawQuery;   // after the first '?', without it
  bool hasQuery = false;  // a '?' was present (even with nothing after it)
  std::string host;       // the Host field as received, port included
  HttpHeaders headers;
  std::string body;
  // The body was longer than the server's body limit; `body` then holds only
  // its first part and the connection is closed after the reply.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "127.0.0.1:port"
  // Ends when the request's connection does: the client closed it or went
  // away, a time-out or a shutdown cut it. Work done only for this client
  // (an engine call) stops with it. Background outside a server.
  Context context = Context::background();
};

class Burst;
struct HttpResponse;
class HttpDeferredReply;

// Where a deferred reply goes. Set on a response by whoever runs the handler
// (the server, or runHandler); `send` is called once, from any thread, with
// the reply or, when every copy of the deferred reply was dropped unsent,
// with nothing.
using HttpReplyRoute = std::function<void(std::optional<HttpResponse>)>;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  bool closeConnection = false;  // send "Connection: close" and close after

  // Takes the reply out of the handler's hands, for a handler whose answer
  // comes later from elsewhere (an engine reply): the handler returns at once
  // and its worker serves other requests meanwhile. What was set on this
  // response so far goes with the returned handle; nothing set here after
  // the call is sent. At most once per request; throws std::logic_error when
  // called twice or where nothing can take a deferred reply.
  HttpDeferredReply defer();
  bool deferred() const { return deferred_; }

  // The route a deferred reply takes (see HttpReplyRoute).
  void setReplyRoute(std::function<HttpReplyRoute()> makeRoute) { makeRoute_ = std::move(makeRoute); }

  // The burst of the worker running the handler, or null (runHandler): a
  // step put off to it runs on a worker once no request waits, or sooner
  // when the handler after it blocks (see burst.h). A quick handler gets
  // the I/O thread's (see HttpQuickHandler). For the handler's thread
  // only, while it runs.
  Burst* burst() const { return burst_; }
  void setBurst(Burst* burst) { burst_ = burst; }

 private:
  std::function<HttpReplyRoute()> makeRoute_;
  Burst* burst_ = nullptr;
  bool deferred_ = false;
};

// A reply finished after its handler returned. Copies share one reply; the
// first send() delivers it and later ones do nothing. When the last copy
// goes without a send(), the request ends as if its handler had thrown: the
// connection closes without a reply. A server's write time-out still bounds
// the wait; a reply sent after it (or after shutdown) is dropped.
class HttpDeferredReply {
 public:
  HttpDeferredReply() = default;
  // The reply to fill in; not to be touched by two threads at once.
  HttpResponse& response();
  void send();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct HttpResponse;
  struct State;
  std::shared_ptr<State> state_;
};

// Runs on a worker thread, concurrently with other requests (never two of one
// connection at once). The server adds Date and Content-Length; a handler
// that sets nothing answers 200 with an empty body. A handler that throws
// loses its connection without a reply. A handler may also defer its reply
// (HttpResponse::defer) and finish it from another thread.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Runs on the server's I/O thread itself, before a request goes to a worker,
// for answers that never block: every connection waits while it runs, so it
// must not wait on a lock that is held across a disk write or a call, write
// to a pipe, or sleep. Returns false to leave the request to the workers'
// handler as if it had not been called (and must not have touched the
// response then); true once it answered, or deferred its answer (the reply
// route is the one a worker's handler gets). Its burst (HttpResponse::burst)
// is the I/O thread's: put-off steps run once the requests that arrived
// together were offered, and must not wait either (Burst::stepsMayWait is
// false). A handler that throws loses its connection without a reply, as
// on a worker.
using HttpQuickHandler = std::function<bool(const HttpRequest&, HttpResponse&)>;

// Runs handler on this thread as a server would and waits for its reply,
// deferred or not; nothing when a deferred reply was dropped unsent. For
// tests and in-process callers.
std::optional<HttpResponse> runHandler(const HttpHandler& handler, const HttpRequest& req);

// The conventional plain-text replies: text/plain; charset=utf-8, nosniff,
// body text plus a line feed. writeNotFound gives "404 page not found".
void writePlainError(HttpResponse& res, int status, std::string_view text);
void writeNotFound(HttpResponse& res);

// The error text of a body read past the server's limit.
const Error& bodyTooLargeError();  // "http: request body too large"

// Time-outs of each connection; zero means none (and a zero read-header or
// idle time-out falls back to the read time-out). A time-out closes the
// connection without a reply.
struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};  // from a request's first byte to its header's end
  std::chrono::milliseconds readTimeout{10000};   // whole request, body included
  std::chrono::milliseconds writeTimeout{40000};  // from the end of the header to the end of the reply
  std::chrono::milliseconds idleTimeout{60000};   // between requests of a connection
  size_t maxHeaderBytes = 16384;  // request line and fields; more gets 431
  size_t maxBodyBytes = 2 * 1024 * 1024;  // see HttpRequest::bodyTooLarge
  size_t maxWorkers = 256;  // handler threads, created on demand
};

class HttpServer {
 public:
  // Binds host:port (port 0 lets the system choose). Does not serve yet.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, int port,
                                                    const HttpServerOptions& options);
  ~HttpServer();  // closes the listener and every connection, joins threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:<bound port>".
  const std::string& address() const;

  // The server's I/O loop, for reading other descriptors on its thread;
  // it runs from start() to shutdown() and the handle stays safe after.
  IoLoop loop() const;

  // Serves in background threads. `onServeError` is called once, on the I/O
  // thread, if serving ends with an error other than the end caused by
  // shutdown(); it must not block or call shutdown(). `quick`, when given,
  // is offered each request first (see HttpQuickHandler). Calls after the
  // first, or after shutdown(), do nothing.
  void start(HttpHandler handler, std::function<void(const Error&)> onServeError = nullptr,
             HttpQuickHandler quick = nullptr);

  // Stops accepting and closes idle connections, waits for requests in flight
  // until ctx ends, then closes whatever is left. Returns ctx.err() when it
  // had to cut requests short. Idempotent; fine without start(). A handler
  // still running when it returns keeps its worker thread until it ends (its
  // reply is dropped). Called from a handler it can only end by ctx.
  Error shutdown(const Context& ctx);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange; zero: none
  bool followRedirects = false;  // when false a redirect is the answer; at most 10, http(s) only
  size_t maxBodyBytes = 2 * 1024 * 1024;  // more is cut off and flagged
  // When set, body bytes go here instead of into the response (still cut at
  // maxBodyBytes); returning false aborts the transfer with an error.
  std::function<bool(std::string_view chunk)> onBody;
  // Called with (received, total or -1) as the body arrives.
  std::function<void(int64_t, int64_t)> onProgress;
  // PEM file of the authorities trusted for https instead of the system's.
  // Only tests set it (for their own test authority); the product never does.
  std::string caFile;
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool bodyTruncated = false;  // the body was longer than maxBodyBytes
  int64_t contentLength = -1;  // as declared by the server, -1 when absent
};

// One HTTP exchange, cancelled with ctx (the error then wraps ctx.err()).
// Transport failures are errors reading `Get "URL": cause` (a password in the
// URL masked, header values never shown); any HTTP status is a response.
// Loopback addresses never go through a proxy.
Result<HttpClientResponse> httpRequest(const Context& ctx, const HttpClientRequest& req);

// The URL as an error text may show it: a password in it is masked.
std::string redactedUrl(std::string_view url);

}  // namespace korvo
