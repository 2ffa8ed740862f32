// HttpServer over Boost.Beast. The only file that includes Beast and Asio.
//
// Threads: one I/O thread per server owns the listener, every connection and
// its timer; nothing below the "I/O thread only" marks is touched elsewhere.
// Complete requests go to the worker pool (worker_pool.h); a worker posts
// its reply back to the I/O thread, which writes it. Workers hold the pool,
// never a connection, so a handler still stuck after the server is gone
// touches nothing that was freed. The same thread reads the descriptors
// watched through the server's IoLoop (io_loop.h).
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "base/byte_words.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/io_loop.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "base/worker_pool.h"

namespace korvo {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using TimePoint = Clock::time_point;

constexpr size_t kReadChunk = 16 * 1024;

// With a readiness reactor (epoll, kqueue) a reply is sent in place where the
// socket takes it whole, and its end handled there too. Windows' completion
// ports are left to complete every write themselves.
#if defined(BOOST_ASIO_HAS_IOCP)
constexpr bool kSendInPlace = false;
#else
constexpr bool kSendInPlace = true;
#endif

// After a reply on a connection whose request was not read to the end, keep
// reading (and dropping) for a moment before closing: closing with unread
// input sends a reset that can destroy the reply before the client reads it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// "Address already in use" -> "address already in use", the form net errors
// take in the messages other parts of the program were written against. The
// listen errors a user can meet read the same on every platform (Windows
// words them differently, or not at all).
std::string systemText(const ErrorCode& ec) {
  if (ec == boost::asio::error::address_in_use) return "address already in use";
  if (ec == boost::asio::error::access_denied) return "permission denied";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

TimePoint after(TimePoint t, std::chrono::milliseconds d) {
  return d.count() > 0 ? t + d : TimePoint::max();
}

// The characters of an HTTP token (a field name), by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

// Copies a field value to out with each CR, LF and NUL made a space, so
// that no value can end the field or the head early; returns the end.
char* putFieldValue(char* out, std::string_view value) {
  if (value.empty()) return out;
  std::memcpy(out, value.data(), value.size());
  // The usual value has none of the three: eight bytes a step while a word
  // holds none, then byte by byte.
  size_t i = 0;
  for (; value.size() - i >= 8; i += 8) {
    const uint64_t x = loadByteWord(value.data() + i);
    if (anyByteIs(x, '\r') || anyByteIs(x, '\n') || anyByteIs(x, '\0')) break;
  }
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
  return out + value.size();
}

char* put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A status code of three digits.
char* putStatusCode(char* out, int status) {
  out[0] = static_cast<char>('0' + status / 100);
  out[1] = static_cast<char>('0' + status / 10 % 10);
  out[2] = static_cast<char>('0' + status % 10);
  return out + 3;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// True when the comma-separated list holds `token` (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

// The Date field, formatted at most once a second. I/O thread only.
class DateCache {
 public:
  const std::string& now() {
    using namespace std::chrono;
    const auto secs = floor<seconds>(system_clock::now());
    if (secs.time_since_epoch().count() == second_) return text_;
    second_ = secs.time_since_epoch().count();
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss hms(secs - day);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    text_ = buf;
    return text_;
  }

 private:
  int64_t second_ = -1;
  std::string text_;
};

// Parses one request straight into an HttpRequest: fields in arrival order
// (beast's own field container groups equal names together) and at most
// `bodyLimit` body bytes. Past the limit it keeps the first `bodyLimit` bytes
// and stops with body_limit, so a handler still sees the beginning of an
// oversized body.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(size_t bodyLimit) : bodyLimit_(bodyLimit) {}

  HttpRequest& request() { return req_; }
  int version() const { return version_; }
  size_t hostFields() const { return hostFields_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode& ec) override {
    ec = {};
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = http::error::bad_status; }

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     ErrorCode& ec) override {
    ec = {};
    if (headerDone_) return;  // chunked trailers are not header fields
    if (name == http::field::host && hostFields_++ == 0) req_.host.assign(value.data(), value.size());
    req_.headers.add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
  }

  void on_header_impl(ErrorCode& ec) override {
    ec = {};
    headerDone_ = true;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override {
    ec = {};
    // Reserve what was announced, never past the limit: the length is the
    // client's word, not memory we agreed to give.
    if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, bodyLimit_)));
  }

  size_t on_body_impl(beast::string_view body, ErrorCode& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode& ec) override { ec = {}; }

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override { return take(body, ec); }

  void on_finish_impl(ErrorCode& ec) override { ec = {}; }

  size_t take(beast::string_view body, ErrorCode& ec) {
    const size_t n = std::min(bodyLimit_ - req_.body.size(), body.size());
    req_.body.append(body.data(), n);
    // The read buffer keeps no copy of a body (it may hold a secret): the
    // bytes taken are in the connection's own buffer, which is ours to clear.
    secureZero(const_cast<char*>(body.data()), n);
    if (n < body.size()) {
      ec = http::error::body_limit;
    } else {
      ec = {};
    }
    return n;
  }

  const size_t bodyLimit_;
  HttpRequest req_;
  int version_ = 11;
  size_t hostFields_ = 0;
  bool headerDone_ = false;
};

}  // namespace

// ---- IoLoop ----

// Shared by a server, its IoLoop handles and their watches, so that a
// handle that outlives the server finds the loop ended, not a freed
// io_context.
struct IoLoop::State {
  explicit State(net::io_context& context) : ioc(context) {}

  // Valid while `running` is set; posted to only under mu.
  net::io_context& ioc;

  Mutex mu;
  CondVar cv;  // notified when a watch leaves `watches`
  bool running GUARDED_BY(mu) = false;  // from the server's start to the loop's last handler
  std::thread::id thread GUARDED_BY(mu);  // the loop's thread while it runs
  // Watches not yet ended. One leaves only after its end was reported, so
  // that a stop() that finds it gone has no callback left to wait for.
  std::unordered_set<std::shared_ptr<IoReadWatch::State>> watches GUARDED_BY(mu);
  // The server's worker pool, whose deferred replies a watch's chunk may
  // finish. Set before the loop's thread starts; alive while it runs.
  WorkerPool* replies = nullptr;

  void begin() EXCLUDES(mu);
  void enterThread() EXCLUDES(mu);
  // The loop's last handler, on its thread: ends every watch left.
  void end() EXCLUDES(mu);
};

struct IoReadWatch::State {
  State(std::shared_ptr<IoLoop::State> l, int d, IoLoop::OnData data, IoLoop::OnEnd end)
      : loop(std::move(l)), fd(d), onData(std::move(data)), onEnd(std::move(end)) {}

  const std::shared_ptr<IoLoop::State> loop;
  const int fd;

  // The loop's thread only (and the thread that ends the loop, after it).
  IoLoop::OnData onData;
  IoLoop::OnEnd onEnd;
  bool reading = false;   // a read is under way; its handler is still to come
  bool ended = false;     // nothing more is read
  bool finished = false;  // no callback runs any more; left the loop's set
  std::optional<Error> endToReport;
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  std::optional<net::posix::stream_descriptor> stream;
  std::unique_ptr<char[]> buf;
#endif
};

namespace {

using WatchPtr = std::shared_ptr<IoReadWatch::State>;

constexpr size_t kWatchChunk = 64 * 1024;

// On the loop's thread: reports the end, if there is one to report, and only
// then lets the watch leave the loop's set, which a waiting stop() watches.
void finishWatch(const WatchPtr& w) {
  if (w->finished) return;
  w->finished = true;
  if (w->endToReport && w->onEnd) {
    try {
      w->onEnd(*w->endToReport);
    } catch (...) {
      // Nothing is left to tell.
    }
  }
  IoLoop::State& loop = *w->loop;
  {
    MutexLock lock(&loop.mu);
    loop.watches.erase(w);
  }
  loop.cv.notifyAll();
}

// On the loop's thread: takes the descriptor off the loop (released, not
// closed), so that nothing more is read, and finishes the watch, reporting
// `why` when given. With `drain`, a read already under way is handed over
// first, by its handler, which then finishes the watch: the reactor may
// have taken those bytes from the descriptor already. Nothing when the
// watch has ended.
void endWatch(const WatchPtr& w, std::optional<Error> why, bool drain) {
  if (w->ended) return;
  w->ended = true;
  w->endToReport = std::move(why);
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  if (w->stream) {
    // Cancels a read still waiting; its handler comes all the same.
    w->stream->release();
    w->stream.reset();
  }
#endif
  if (drain && w->reading) return;
  finishWatch(w);
}

// On the loop's thread, for stop(): the watch is finished at once, and no
// end is reported, not even one an interrupt() left to come after its read.
void stopWatch(const WatchPtr& w, bool drain) {
  endWatch(w, std::nullopt, drain);
  w->endToReport.reset();
  if (!drain) finishWatch(w);
}

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
bool onRead(const WatchPtr& w, const ErrorCode& ec, size_t n);

// A read that tries the descriptor at once and waits for readiness only when
// it has nothing: a wait alone, queued after the edge that an edge-triggered
// reactor reports, would never see that edge. Nor may a read that came back
// short be taken to have emptied the descriptor: an end that came with the
// last bytes raised no edge of its own, and only the next read reports it.
void readSome(const WatchPtr& w) {
  w->reading = true;
  w->stream->async_read_some(net::buffer(w->buf.get(), kWatchChunk), [w](const ErrorCode& ec, size_t n) {
    bool again = false;
    {
      // The replies a chunk finishes go to their connections once it has
      // been handled, all at once, rather than in one more handler; and
      // before the next read, which most often finds nothing while their
      // clients wait.
      WorkerPool::Gathering gathering(w->loop->replies);
      again = onRead(w, ec, n);
      gathering.deliver();
    }
    if (again && !w->ended) readSome(w);
  });
}

// True when the watch reads on.
bool onRead(const WatchPtr& w, const ErrorCode& ec, size_t n) {
  w->reading = false;
  if (w->finished) return false;
  if (n > 0) {
    bool more = false;
    try {
      more = w->onData(std::string_view(w->buf.get(), n));
    } catch (const std::exception& e) {
      endWatch(w, errorf("read: %s", e.what()), false);
      finishWatch(w);
      return false;
    }
    if (!more) endWatch(w, std::nullopt, false);
  }
  if (w->ended) {
    // Stopped, or the last read of a drained end.
    finishWatch(w);
    return false;
  }
  if (ec) {
    endWatch(w, ec == net::error::eof ? Error() : errorf("read: %s", systemText(ec)), false);
    return false;
  }
  return true;
}

void startWatch(const WatchPtr& w) {
  if (w->ended) return;  // stopped before it started
  ErrorCode ec;
  w->stream.emplace(w->loop->ioc);
  w->stream->assign(w->fd, ec);
  if (ec) {
    w->stream.reset();
    endWatch(w, errorf("watch: %s", systemText(ec)), false);
    return;
  }
  w->buf.reset(new char[kWatchChunk]);
  readSome(w);
}
#endif

}  // namespace

void IoLoop::State::begin() {
  MutexLock lock(&mu);
  running = true;
}

void IoLoop::State::enterThread() {
  MutexLock lock(&mu);
  thread = std::this_thread::get_id();
}

void IoLoop::State::end() {
  std::vector<WatchPtr> left;
  {
    MutexLock lock(&mu);
    running = false;  // no new watch, and nothing more is posted
    left.assign(watches.begin(), watches.end());
  }
  // Still the loop's thread meanwhile: an end callback that stops another
  // watch acts at once instead of waiting for this thread.
  // Handlers still queued never run: a drained end finishes here too.
  for (const WatchPtr& w : left) {
    endWatch(w, ioLoopStoppedError(), false);
    finishWatch(w);
  }
  MutexLock lock(&mu);
  thread = std::thread::id();
}

const Error& ioLoopStoppedError() {
  static const Error e = Error::make("I/O loop stopped");
  return e;
}

bool IoLoop::inLoopThread() const {
  if (!state_) return false;
  MutexLock lock(&state_->mu);
  return state_->thread == std::this_thread::get_id();
}

Result<IoReadWatch> IoLoop::watchRead(int fd, OnData onData, OnEnd onEnd) const {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  if (!state_) return Error::make("watch: no I/O loop");
  auto w = std::make_shared<IoReadWatch::State>(state_, fd, std::move(onData), std::move(onEnd));
  MutexLock lock(&state_->mu);
  if (!state_->running) return wrap("watch: %w", ioLoopStoppedError());
  state_->watches.insert(w);
  net::post(state_->ioc, [w] { startWatch(w); });
  return IoReadWatch(std::move(w));
#else
  (void)fd;
  (void)onData;
  (void)onEnd;
  return Error::make("watch: descriptors cannot be read on the I/O loop here");
#endif
}

IoReadWatch& IoReadWatch::operator=(IoReadWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void IoReadWatch::stop() {
  if (!state_) return;
  const WatchPtr& w = state_;
  IoLoop::State& loop = *w->loop;
  {
    MutexLock lock(&loop.mu);
    if (!loop.watches.contains(w)) return;  // finished, its end reported
    if (loop.thread != std::this_thread::get_id()) {
      // Should the loop end before this runs, its end takes the watch out
      // instead; the io_context lives on until then.
      net::post(loop.ioc, [w] { stopWatch(w, true); });
      while (loop.watches.contains(w)) loop.cv.wait(&loop.mu);
      return;
    }
  }
  stopWatch(w, false);
}

void IoReadWatch::interrupt() {
  if (!state_) return;
  const WatchPtr& w = state_;
  IoLoop::State& loop = *w->loop;
  MutexLock lock(&loop.mu);
  if (!loop.running || !loop.watches.contains(w)) return;
  net::post(loop.ioc, [w] { endWatch(w, Error(), true); });
}

namespace {

class ServerCore;

// One accepted connection. I/O thread only, apart from the weak references
// that jobs carry.
class Connection final : public ReplyTarget, public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, tcp::socket socket, std::string remoteAddr);

  void start();
  void onReply(HttpResponse res, bool failed) override;
  // Server shutdown: close now when no request is under way.
  void closeIfIdle();
  void close();

 private:
  enum class State { kWaiting, kReading, kHandling, kWriting, kLingering, kClosed };

  void waitForRequest(TimePoint deadline, bool first);
  // Reads whatever comes next on an idle socket: between requests, the next
  // request's first bytes; while one is handled or answered, the client's
  // close (or the next request, which then waits in buffer_).
  void readAhead();
  void onReadAhead(const ErrorCode& ec, size_t n);
  void readHeader(TimePoint start);
  // Parses buffer_, reading more as needed, up to the request's hand-off or
  // its answer.
  void parse();
  void readMore();
  void onRead(const ErrorCode& ec, size_t n);
  // Checks the header just parsed. False when the request needs nothing
  // more from the socket for now: it was answered, handed off, or waits for
  // its 100 Continue to be written.
  bool checkHeader();
  void dispatch(bool bodyTooLarge);
  void fail(const ErrorCode& ec);
  void replyError(int status, std::string_view text);
  void writeReply(HttpResponse& res);
  void onWritten(const ErrorCode& ec);
  void linger();
  void drain();
  void setDeadline(TimePoint t);
  void armTimer(TimePoint t);
  void onTimer(uint64_t generation);

  ServerCore& server_;
  tcp::socket socket_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  const std::string remoteAddr_;
  // The context of this connection's requests, made with the first one and
  // cancelled when the connection closes or its client hangs up.
  std::optional<Context> context_;
  State state_ = State::kWaiting;
  TimePoint requestStart_{};
  TimePoint writeDeadline_{};
  // One timer serves every time-out: deadline_ is the one in force, and the
  // timer is re-armed only when the deadline moves earlier than its expiry,
  // so a busy keep-alive connection costs no timer work per request. A
  // stream's per-operation expiry would not do: the write time-out also runs
  // while the handler works, when no socket operation is pending.
  TimePoint deadline_ = TimePoint::max();
  TimePoint timerExpiry_{};
  bool timerArmed_ = false;
  uint64_t timerGeneration_ = 0;
  int requestVersion_ = 11;
  bool headRequest_ = false;
  bool keepAlive_ = true;
  bool unreadInput_ = false;  // input of this request may still be in flight
  bool readingAhead_ = false;  // a readAhead() is pending: buffer_ is not ours to change
  bool firstRequest_ = true;  // waiting for the connection's first request
  bool headerChecked_ = false;  // checkHeader() has run for the request being read
  std::string replyHead_;
  std::string replyBody_;
};

// Everything a server owns. The public class is a thin handle around it.
class ServerCore {
 public:
  explicit ServerCore(const HttpServerOptions& options) : options_(options) {}
  ~ServerCore();

  Error open(const std::string& host, int port);
  const std::string& address() const { return address_; }
  const std::shared_ptr<IoLoop::State>& loop() const { return loop_; }
  void start(HttpHandler handler, std::function<void(const Error&)> onServeError, HttpQuickHandler quick)
      EXCLUDES(opMu_, mu_);
  Error shutdown(const Context& ctx) EXCLUDES(opMu_, mu_);

  // I/O thread only, for connections.
  const HttpServerOptions& options() const { return options_; }
  bool shuttingDown() const { return shuttingDown_; }
  const std::string& date() { return date_.now(); }
  net::io_context& ioc() { return ioc_; }
  void submit(HttpJob job);
  // Offers the request to the quick handler; true when it answered (the
  // reply already written to its connection, or the connection closed) or
  // deferred its answer.
  bool answerQuickly(HttpJob& job);
  void removeConnection(Connection* c);

 private:
  enum class Phase { kListening, kServing, kStopped };

  // Has round_ flushed once the handlers of the events already taken in
  // have run.
  void flushRoundLater();

  void accept();
  void retryAcceptLater();
  void armHandOff();
  void addConnection(tcp::socket socket);
  void serveFailed(const ErrorCode& ec, const char* step);
  // Closes the listener; returns the open connections.
  std::vector<std::shared_ptr<Connection>> stopAccepting();
  void beginShutdown();
  void forceClose();
  void checkDrained();
  Error waitDrained(const Context& ctx) EXCLUDES(mu_);
  void runIo();

  const HttpServerOptions options_;
  std::string address_;

  // Declared first so that it is destroyed last: sockets and timers below
  // must go before their io_context.
  net::io_context ioc_{1};
  const std::shared_ptr<IoLoop::State> loop_ = std::make_shared<IoLoop::State>(ioc_);
  tcp::acceptor acceptor_{ioc_};
  std::shared_ptr<WorkerPool> pool_;
  HttpQuickHandler quick_;
  std::function<void(const Error&)> onServeError_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread ioThread_;

  // I/O thread only.
  net::steady_timer acceptRetry_{ioc_};
  net::steady_timer handOff_{ioc_};  // see WorkerPool
  bool handOffArmed_ = false;
  std::chrono::milliseconds acceptDelay_{0};
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  bool shuttingDown_ = false;
  bool serveErrorReported_ = false;
  DateCache date_;
  // The quick handlers' burst: steps they put off run once the handlers of
  // the current round of events have (flushRoundLater), never waiting.
  Burst round_{false};
  bool roundFlushPosted_ = false;

  // Lock order: opMu_ (start/shutdown, whole call) before mu_.
  Mutex opMu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  CondVar cv_;
  Phase phase_ GUARDED_BY(opMu_) = Phase::kListening;
  bool drained_ GUARDED_BY(mu_) = false;
};

// ---- Connection ----

Connection::Connection(ServerCore& server, tcp::socket socket, std::string remoteAddr)
    : server_(server),
      socket_(std::move(socket)),
      timer_(server.ioc()),
      remoteAddr_(std::move(remoteAddr)) {}

void Connection::start() {
  const TimePoint now = Clock::now();
  // The first request's header time-out runs from the accept, like a
  // request's; later ones start at their first byte.
  const auto& o = server_.options();
  const auto headerTimeout = o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout;
  requestStart_ = now;
  waitForRequest(std::min(after(now, headerTimeout), after(now, o.readTimeout)), true);
}

void Connection::waitForRequest(TimePoint deadline, bool first) {
  state_ = State::kWaiting;
  firstRequest_ = first;
  setDeadline(deadline);
  // A read begun while the last request was handled serves as this one.
  if (!readingAhead_) readAhead();
}

void Connection::readAhead() {
  readingAhead_ = true;
  socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
    self->onReadAhead(ec, n);
  });
}

void Connection::onReadAhead(const ErrorCode& ec, size_t n) {
  readingAhead_ = false;
  if (state_ == State::kClosed) return;
  buffer_.commit(n);
  if (state_ == State::kWaiting) {
    if (ec) {
      close();
      return;
    }
    readHeader(firstRequest_ ? requestStart_ : Clock::now());
    return;
  }
  if (state_ == State::kLingering) {
    if (ec) {
      close();
    } else {
      buffer_.clear();
      drain();
    }
    return;
  }
  if (!ec) return;  // the next request came early; it is read after this reply
  // The client is gone: whatever works for it can stop. After an orderly
  // close (the client may have shut only its sending side) a reply still
  // goes out, then the connection ends; a reset leaves nobody to answer.
  if (context_) context_->cancel();
  keepAlive_ = false;
  if (ec != net::error::eof) close();
}

void Connection::readHeader(TimePoint start) {
  state_ = State::kReading;
  requestStart_ = start;
  requestVersion_ = 11;
  headRequest_ = false;
  keepAlive_ = true;
  headerChecked_ = false;
  const auto& o = server_.options();
  const auto headerTimeout = o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout;
  setDeadline(std::min(after(start, headerTimeout), after(start, o.readTimeout)));
  parser_.emplace(o.maxBodyBytes);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // RequestParser keeps its own limit
  parse();
}

// The request is parsed straight from the completion that brought its
// bytes, and reads are issued here only when the parser needs more: a
// request that arrived whole goes to a worker without another pass through
// the I/O loop (Beast's composed reads post once for the header and once
// more for the body).
void Connection::parse() {
  for (;;) {
    // A finished parser takes no more: what is left in the buffer belongs
    // to the next request.
    if (headerChecked_ && parser_->is_done()) {
      dispatch(false);
      return;
    }
    ErrorCode ec;
    size_t used = 0;
    if (buffer_.size() > 0) {
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
    } else {
      ec = http::error::need_more;
    }
    if (ec == http::error::body_limit) {
      unreadInput_ = true;
      dispatch(true);
      return;
    }
    if (ec && ec != http::error::need_more) {
      fail(ec);
      return;
    }
    if (!headerChecked_ && parser_->is_header_done()) {
      headerChecked_ = true;
      if (!checkHeader()) return;
      // From here on a put takes the body too, as far as the buffer goes.
      parser_->eager(true);
      continue;
    }
    if (ec || used == 0) {
      readMore();
      return;
    }
  }
}

void Connection::readMore() {
  // The header is read in small steps (its limit is checked as it grows);
  // a body in larger ones, whose bytes leave the buffer as they are parsed.
  const size_t want = headerChecked_ ? 4 * kReadChunk - std::min(buffer_.size(), 3 * kReadChunk) : kReadChunk;
  socket_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
    self->onRead(ec, n);
  });
}

void Connection::onRead(const ErrorCode& ec, size_t n) {
  if (state_ != State::kReading) return;
  buffer_.commit(n);
  if (ec == net::error::eof) {
    ErrorCode end = http::error::end_of_stream;
    if (parser_->got_some()) {
      end = {};
      parser_->put_eof(end);
      if (!end) {
        parse();
        return;
      }
    }
    fail(end);
    return;
  }
  if (ec) {
    fail(ec);
    return;
  }
  parse();
}

bool Connection::checkHeader() {
  const auto& o = server_.options();
  const TimePoint now = Clock::now();
  writeDeadline_ = after(now, o.writeTimeout);
  setDeadline(std::min(after(requestStart_, o.readTimeout), writeDeadline_));

  const HttpRequest& req = parser_->request();
  requestVersion_ = parser_->version();
  headRequest_ = req.method == "HEAD";
  keepAlive_ = parser_->keep_alive();
  if (parser_->hostFields() == 0 && requestVersion_ >= 11) {
    replyError(400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (parser_->hostFields() > 1) {
    replyError(400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (!parser_->chunked() && req.headers.has("Transfer-Encoding")) {
    // Only chunked is understood; anything else would leave the body's end
    // unknown and the next request misread.
    replyError(501, "501 Not Implemented: unsupported transfer encoding");
    return false;
  }
  if (auto length = parser_->content_length(); length && *length > o.maxBodyBytes) {
    unreadInput_ = true;
    dispatch(true);
    return false;
  }
  if (parser_->is_done()) return true;
  const std::string expect = req.headers.get("Expect");
  if (!expect.empty() && requestVersion_ >= 11) {
    if (!equalFold(expect, "100-continue")) {
      replyError(417, "417 Expectation Failed");
      return false;
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](const ErrorCode& wec, size_t) {
                       if (self->state_ != State::kReading) return;
                       if (wec) {
                         self->close();
                         return;
                       }
                       self->parser_->eager(true);
                       self->parse();
                     });
    return false;
  }
  return true;
}

void Connection::fail(const ErrorCode& ec) {
  if (ec.category() == http::make_error_code(http::error::need_more).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    if (ec == http::error::header_limit) {
      replyError(431, "431 Request Header Fields Too Large");
    } else {
      replyError(400, "400 Bad Request");
    }
    return;
  }
  // The peer went away or the socket failed: nobody to answer.
  close();
}

void Connection::dispatch(bool bodyTooLarge) {
  state_ = State::kHandling;
  setDeadline(writeDeadline_);
  HttpJob job;
  HttpRequest& r = job.request;
  r = std::move(parser_->request());
  parser_.reset();
  const size_t q = r.target.find('?');
  if (q == std::string::npos) {
    r.path = r.target;
  } else {
    r.path = r.target.substr(0, q);
    r.rawQuery = r.target.substr(q + 1);
    r.hasQuery = true;
  }
  r.bodyTooLarge = bodyTooLarge;
  r.remoteAddr = remoteAddr_;
  if (!context_) context_.emplace(Context::background().withCancel());
  r.context = *context_;
  job.target = weak_from_this();
  if (server_.answerQuickly(job)) {
    // Answered: the write's end starts the next read. Deferred: the reply
    // comes later, as from a worker.
    if (state_ != State::kHandling) return;
  } else {
    server_.submit(std::move(job));
  }
  // Watch for the client hanging up while its request is handled. Not when
  // the request was not read to its end (its rest would be taken for a
  // close) or the next one is already here.
  if (!unreadInput_ && buffer_.size() == 0) readAhead();
}

void Connection::onReply(HttpResponse res, bool failed) {
  if (state_ != State::kHandling) return;
  if (failed) {
    close();
    return;
  }
  writeReply(res);
}

void Connection::replyError(int status, std::string_view text) {
  // The rest of a rejected request may still be on its way.
  unreadInput_ = true;
  HttpResponse res;
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body.assign(text);
  res.closeConnection = true;
  writeDeadline_ = after(Clock::now(), server_.options().writeTimeout);
  setDeadline(writeDeadline_);
  parser_.reset();
  writeReply(res);
}

// The head is written by hand into one reused string rather than through
// Beast's serializer (a response<string_body> filled field by field): with
// the serializer, alternating rounds at concurrency 64 gave 8 % fewer
// requests per second on bench_http_server_load (42.5k against 46.3k) and
// 8 % fewer /mcp calls (29.7k against 32.5k).
void Connection::writeReply(HttpResponse& res) {
  int status = res.status;
  if (status < 100 || status > 999) status = 500;  // a handler bug; do not put it on the wire
  const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);

  bool close = res.closeConnection || !keepAlive_ || unreadInput_ || server_.shuttingDown();
  const auto& fields = res.headers.fields();
  // The status line, Connection, Date, Content-Length and the blank line
  // take at most this much; each field its name, value and four bytes.
  size_t room = 160;
  for (const auto& [name, value] : fields) room += name.size() + value.size() + 4;
  std::string& h = replyHead_;
  h.resize(room);
  char* p = put(h.data(), "HTTP/1.1 ");
  p = putStatusCode(p, status);
  *p++ = ' ';
  if (std::string_view text = statusText(status); !text.empty()) {
    p = put(p, text);
  } else {
    p = putStatusCode(put(p, "status code "), status);
  }
  p = put(p, "\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : fields) {
    // Fields the server owns, and names that would break the framing.
    if (!validFieldName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalFold(name, "Connection")) {
      if (hasToken(value, "close")) close = true;
      continue;
    }
    if (equalFold(name, "Date")) hasDate = true;
    p = put(p, name);
    p = put(p, ": ");
    p = putFieldValue(p, value);
    p = put(p, "\r\n");
  }
  if (close) {
    p = put(p, "Connection: close\r\n");
  } else if (requestVersion_ == 10) {
    p = put(p, "Connection: keep-alive\r\n");
  }
  if (!hasDate) {
    p = put(p, "Date: ");
    p = put(p, server_.date());
    p = put(p, "\r\n");
  }
  if (bodyAllowed) {
    p = put(p, "Content-Length: ");
    p = std::to_chars(p, p + 20, res.body.size()).ptr;
    p = put(p, "\r\n");
  }
  p = put(p, "\r\n");
  h.resize(static_cast<size_t>(p - h.data()));
  keepAlive_ = !close;
  replyBody_.clear();
  if (bodyAllowed && !headRequest_) replyBody_ = std::move(res.body);

  state_ = State::kWriting;
  std::array<net::const_buffer, 2> buffers{net::buffer(replyHead_), net::buffer(replyBody_)};
  size_t sent = 0;
  if (kSendInPlace) {
    // Most replies fit in the socket's buffer. Sent here, their end costs
    // no extra turn of the loop (a write's completion is always queued, and
    // the reactor is polled once more before it runs). Not with a request
    // already waiting in buffer_: it would be served from inside this call,
    // and the one after it from inside that.
    ErrorCode ec;
    sent = socket_.write_some(buffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      Connection::close();
      return;
    }
    if (sent == replyHead_.size() + replyBody_.size() && buffer_.size() == 0) {
      auto self = shared_from_this();  // the end may close the connection
      onWritten(ErrorCode());
      return;
    }
  }
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  net::async_write(socket_, rest, [self = shared_from_this()](const ErrorCode& ec, size_t) { self->onWritten(ec); });
}

void Connection::onWritten(const ErrorCode& ec) {
  if (state_ != State::kWriting) return;
  replyBody_.clear();
  if (ec) {
    close();
    return;
  }
  // A shutdown that began while this reply was being written found the
  // connection busy; now idle, it has nothing left to wait for.
  if (!keepAlive_ || server_.shuttingDown()) {
    linger();
    return;
  }
  const auto& o = server_.options();
  const TimePoint now = Clock::now();
  if (buffer_.size() > 0) {
    readHeader(now);  // a pipelined request is already here
    return;
  }
  // One large request must not pin its buffer for the connection's life.
  if (!readingAhead_ && buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
  const auto idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
  waitForRequest(after(now, idle), false);
}

void Connection::linger() {
  ErrorCode ignored;
  if (!unreadInput_) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    close();
    return;
  }
  state_ = State::kLingering;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(Clock::now() + kLingerTime);
  if (readingAhead_) return;  // that read goes on draining (onReadAhead)
  buffer_.clear();
  drain();
}

void Connection::drain() {
  socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](const ErrorCode& ec, size_t) {
    if (self->state_ != State::kLingering) return;
    if (ec) {
      self->close();
      return;
    }
    self->drain();
  });
}

void Connection::closeIfIdle() {
  if (state_ == State::kWaiting || state_ == State::kLingering) close();
}

void Connection::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  ErrorCode ignored;
  socket_.close(ignored);
  timer_.cancel();
  parser_.reset();
  // Last: the cancellation runs its callbacks here, and they may post
  // replies, which find the connection closed.
  if (context_) context_->cancel();
  server_.removeConnection(this);
}

void Connection::setDeadline(TimePoint t) {
  deadline_ = t;
  if (t == TimePoint::max()) return;
  if (!timerArmed_ || t < timerExpiry_) armTimer(t);
}

void Connection::armTimer(TimePoint t) {
  timerArmed_ = true;
  timerExpiry_ = t;
  const uint64_t generation = ++timerGeneration_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), generation](const ErrorCode&) { self->onTimer(generation); });
}

void Connection::onTimer(uint64_t generation) {
  if (generation != timerGeneration_ || state_ == State::kClosed) return;
  timerArmed_ = false;
  if (deadline_ == TimePoint::max()) return;
  if (Clock::now() >= deadline_) {
    // A time-out ends the connection without a reply. A handler still
    // running keeps running; its reply finds the connection gone.
    close();
    return;
  }
  armTimer(deadline_);
}

// ---- ServerCore ----

ServerCore::~ServerCore() {
  Error err = shutdown(Context::background().withDeadline(Clock::now()));
  err.discard();
}

Error ServerCore::open(const std::string& host, int port) {
  const std::string wanted =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return errorf("listen tcp %s: invalid port", wanted);
  ErrorCode ec;
  const net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) return errorf("listen tcp %s: invalid IP address", wanted);
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));

  // Sockets are opened inheritable. Children are started only by
  // platform/child_process, which passes a child exactly the handles it is
  // given (the rest are marked close-on-exec in the child, or left out of
  // its handle list), so none of these reaches one.
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return errorf("listen tcp %s: socket: %s", wanted, systemText(ec));
#if !defined(_WIN32)
  // A port left in TIME_WAIT can be bound again, one that is listening
  // cannot. (On Windows this option would let two listeners share a port.)
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return errorf("listen tcp %s: setsockopt: %s", wanted, systemText(ec));
#endif
  acceptor_.bind(endpoint, ec);
  if (ec) return errorf("listen tcp %s: bind: %s", wanted, systemText(ec));
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return errorf("listen tcp %s: listen: %s", wanted, systemText(ec));
  acceptor_.non_blocking(true, ec);
  if (ec) return errorf("listen tcp %s: listen: %s", wanted, systemText(ec));
  const tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (ec) return errorf("listen tcp %s: getsockname: %s", wanted, systemText(ec));
  address_ = endpointText(local);
  return Error();
}

void ServerCore::start(HttpHandler handler, std::function<void(const Error&)> onServeError,
                       HttpQuickHandler quick) {
  MutexLock op(&opMu_);
  if (phase_ != Phase::kListening || ioThread_.joinable()) return;
  phase_ = Phase::kServing;
  quick_ = std::move(quick);
  pool_ = std::make_shared<WorkerPool>(
      std::move(handler), options_.maxWorkers, [this](std::function<void()> fn) { net::post(ioc_, std::move(fn)); },
      [this] { armHandOff(); });
  loop_->replies = pool_.get();
  onServeError_ = std::move(onServeError);
  work_.emplace(ioc_.get_executor());
  loop_->begin();
  net::post(ioc_, [this] { accept(); });
  ioThread_ = namedThread("http-io", [this] { runIo(); });
}

void ServerCore::runIo() {
  loop_->enterThread();
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      // Only allocation failures get here; keep serving the others.
      if (!serveErrorReported_ && onServeError_) {
        serveErrorReported_ = true;
        onServeError_(errorf("http: serve: %s", e.what()));
      }
    }
  }
}

Error ServerCore::shutdown(const Context& ctx) {
  MutexLock op(&opMu_);
  if (phase_ == Phase::kStopped) return Error();
  if (phase_ == Phase::kListening) {
    phase_ = Phase::kStopped;
    ErrorCode ignored;
    acceptor_.close(ignored);
    return Error();
  }
  net::post(ioc_, [this] { beginShutdown(); });
  Error err = waitDrained(ctx);
  // Whatever is left is cut; then the I/O thread ends.
  net::post(ioc_, [this] {
    forceClose();
    loop_->end();
    work_.reset();
    ioc_.stop();
  });
  ioThread_.join();
  pool_->stop();
  phase_ = Phase::kStopped;
  return err;
}

Error ServerCore::waitDrained(const Context& ctx) {
  MutexLock lock(&mu_);
  return ctx.wait(&mu_, &cv_, [this] {
    mu_.assertHeld();
    return drained_;
  });
}

void ServerCore::accept() {
  if (shuttingDown_) return;
  acceptor_.async_accept(ioc_, [this](const ErrorCode& ec, tcp::socket socket) {
    if (shuttingDown_ || ec == net::error::operation_aborted) return;
    if (ec) {
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        retryAcceptLater();
        return;
      }
      if (ec == net::error::connection_aborted) {
        accept();
        return;
      }
      serveFailed(ec, "accept");
      return;
    }
    acceptDelay_ = std::chrono::milliseconds(0);
    addConnection(std::move(socket));
    accept();
  });
}

void ServerCore::retryAcceptLater() {
  // Out of descriptors or memory: back off (5 ms, doubling up to 1 s)
  // instead of spinning or giving up.
  acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
  acceptRetry_.expires_after(acceptDelay_);
  acceptRetry_.async_wait([this](const ErrorCode& ec) {
    if (!ec) accept();
  });
}

void ServerCore::addConnection(tcp::socket socket) {
  ErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);  // a latency aid, not a need
  if (kSendInPlace) {
    // A send in place must never wait.
    socket.non_blocking(true, ec);
    if (ec) return;
  }
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto c = std::make_shared<Connection>(*this, std::move(socket), endpointText(remote));
  connections_.emplace(c.get(), c);
  c->start();
}

void ServerCore::serveFailed(const ErrorCode& ec, const char* step) {
  if (serveErrorReported_ || !onServeError_) return;
  serveErrorReported_ = true;
  onServeError_(errorf("%s tcp %s: %s", step, address_, systemText(ec)));
}

bool ServerCore::answerQuickly(HttpJob& job) {
  if (!quick_) return false;
  HttpResponse res;
  res.setReplyRoute([this, &job] { return pool_->replyRoute(job.target); });
  res.setBurst(&round_);
  bool answered = true;
  bool failed = false;
  try {
    // A deferred reply is on its way whatever the handler says: the
    // request can no longer go to a worker.
    answered = quick_(job.request, res) || res.deferred();
  } catch (...) {
    failed = true;
  }
  flushRoundLater();
  if (!answered) return false;
  if (res.deferred() && !failed) return true;
  if (auto target = job.target.lock()) target->onReply(std::move(res), failed);
  return true;
}

void ServerCore::flushRoundLater() {
  if (!round_.pending() || roundFlushPosted_) return;
  roundFlushPosted_ = true;
  // Posted behind the handlers of the events already taken in, so that the
  // requests of one round share the steps.
  net::post(ioc_, [this] {
    roundFlushPosted_ = false;
    round_.flush();
  });
}

void ServerCore::submit(HttpJob job) {
  if (pool_->submit(std::move(job))) armHandOff();
}

void ServerCore::armHandOff() {
  if (handOffArmed_) return;
  handOffArmed_ = true;
  pool_->setHandOffArmed(true);
  handOff_.expires_after(WorkerPool::kHandOffGrace);
  handOff_.async_wait([this](const ErrorCode& ec) {
    handOffArmed_ = false;
    pool_->setHandOffArmed(false);
    if (ec) return;
    if (pool_->check()) armHandOff();
  });
}

void ServerCore::removeConnection(Connection* c) {
  connections_.erase(c);
  checkDrained();
}

std::vector<std::shared_ptr<Connection>> ServerCore::stopAccepting() {
  shuttingDown_ = true;
  ErrorCode ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  // A copy: closing a connection removes it from the map.
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(connections_.size());
  for (auto& [raw, c] : connections_) all.push_back(c);
  return all;
}

void ServerCore::beginShutdown() {
  for (auto& c : stopAccepting()) c->closeIfIdle();
  checkDrained();
}

void ServerCore::forceClose() {
  for (auto& c : stopAccepting()) c->close();
  connections_.clear();
  checkDrained();
}

void ServerCore::checkDrained() {
  if (!shuttingDown_ || !connections_.empty()) return;
  {
    MutexLock lock(&mu_);
    drained_ = true;
  }
  cv_.notifyAll();
}

}  // namespace

// ---- HttpServer ----

struct HttpServer::Impl {
  explicit Impl(const HttpServerOptions& options) : core(options) {}
  ServerCore core;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, int port,
                                                       const HttpServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  RETURN_IF_ERROR(impl->core.open(host, port));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

const std::string& HttpServer::address() const { return impl_->core.address(); }

IoLoop HttpServer::loop() const { return IoLoop(impl_->core.loop()); }

void HttpServer::start(HttpHandler handler, std::function<void(const Error&)> onServeError,
                       HttpQuickHandler quick) {
  impl_->core.start(std::move(handler), std::move(onServeError), std::move(quick));
}

Error HttpServer::shutdown(const Context& ctx) { return impl_->core.shutdown(ctx); }

}  // namespace korvo
