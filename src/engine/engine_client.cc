#include "engine/engine_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/burst.h"
#include "base/detached_thread.h"
#include "base/thread_name.h"
#include "platform/child_registry.h"

namespace korvo {

namespace {

constexpr size_t kReadBufferStart = 64 * 1024;
constexpr size_t kErrReadBuffer = 4 * 1024;
// The joined lines of a batch keep their room up to this size.
constexpr size_t kKeptJoinedBytes = 64 * 1024;
constexpr auto kNotifyTimeout = std::chrono::seconds(3);
constexpr auto kStopWait = std::chrono::seconds(3);
// How long a lone caller polls for its reply before it sleeps: a reply of an
// idle engine usually comes sooner than a sleeping thread can be woken.
constexpr auto kLoneCallerSpin = std::chrono::microseconds(50);
constexpr const char* kProtocolVersion = "2025-11-25";
constexpr const char* kClientName = "Korvo Commander";

// A request's id is "korvo-" and its key in the pending table: a text, so
// that a numeric reply id is never taken for ours.
constexpr std::string_view kIdPrefix = "korvo-";

// The key in a reply's id (raw JSON), when it is one of ours: exactly
// "korvo-" and the key's decimal digits, as written, once decoded.
std::optional<uint64_t> requestKey(std::string_view rawId) {
  std::string decoded;
  std::string_view text;
  if (rawId.size() >= 2 && rawId.front() == '"' && rawId.back() == '"' &&
      rawId.find('\\') == std::string_view::npos) {
    text = rawId.substr(1, rawId.size() - 2);
  } else {
    std::optional<std::string> t = rawJsonText(rawId);
    if (!t) return std::nullopt;  // numeric ids are never ours
    decoded = std::move(*t);
    text = decoded;
  }
  if (!text.starts_with(kIdPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kIdPrefix.size());
  // Keys start at 1 and are written without leading zeros.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  uint64_t key = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return key;
}

// One compact JSON-RPC message and its line feed, params given as compact
// JSON (none when empty); a request's id is made from its key, and left out
// for a notification (key 0).
std::string encodeMessage(uint64_t key, std::string_view method, std::string_view paramsJson) {
  std::string line;
  line.reserve(64 + method.size() + paramsJson.size());
  line += R"({"jsonrpc":"2.0",)";
  if (key != 0) {
    line += R"("id":")";
    line += kIdPrefix;
    char digits[20];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, key).ptr);
    line += "\",";
  }
  line += R"("method":)";
  appendJsonString(line, method);
  if (!paramsJson.empty()) {
    line += R"(,"params":)";
    line += paramsJson;
  }
  line += "}\n";
  return line;
}

std::string encodeMessage(uint64_t key, std::string_view method, const json::value* params) {
  return encodeMessage(key, method, params != nullptr ? std::string_view(compactJson(*params)) : std::string_view());
}

// The tools member of a tools/list result: a list of objects (null entries
// are skipped, an absent or null list is empty).
Result<json::array> decodeToolList(std::string_view result) {
  if (result.empty()) return Error::make("tools/list: the reply has no result");
  ASSIGN_OR_RETURN(json::value v, parseJson(result));
  if (v.is_null()) return json::array();
  const json::object* obj = v.if_object();
  if (obj == nullptr) return errorf("tools/list: the result is a %s, not an object", jsonKindName(v));
  const json::value* tools = JsonReader(*obj).raw("tools");
  if (tools == nullptr || tools->is_null()) return json::array();
  const json::array* list = tools->if_array();
  if (list == nullptr) return errorf("tools/list: tools is a %s, not a list", jsonKindName(*tools));
  json::array out;
  out.reserve(list->size());
  for (const json::value& t : *list) {
    if (t.is_null()) continue;
    if (!t.is_object()) return errorf("tools/list: a tool is a %s, not an object", jsonKindName(t));
    out.push_back(t);
  }
  return out;
}

// The bytes of a batch: its one line as it is, or its lines joined into
// `joined`.
template <class Batch>
std::string_view batchBytes(const Batch& batch, std::string* joined) {
  if (batch.size() == 1) return batch.front()->line;
  size_t total = 0;
  for (const auto& o : batch) total += o->line.size();
  joined->clear();
  joined->reserve(total);
  for (const auto& o : batch) *joined += o->line;
  return *joined;
}

// The engine's standard output cut into lines, for whichever reader fills
// it. It grows only for a line that fills it (up to kMaxEngineLine bytes)
// and gives the room back once that line is consumed.
class LineBuffer {
 public:
  LineBuffer() : buf_(new char[kReadBufferStart]), cap_(kReadBufferStart) {}

  // Room for the next read; an error once the line under way is longer than
  // kMaxEngineLine.
  Result<std::span<char>> room() {
    if (start_ == end_) {
      // Everything consumed: start over at the front, and give back the
      // room a very long line needed.
      start_ = scanned_ = end_ = 0;
      if (cap_ > 16 * kReadBufferStart) {
        buf_.reset(new char[kReadBufferStart]);
        cap_ = kReadBufferStart;
      }
    }
    if (end_ - start_ > kMaxEngineLine) {
      return errorf("line longer than %d bytes", static_cast<int64_t>(kMaxEngineLine));
    }
    if (end_ == cap_) {
      const size_t held = end_ - start_;
      // Grow only when the line itself fills the buffer; else slide it down.
      size_t newCap = cap_;
      if (held * 2 > cap_) newCap = std::min(cap_ * 2, kMaxEngineLine + 1);
      if (newCap != cap_) {
        std::unique_ptr<char[]> bigger(new char[newCap]);
        std::memcpy(bigger.get(), buf_.get() + start_, held);
        buf_ = std::move(bigger);
        cap_ = newCap;
      } else {
        std::memmove(buf_.get(), buf_.get() + start_, held);
      }
      start_ = 0;
      scanned_ = end_ = held;
    }
    return std::span<char>(buf_.get() + end_, cap_ - end_);
  }

  // Takes the n bytes just read into room() and hands each complete line to
  // onLine, without its line feed.
  template <class OnLine>
  void commit(size_t n, OnLine&& onLine) {
    end_ += n;
    char* nl;
    while ((nl = static_cast<char*>(std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_))) != nullptr) {
      const size_t at = static_cast<size_t>(nl - buf_.get());
      onLine(std::string_view(buf_.get() + start_, at - start_));
      start_ = scanned_ = at + 1;
    }
    scanned_ = end_;
  }

  // Takes a chunk read elsewhere, as room() and commit() would: while no
  // line is under way its whole lines are handed over where they lie, and
  // only the rest is copied in.
  template <class OnLine>
  Error append(std::string_view chunk, OnLine&& onLine) {
    if (start_ == end_) {
      for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
        onLine(chunk.substr(0, nl));
      }
    }
    while (!chunk.empty()) {
      Result<std::span<char>> r = room();
      if (!r.ok()) return r.error();
      const size_t n = std::min(r->size(), chunk.size());
      std::memcpy(r->data(), chunk.data(), n);
      commit(n, onLine);
      chunk.remove_prefix(n);
    }
    return Error();
  }

  // At the end of the stream: what is left is a last line without its line
  // feed.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (end_ > start_) onLine(std::string_view(buf_.get() + start_, end_ - start_));
    start_ = scanned_ = end_;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;    // first byte of the current line
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes before this hold no line feed
};

// Stops a half-built engine when its launch fails.
class StopUnlessReleased {
 public:
  explicit StopUnlessReleased(Engine* engine) : engine_(engine) {}
  ~StopUnlessReleased() {
    if (engine_ != nullptr) engine_->Stop();
  }
  StopUnlessReleased(const StopUnlessReleased&) = delete;
  StopUnlessReleased& operator=(const StopUnlessReleased&) = delete;
  void release() { engine_ = nullptr; }

 private:
  Engine* engine_;
};

}  // namespace

const Error& engineStoppedError() {
  static const Error e = Error::make("local engine stopped");
  return e;
}

struct Engine::Outgoing : std::enable_shared_from_this<Engine::Outgoing> {
  // A request whose sender waits for it (Call), or a notification.
  Outgoing(uint64_t k, std::string text, bool reply)
      : key(k), line(std::move(text)), wantReply(reply), async(false) {}
  // An asynchronous request (CallAsync).
  Outgoing(uint64_t k, std::string text, Clock::time_point until, CallDone callback)
      : key(k), line(std::move(text)), wantReply(true), async(true), deadline(until),
        done(std::move(callback)) {}

  // Its key in pending_, unique among requests and notifications; a
  // request's id is made from it.
  const uint64_t key;
  const std::string line;
  const bool wantReply;
  const bool async;  // a callback instead of a waiting sender
  const Clock::time_point deadline{};  // asynchronous requests only
  // Its entry in deadlines_, while it is pending (asynchronous requests
  // only; under the engine's mu_).
  Deadlines::iterator deadlineEntry;
  // Run by whoever claims the request (Engine::claimLocked), and so by
  // nobody else.
  CallDone done;
  // For the watch below: the engine and the caller's context. Declared
  // before it, so that they outlive a callback the watch's end waits for.
  std::weak_ptr<Engine> engine;
  std::optional<Context> caller;
  // An asynchronous request's watch on its caller's context. Set before the
  // request is admitted and released by whoever claims it (finish()), so
  // that a long-lived context does not collect one callback per call. Its
  // callback holds only a pointer (no allocation of its own): while it runs,
  // the request cannot finish being destroyed.
  std::optional<OnCancel> cancelWatch;

  // The caller's context ended: the request is abandoned, unless it is
  // already claimed or on its way out.
  void callerEnded() {
    OutgoingPtr self = weak_from_this().lock();
    if (!self) return;
    if (std::shared_ptr<Engine> e = engine.lock()) e->abandon(self, caller->err());
  }

  // A waiting sender's mailbox, on a lock of its own so that waking one
  // sender never contends with the others. Never held with the engine's mu_.
  Mutex mu;
  CondVar cv;
  bool lead GUARDED_BY(mu) = false;     // handed the lead: write the queue next
  bool written GUARDED_BY(mu) = false;  // another sender's batch carried the line
  Error writeErr GUARDED_BY(mu);        // why that batch failed
  std::optional<RPCResponse> reply GUARDED_BY(mu);
  // Set after any of the above changed (or the engine ended), for a sender
  // that polls before it sleeps.
  std::atomic<bool> signalled{false};

  void handLead() EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      lead = true;
    }
    wake();
  }
  void markWritten(const Error& err) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      written = true;
      writeErr = err;
    }
    wake();
  }
  void giveReply(RPCResponse r) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (reply) return;  // a repeated reply
      reply = std::move(r);
    }
    wake();
  }
  // Taking the lock orders a change made elsewhere (done_) before the
  // sender's next check, so the wake-up cannot be missed.
  void wakeAfterEnd() EXCLUDES(mu) {
    { MutexLock lock(&mu); }
    wake();
  }

 private:
  void wake() {
    signalled.store(true, std::memory_order_release);
    cv.notifyOne();
  }
};

struct Engine::StdoutReader {
  LineBuffer lines;
  // Replies decoded from one read, looked up under one lock; each sender is
  // then handed its reply under its own lock and woken after it.
  std::vector<std::pair<uint64_t, RPCResponse>> replies;
  std::vector<std::pair<OutgoingPtr, RPCResponse*>> found;
};

Engine::Engine(std::unique_ptr<Child> child, LogFunc logf)
    : child_(std::move(child)), logf_(std::move(logf)), stdoutReader_(std::make_unique<StdoutReader>()) {}

Engine::~Engine() {
  kill();
  if (waiter_.joinable()) {
    waiter_.join();  // it also interrupts the output readers
  } else {
    child_->stdoutPipe()->interrupt();
    child_->stderrPipe()->interrupt();
  }
  // Off the loop before the pipe closes with child_: at once on the loop's
  // own thread (a handler there may hold the last reference), elsewhere
  // once no callback runs.
  stdoutWatch_.stop();
  if (reader_.joinable()) reader_.join();
  if (errForwarder_.joinable()) errForwarder_.join();
  if (sweeper_.joinable()) {
    {
      // The waiter has set done_; the sweeper sees it once woken.
      MutexLock lock(&mu_);
    }
    sweepCv_.notifyAll();
    sweeper_.join();
  }
}

void Engine::kill() { killChild(child_.get()); }

uint64_t Engine::nextKey() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

Result<RPCResponse> Engine::Call(const Context& ctx, std::string_view method, const json::value* params) {
  RETURN_IF_ERROR(ctx.err());
  const uint64_t key = nextKey();
  auto o = std::make_shared<Outgoing>(key, encodeMessage(key, method, params), true);
  return exchange(ctx, o);
}

Error Engine::Notify(std::string_view method, const json::value* params) {
  Context ctx = Context::background().withTimeout(kNotifyTimeout);
  // Registered too, so that the end of the process wakes it.
  auto o = std::make_shared<Outgoing>(nextKey(), encodeMessage(0, method, params), false);
  Result<RPCResponse> r = exchange(ctx, o);
  return r.ok() ? Error() : r.error();
}

void Engine::CallAsync(const Context& ctx, Clock::time_point deadline, std::string_view method,
                       const json::value* params, CallDone done, Burst* burst) {
  CallAsyncJson(ctx, deadline, method, params != nullptr ? compactJson(*params) : std::string(), std::move(done),
                burst);
}

void Engine::CallAsyncJson(const Context& ctx, Clock::time_point deadline, std::string_view method,
                           std::string_view paramsJson, CallDone done, Burst* burst) {
  if (Error gone = ctx.err(); !gone.ok()) {
    done(gone);
    return;
  }
  const uint64_t key = nextKey();
  auto o = std::make_shared<Outgoing>(key, encodeMessage(key, method, paramsJson), deadline, std::move(done));
  if (!ctx.endless()) {
    // Watching starts before the request is admitted: an end that comes
    // before admission finds nothing to claim and is caught just after it.
    o->engine = weak_from_this();
    o->caller.emplace(ctx);
    o->cancelWatch.emplace(ctx, [call = o.get()] { call->callerEnded(); });
  }
  Error refused;
  bool leader = false;
  bool putOff = false;
  bool wakeSweeper = false;
  {
    MutexLock lock(&mu_);
    refused = admitLocked(o);
    if (refused.ok()) {
      if (deadline < sweepAt_) {
        sweepAt_ = deadline;
        wakeSweeper = true;
      }
      if (!leading_) {
        // An engine with nothing else in flight waits for this very line:
        // putting it off could only delay it. Behind other calls, the
        // calls of the burst share one write.
        putOff = burst != nullptr && pending_.size() > 1;
        leader = !putOff;
        leading_ = leader;
      }
    }
  }
  if (!refused.ok()) {
    finish(o, refused);
    return;
  }
  if (wakeSweeper) sweepCv_.notifyAll();
  if (Error gone = ctx.err(); !gone.ok()) abandon(o, gone);
  if (putOff) {
    burst->putOff(this, [e = shared_from_this(), mayWait = burst->stepsMayWait()] { e->flushQueued(mayWait); });
  }
  // This thread writes the queue (its own line in it) and whatever
  // asynchronous lines arrive meanwhile.
  if (leader) lead(nullptr, nullptr, burst == nullptr || burst->stepsMayWait()).discard();
}

void Engine::Stop() {
  kill();
  Context bounded = Context::background().withTimeout(kStopWait);
  MutexLock lock(&mu_);
  bounded.wait(&mu_, &doneCv_, [this] { return done_.load(); }).discard();
}

Error Engine::admitLocked(const OutgoingPtr& o) {
  if (done_.load()) return engineStoppedError();
  if (!inputBroken_.ok()) return inputBroken_;
  if (o->async && Clock::now() >= o->deadline) return deadlineExceededError();
  pending_.emplace(o->key, o);
  if (o->async) o->deadlineEntry = deadlines_.emplace(o->deadline, o);
  queue_.push_back(o);
  return Error();
}

Result<RPCResponse> Engine::exchange(const Context& ctx, const OutgoingPtr& self) {
  bool leader = false;
  {
    MutexLock lock(&mu_);
    RETURN_IF_ERROR(admitLocked(self));
    if (self->wantReply) ++requestsWaiting_;
    leader = !leading_;
    leading_ = true;
  }

  Result<RPCResponse> out = engineStoppedError();
  bool ctxEnded = false;
  for (;;) {
    if (leader) {
      leader = false;
      Error err = lead(&ctx, self);
      if (!err.ok()) {
        ctxEnded = !ctx.err().ok();
        out = err;
        break;
      }
      if (!self->wantReply) {
        out = RPCResponse();
        break;
      }
    }
    if (self->wantReply && requestsWaiting_.load(std::memory_order_relaxed) == 1) {
      // Alone, the round trip is short; polling saves a sleep and a wake-up.
      const Clock::time_point until = Clock::now() + kLoneCallerSpin;
      while (!self->signalled.load(std::memory_order_acquire) && Clock::now() < until) std::this_thread::yield();
    }
    self->signalled.store(false, std::memory_order_relaxed);
    MutexLock lock(&self->mu);
    Error err = ctx.wait(&self->mu, &self->cv, [&] {
      self->mu.assertHeld();
      return self->reply.has_value() || self->lead || self->written || done_.load();
    });
    if (self->reply) {
      out = std::move(*self->reply);
      break;
    }
    if (self->written) {
      out = self->writeErr.ok() ? Result<RPCResponse>(RPCResponse()) : Result<RPCResponse>(self->writeErr);
      break;
    }
    if (!err.ok()) {
      ctxEnded = true;
      out = err;
      break;
    }
    if (done_.load()) {
      out = engineStoppedError();
      break;
    }
    self->lead = false;
    leader = true;
  }

  bool killEngine = false;
  bool passLead = false;
  {
    MutexLock lock(&mu_);
    pending_.erase(self->key);
    if (self->wantReply) --requestsWaiting_;
    // Part of this line may already be in the pipe; the stream cannot be
    // trusted after a torn line, so the engine has to go.
    killEngine = ctxEnded && inWriteLocked(self.get());
    // A line nobody wrote yet must not reach the engine after its sender
    // gave up on it.
    dropQueuedLocked(self.get());
    if (heir_ == self) {
      // Handed the lead but leaving without it: lead on for the others.
      heir_.reset();
      passLead = true;
    }
  }
  if (killEngine) kill();
  if (passLead) lead(nullptr, nullptr).discard();
  return out;
}

// A batch the pipe did not take at once, on its way to a thread that waits
// for room.
struct Engine::HandedOff {
  std::vector<OutgoingPtr> batch;
  std::string joined;     // the batch's lines, when it has several
  std::string_view rest;  // what the pipe has not taken, in a line or in joined
};

void Engine::endBatch() {
  leaderBatch_.clear();
  // A batch of long lines does not keep its room for good.
  if (leaderJoined_.capacity() > kKeptJoinedBytes) std::string().swap(leaderJoined_);
}

Error Engine::lead(const Context* ctx, const OutgoingPtr& self, bool mayWait) {
  Error own;
  bool mine = self != nullptr;  // self's line is still to be written
  for (;;) {
    std::vector<OutgoingPtr>& batch = leaderBatch_;
    OutgoingPtr heir;
    Error refused;
    {
      MutexLock lock(&mu_);
      if (heir_ == self) heir_.reset();  // a handed-on lead is taken
      if (mine && !ctx->err().ok()) {
        // Its context ended while it waited for the lead: its line stays
        // unwritten, and the others are led on.
        dropQueuedLocked(self.get());
        own = ctx->err();
        mine = false;
      }
      if (queue_.empty() || done_.load()) {
        // After the end the waiter has answered everyone queued.
        queue_.clear();
        leading_ = false;
        return mine ? engineStoppedError() : own;
      }
      if (!mine && !queue_.front()->async) {
        // A sender waiting on its own thread writes its batch itself, under
        // its own context.
        heir_ = heir = queue_.front();
      } else {
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        refused = inputBroken_;
        if (refused.ok()) writing_ = &batch;
      }
    }
    if (heir) {
      heir->handLead();
      return own;
    }
    Error err = refused;
    if (err.ok() && !mayWait) {
      const std::string_view bytes = batchBytes(batch, &leaderJoined_);
      Result<size_t> n = child_->stdinPipe()->tryWrite(bytes);
      if (!n.ok()) {
        kill();  // as after a failed write
        err = wrap("write to engine: %w", n.error());
      } else if (*n < bytes.size()) {
        // The pipe is full (part of a line may be in it): a thread of its
        // own waits for room, finishes the batch and leads on.
        auto h = std::make_shared<HandedOff>();
        if (batch.size() > 1) {
          h->joined = std::move(leaderJoined_);
          h->rest = std::string_view(h->joined).substr(*n);
        } else {
          h->rest = bytes.substr(*n);  // the line stays in h->batch
        }
        {
          MutexLock lock(&mu_);
          h->batch = std::move(batch);
          writing_ = &h->batch;
        }
        try {
          startDetached("engine-write", [e = shared_from_this(), h] { e->finishHandedOff(h); });
        } catch (const std::system_error&) {
          finishHandedOff(h);  // no thread to be had: waiting here beats losing the batch
        }
        return own;
      }
    } else if (err.ok()) {
      err = writeBatch(mine ? ctx : nullptr, batch);
    }
    settle(batch, err, self);
    endBatch();
    if (mine) {
      mine = false;
      // When the leader's context ended during the write, the failure is
      // the end of the engine that it caused: report the context's error.
      own = !err.ok() && !ctx->err().ok() ? ctx->err() : err;
    }
  }
}

void Engine::finishHandedOff(const std::shared_ptr<HandedOff>& h) {
  Error err = child_->stdinPipe()->write(h->rest);
  if (!err.ok()) {
    kill();  // a torn line leaves the engine's input unusable
    err = wrap("write to engine: %w", err);
  }
  settle(h->batch, err, nullptr);
  // The lead stayed with this batch; it goes on to what queued meanwhile.
  lead(nullptr, nullptr).discard();
}

void Engine::settle(const std::vector<OutgoingPtr>& batch, const Error& err, const OutgoingPtr& self) {
  std::vector<OutgoingPtr> failedAsync;
  {
    MutexLock lock(&mu_);
    writing_ = nullptr;
    if (!err.ok()) {
      if (inputBroken_.ok() && !done_.load()) inputBroken_ = err;
      for (const OutgoingPtr& o : batch) {
        if (o->async && claimLocked(o)) failedAsync.push_back(o);
      }
    }
  }
  for (const OutgoingPtr& o : batch) {
    if (o == self || o->async || (err.ok() && o->wantReply)) continue;
    o->markWritten(err);
  }
  for (const OutgoingPtr& o : failedAsync) finish(o, err);
}

Error Engine::writeBatch(const Context* ctx, const std::vector<OutgoingPtr>& batch) {
  const std::string_view bytes = batchBytes(batch, &leaderJoined_);
  std::optional<OnCancel> killOnCancel;
  // A write still blocked when the leader's context ends would hold every
  // later line: end the engine, which also makes the write return. The
  // other members watch their own deadlines (exchange, the sweeper).
  if (ctx != nullptr) killOnCancel.emplace(*ctx, [this] { kill(); });
  Error err = child_->stdinPipe()->write(bytes);
  killOnCancel.reset();
  if (err.ok()) return Error();
  kill();  // a torn line leaves the engine's input unusable
  return wrap("write to engine: %w", err);
}

void Engine::flushQueued(bool mayWait) {
  {
    MutexLock lock(&mu_);
    if (leading_ || queue_.empty()) return;
    leading_ = true;
  }
  lead(nullptr, nullptr, mayWait).discard();
}

bool Engine::claimLocked(const OutgoingPtr& o) {
  if (pending_.erase(o->key) == 0) return false;
  deadlines_.erase(o->deadlineEntry);
  return true;
}

void Engine::abandon(const OutgoingPtr& o, const Error& why) {
  {
    MutexLock lock(&mu_);
    if (!claimLocked(o)) return;
    // A line in the batch being written goes out whole (cutting it would
    // end the engine for everyone); its reply finds nobody waiting.
    dropQueuedLocked(o.get());
  }
  finish(o, why);
}

void Engine::dropQueuedLocked(const Outgoing* o) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [o](const OutgoingPtr& q) { return q.get() == o; });
  if (it != queue_.end()) queue_.erase(it);
}

bool Engine::inWriteLocked(const Outgoing* o) const {
  if (writing_ == nullptr) return false;
  return std::any_of(writing_->begin(), writing_->end(), [o](const OutgoingPtr& w) { return w.get() == o; });
}

void Engine::finish(const OutgoingPtr& o, Result<RPCResponse> result) {
  // Unregisters from the caller's context (waiting for its callback when it
  // runs on another thread: that one finds the request claimed and returns).
  o->cancelWatch.reset();
  CallDone done = std::move(o->done);
  try {
    done(std::move(result));
  } catch (...) {
    // A callback that throws loses its own answer and nothing else.
  }
}

void Engine::sweepDeadlines() {
  MutexLock lock(&mu_);
  for (;;) {
    if (done_.load()) return;
    const Clock::time_point now = Clock::now();
    std::vector<OutgoingPtr> expired;
    bool torn = false;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      OutgoingPtr o = deadlines_.begin()->second;
      if (inWriteLocked(o.get())) torn = true;
      claimLocked(o);  // also drops the deadline entry
      dropQueuedLocked(o.get());
      expired.push_back(std::move(o));
    }
    if (!expired.empty()) {
      mu_.unlock();
      // A line cut off mid-write leaves the engine's input unusable, and a
      // write blocked that long holds every later message.
      if (torn) kill();
      for (const OutgoingPtr& o : expired) finish(o, deadlineExceededError());
      expired.clear();
      mu_.lock();
      continue;
    }
    Clock::time_point next = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
    // A wake-up already planned for earlier costs nothing to keep.
    if (sweepAt_ > now && sweepAt_ < next) next = sweepAt_;
    sweepAt_ = next;
    if (next == Clock::time_point::max()) {
      sweepCv_.wait(&mu_);
    } else {
      sweepCv_.waitUntil(&mu_, next);
    }
  }
}

void Engine::readStdout() {
  ReadPipe* pipe = child_->stdoutPipe();
  LineBuffer& lines = stdoutReader_->lines;
  auto onLine = [this](std::string_view line) { decodeLine(line); };
  Error readErr;
  for (;;) {
    Result<std::span<char>> room = lines.room();
    if (!room.ok()) {
      readErr = room.error();
      break;
    }
    Result<size_t> n = pipe->read(room->data(), room->size());
    if (!n.ok()) {
      readErr = n.error();
      break;
    }
    if (*n == 0) {
      lines.finish(onLine);
      deliverReplies();
      break;
    }
    lines.commit(*n, onLine);
    deliverReplies();
  }
  stdoutEnded(readErr);
}

bool Engine::takeStdout(std::string_view chunk) {
  Error err = stdoutReader_->lines.append(chunk, [this](std::string_view line) { decodeLine(line); });
  deliverReplies();
  if (err.ok()) return true;
  stdoutEnded(err);
  return false;
}

void Engine::endStdout(const Error& err) {
  if (err.ok()) {
    stdoutReader_->lines.finish([this](std::string_view line) { decodeLine(line); });
    deliverReplies();
  }
  stdoutEnded(err);
}

void Engine::decodeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Result<RPCResponse> r = parseRPCResponse(line);
  if (!r.ok() || r->id.empty()) return;
  std::optional<uint64_t> key = requestKey(r->id);
  if (!key) return;
  stdoutReader_->replies.emplace_back(*key, std::move(r).value());
}

void Engine::deliverReplies() {
  auto& replies = stdoutReader_->replies;
  auto& found = stdoutReader_->found;
  if (replies.empty()) return;
  {
    MutexLock lock(&mu_);
    for (auto& [key, reply] : replies) {
      auto it = pending_.find(key);
      // A notification's key is never a request's id.
      if (it == pending_.end() || !it->second->wantReply) continue;
      OutgoingPtr o = it->second;
      // A repeated reply to an asynchronous request finds it claimed.
      if (o->async && !claimLocked(o)) continue;
      found.emplace_back(std::move(o), &reply);
    }
  }
  for (auto& [o, reply] : found) {
    if (o->async) {
      finish(o, std::move(*reply));
    } else {
      o->giveReply(std::move(*reply));
    }
  }
  replies.clear();
  found.clear();
}

void Engine::stdoutEnded(const Error& err) {
  if (!err.ok() && logf_) logf_("error", "Engine output stream: " + err.message());
  kill();
}

void Engine::forwardStderr() {
  ReadPipe* pipe = child_->stderrPipe();
  char buf[kErrReadBuffer];
  // Only the start of a line is ever logged, so only that much is kept;
  // longer lines are drained, never allowed to stall the engine.
  std::string head;
  size_t lineLen = 0;
  char last = 0;
  auto emit = [&] {
    size_t len = lineLen;
    if (last == '\r') --len;
    std::string text;
    if (len > kMaxEngineErrLine) {
      text = head.substr(0, kMaxEngineErrLine) + "…";
    } else {
      text = head.substr(0, len);
    }
    if (logf_) logf_("engine", text);
    head.clear();
    lineLen = 0;
    last = 0;
  };
  for (;;) {
    Result<size_t> n = pipe->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (head.size() <= kMaxEngineErrLine) {
        head.append(part.substr(0, kMaxEngineErrLine + 1 - head.size()));
      }
      lineLen += part.size();
      if (!part.empty()) last = part.back();
      if (nl == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (lineLen > 0) emit();
}

void Engine::waitForExit() {
  // Without a deadline the wait only returns once the process has ended.
  Result<int> status = child_->wait(Context::background());
  (void)status;
  // Whatever the engine started in its group goes with it.
  kill();
  std::vector<OutgoingPtr> waiting;
  std::vector<OutgoingPtr> claimed;
  {
    MutexLock lock(&mu_);
    done_.store(true, std::memory_order_release);
    waiting.reserve(pending_.size());
    for (auto& [key, o] : pending_) waiting.push_back(o);
    for (const OutgoingPtr& o : waiting) {
      if (o->async && claimLocked(o)) claimed.push_back(o);
    }
    doneCv_.notifyAll();
  }
  sweepCv_.notifyAll();
  for (const OutgoingPtr& o : waiting) {
    if (!o->async) o->wakeAfterEnd();
  }
  for (const OutgoingPtr& o : claimed) finish(o, engineStoppedError());
  // A descendant that escaped the group may still hold the pipes open; the
  // readers end once what the engine wrote is consumed (a watch on a loop
  // ends without waiting for that thread, which may be ending this engine).
  child_->stdoutPipe()->interrupt();
  stdoutWatch_.interrupt();
  child_->stderrPipe()->interrupt();
}

Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                             const std::string& script, const std::string& workDir,
                                             Engine::LogFunc logf, std::vector<std::string> env,
                                             std::string_view clientVersion, const IoLoop& loop) {
  // The handshake below waits for replies that thread would have to read.
  if (loop.inLoopThread()) return Error::make("start engine: called on the I/O loop that reads it");
  ChildOptions options;
  options.program = executable;
  options.args = {script};
  options.workDir = workDir;
  options.env = std::move(env);
  options.in = options.out = options.err = ChildOptions::Stdio::kPipe;
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::start(options));
  // On failure the process is already killed; the Child owner reaps it.
  RETURN_IF_ERROR(attachChild(child.get()));

  std::shared_ptr<Engine> engine(new Engine(std::move(child), std::move(logf)));
  Engine* e = engine.get();
  const int stdoutFd = loop ? engine->child_->stdoutPipe()->pollableFd() : -1;
  if (stdoutFd >= 0) {
    // Its callbacks run before the engine is shared, and never after ~Engine
    // stopped the watch.
    ASSIGN_OR_RETURN(engine->stdoutWatch_,
                     loop.watchRead(
                         stdoutFd, [e](std::string_view chunk) { return e->takeStdout(chunk); },
                         [e](const Error& err) { e->endStdout(err); }));
  }
  // Each under its own name, so that a profile tells them apart.
  try {
    if (stdoutFd < 0) engine->reader_ = namedThread("engine-stdout", [e] { e->readStdout(); });
    engine->errForwarder_ = namedThread("engine-stderr", [e] { e->forwardStderr(); });
    engine->waiter_ = namedThread("engine-wait", [e] { e->waitForExit(); });
    engine->sweeper_ = namedThread("engine-sweep", [e] { e->sweepDeadlines(); });
  } catch (const std::system_error& ex) {
    return errorf("start engine threads: %s", ex.what());  // the destructor ends the process
  }

  // Until the handshake is through, every way out stops the engine.
  StopUnlessReleased stopper(engine.get());

  json::object clientInfo;
  clientInfo["name"] = kClientName;
  clientInfo["version"] = clientVersion;
  json::object init;
  init["protocolVersion"] = kProtocolVersion;
  init["capabilities"] = json::object();
  init["clientInfo"] = std::move(clientInfo);
  const json::value initParams(std::move(init));
  Result<RPCResponse> r = engine->Call(ctx, "initialize", &initParams);
  if (!r.ok()) return wrap("MCP initialization: %w", r.error());
  if (r->error) return errorf("MCP initialization: %s", r->error->message);
  RETURN_IF_ERROR(engine->Notify("notifications/initialized"));
  const json::value listParams = json::object();  // braces would make an array
  r = engine->Call(ctx, "tools/list", &listParams);
  if (!r.ok()) return r.error();
  if (r->error) return errorf("tools/list: %s", r->error->message);
  ASSIGN_OR_RETURN(json::array tools, decodeToolList(r->result));
  if (tools.empty()) return Error::make("engine advertised no tools");
  stopper.release();
  engine->tools_ = std::move(tools);
  return engine;
}

}  // namespace korvo
