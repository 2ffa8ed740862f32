#include "engine/engine_client.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/build_settings.h"
#include "base/burst.h"
#include "platform/child_registry.h"

namespace korvo {

namespace {

constexpr size_t kReadBufferStart = 64 * 1024;
constexpr size_t kErrReadBuffer = 4 * 1024;
constexpr auto kNotifyTimeout = std::chrono::seconds(3);
constexpr auto kStopWait = std::chrono::seconds(3);
// How long a lone caller polls for its reply before it sleeps: a reply of an
// idle engine usually comes sooner than a sleeping thread can be woken.
constexpr auto kLoneCallerSpin = std::chrono::microseconds(50);
constexpr const char* kProtocolVersion = "2025-11-25";
constexpr const char* kClientName = "Korvo Commander";

// One compact JSON-RPC message and its line feed; id is left out for a
// notification.
std::string encodeMessage(std::string_view id, std::string_view method, const json::value* params) {
  std::string line;
  line.reserve(64 + method.size() + id.size());
  line += R"({"jsonrpc":"2.0",)";
  if (!id.empty()) {
    line += R"("id":)";
    appendJsonString(line, id);
    line += ',';
  }
  line += R"("method":)";
  appendJsonString(line, method);
  if (params != nullptr) {
    line += R"(,"params":)";
    line += compactJson(*params);
  }
  line += "}\n";
  return line;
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

}  // namespace

const Error& engineStoppedError() {
  static const Error e = Error::make("local engine stopped");
  return e;
}

struct Engine::Outgoing {
  enum class State {
    kQueued,   // waiting behind the gate holder
    kGate,     // handed the gate: writes the queued lines next
    kWriting,  // part of the batch being written
    kWritten,
    kFailed,
  };

  Outgoing(std::string l, bool reply, CallDone callback = nullptr)
      : line(std::move(l)), wantReply(reply), isAsync(callback != nullptr), done(std::move(callback)) {}

  const std::string line;
  const bool wantReply;
  const bool isAsync;  // set apart from `done`, which finish() empties
  // Progress through the gate; guarded by the engine's mu_ (an annotation
  // cannot name it from here), as are the members of an asynchronous
  // request below.
  State state = State::kQueued;

  // An asynchronous request (CallAsync) has a callback instead of a waiting
  // thread. Whoever claims it (claimLocked) runs the callback; only that
  // caller touches it.
  CallDone done;
  std::string id;
  bool claimed = false;
  std::optional<std::multimap<Clock::time_point, OutgoingPtr>::iterator> deadlineAt;

  // What a waiting sender waits for, on a lock of its own so that waking one
  // sender never contends with the others. Never held with the engine's mu_.
  Mutex mu;
  CondVar cv;
  bool gateGranted GUARDED_BY(mu) = false;
  bool writeDone GUARDED_BY(mu) = false;  // its batch was written or failed
  Error writeErr GUARDED_BY(mu);
  std::optional<RPCResponse> reply GUARDED_BY(mu);
  // Set after any of the above changed (or the engine ended), for a sender
  // that polls before it sleeps.
  std::atomic<bool> signalled{false};

  bool async() const { return isAsync; }

  // Called after releasing mu.
  void wake() {
    signalled.store(true, std::memory_order_release);
    cv.notifyOne();
  }
};

Engine::Engine(std::unique_ptr<Child> child, LogFunc logf) : child_(std::move(child)), logf_(std::move(logf)) {}

Engine::~Engine() {
  kill();
  if (waiter_.joinable()) {
    waiter_.join();  // it also interrupts the output readers
  } else {
    child_->stdoutPipe()->interrupt();
    child_->stderrPipe()->interrupt();
  }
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

std::string Engine::nextRequestId() {
  return "korvo-" + std::to_string(seq_.fetch_add(1, std::memory_order_relaxed) + 1);
}

Result<RPCResponse> Engine::Call(const Context& ctx, std::string_view method, const json::value* params) {
  RETURN_IF_ERROR(ctx.err());
  std::string id = nextRequestId();
  std::string line = encodeMessage(id, method, params);
  return exchange(ctx, std::move(id), std::move(line), true);
}

void Engine::CallAsync(Clock::time_point deadline, std::string_view method, const json::value* params,
                       CallDone done) {
  std::string id = nextRequestId();
  auto self = std::make_shared<Outgoing>(encodeMessage(id, method, params), true, std::move(done));
  self->id = std::move(id);
  Error refused;
  bool takeGate = false;
  bool wakeSweeper = false;
  {
    MutexLock lock(&mu_);
    if (done_.load()) {
      refused = engineStoppedError();
    } else if (!inputBroken_.ok()) {
      refused = inputBroken_;
    } else if (Clock::now() >= deadline) {
      refused = deadlineExceededError();
    } else {
      pending_.emplace(self->id, self);
      self->deadlineAt = deadlines_.emplace(deadline, self);
      if (deadline < sweepAt_) {
        sweepAt_ = deadline;
        wakeSweeper = true;
      }
      queue_.push_back(self);
      if (!gateHeld_ && !Burst::putOff(this, [e = shared_from_this()] { e->flushQueued(); })) {
        gateHeld_ = true;
        takeGate = true;
      }
    }
  }
  if (!refused.ok()) {
    finish(self, refused);
    return;
  }
  if (wakeSweeper) sweepCv_.notifyAll();
  // This thread writes the queue (its own line first in it) and whatever
  // asynchronous lines arrive meanwhile.
  if (takeGate) passGate();
}

Error Engine::Notify(std::string_view method, const json::value* params) {
  Context ctx = Context::background().withTimeout(kNotifyTimeout);
  Result<RPCResponse> r = exchange(ctx, std::string(), encodeMessage("", method, params), false);
  return r.ok() ? Error() : r.error();
}

void Engine::Stop() {
  kill();
  Context bounded = Context::background().withTimeout(kStopWait);
  MutexLock lock(&mu_);
  bounded.wait(&mu_, &doneCv_, [this] { return done_.load(); }).discard();
}

Result<RPCResponse> Engine::exchange(const Context& ctx, std::string id, std::string line, bool wantReply) {
  using State = Outgoing::State;
  auto self = std::make_shared<Outgoing>(std::move(line), wantReply);
  // A notification is registered too, so the end of the process wakes it;
  // its key (unique while registered) can never be a request id.
  if (!wantReply) id = strformat("notify:%x", reinterpret_cast<uintptr_t>(self.get()));
  bool haveGate = false;
  {
    MutexLock lock(&mu_);
    if (done_.load()) return engineStoppedError();
    if (!inputBroken_.ok()) return inputBroken_;
    pending_.emplace(id, self);
    if (wantReply) ++requestsWaiting_;
    if (gateHeld_) {
      queue_.push_back(self);
    } else {
      gateHeld_ = true;
      self->state = State::kGate;
      haveGate = true;
    }
  }

  Result<RPCResponse> out = engineStoppedError();
  bool ctxEnded = false;
  for (;;) {
    if (haveGate) {
      haveGate = false;
      Error err = writeOwnBatch(ctx, self);
      if (!err.ok()) {
        ctxEnded = !ctx.err().ok();
        out = err;
        break;
      }
      if (!wantReply) {
        out = RPCResponse();
        break;
      }
    }
    if (wantReply && requestsWaiting_.load(std::memory_order_relaxed) == 1) {
      // Alone, the round trip is short; polling saves a sleep and a wake-up.
      const Clock::time_point until = Clock::now() + kLoneCallerSpin;
      while (!self->signalled.load(std::memory_order_acquire) && Clock::now() < until) std::this_thread::yield();
    }
    self->signalled.store(false, std::memory_order_relaxed);
    MutexLock lock(&self->mu);
    Error err = ctx.wait(&self->mu, &self->cv, [&] {
      self->mu.assertHeld();
      return self->reply.has_value() || self->gateGranted || self->writeDone || done_.load();
    });
    if (self->reply) {
      out = std::move(*self->reply);
      break;
    }
    if (self->writeDone && !self->writeErr.ok()) {
      out = self->writeErr;
      break;
    }
    if (self->writeDone && !wantReply) {
      out = RPCResponse();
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
    if (self->gateGranted) {
      self->gateGranted = false;
      haveGate = true;
    }
  }

  bool killEngine = false;
  bool hadGate = false;
  {
    MutexLock lock(&mu_);
    // Part of this line may already be in the pipe; the stream cannot be
    // trusted after a torn line, so the engine has to go.
    killEngine = ctxEnded && self->state == State::kWriting;
    hadGate = forgetLocked(self, id);
    if (wantReply) --requestsWaiting_;
  }
  if (hadGate) passGate();
  if (killEngine) kill();
  return out;
}

Error Engine::writeOwnBatch(const Context& ctx, const OutgoingPtr& self) {
  using State = Outgoing::State;
  std::vector<OutgoingPtr> batch;
  {
    MutexLock lock(&mu_);
    // On these early returns the sender still holds the gate; forgetting it
    // passes the gate on.
    if (done_.load()) return engineStoppedError();
    // The context may have ended while this message waited for the gate.
    RETURN_IF_ERROR(ctx.err());
    // Everything queued goes out with this line, in arrival order.
    batch.reserve(queue_.size() + 1);
    batch.push_back(self);
    for (OutgoingPtr& o : queue_) {
      if (o != self) batch.push_back(std::move(o));
    }
    queue_.clear();
    for (const OutgoingPtr& o : batch) o->state = State::kWriting;
  }
  Error err = writeLines(&ctx, batch, self);
  passGate();
  // When this sender's context ended during the write, the failure is the
  // kill it caused: report the context's error.
  if (!err.ok() && !ctx.err().ok()) return ctx.err();
  return err;
}

Error Engine::writeLines(const Context* ctx, const std::vector<OutgoingPtr>& batch, const OutgoingPtr& self) {
  using State = Outgoing::State;
  Error err;
  {
    MutexLock lock(&mu_);
    if (done_.load()) {
      err = engineStoppedError();
    } else if (!inputBroken_.ok()) {
      err = inputBroken_;
    }
  }
  if (err.ok()) {
    std::string joined;
    std::string_view bytes = batch.front()->line;
    if (batch.size() > 1) {
      size_t total = 0;
      for (const OutgoingPtr& o : batch) total += o->line.size();
      joined.reserve(total);
      for (const OutgoingPtr& o : batch) joined += o->line;  // lines are immutable
      bytes = joined;
    }
    std::optional<OnCancel> killOnCancel;
    // A write still blocked when the sender's context ends would hold every
    // later message: end the engine, which also makes the write return.
    // Asynchronous requests are watched by the sweeper instead.
    if (ctx != nullptr) killOnCancel.emplace(*ctx, [this] { kill(); });
    err = child_->stdinPipe()->write(bytes);
    killOnCancel.reset();
    if (!err.ok()) {
      err = wrap("write to engine: %w", err);
      kill();  // a torn line leaves the engine's input unusable
    }
  }

  std::vector<OutgoingPtr> failedAsync;
  {
    MutexLock lock(&mu_);
    if (!err.ok() && inputBroken_.ok() && !done_.load()) inputBroken_ = err;
    for (const OutgoingPtr& o : batch) {
      if (o->state == State::kWriting) o->state = err.ok() ? State::kWritten : State::kFailed;
      if (!err.ok() && o->async() && claimLocked(o)) failedAsync.push_back(o);
    }
  }
  // A request keeps waiting for its reply; only failures and notifications
  // need waking.
  for (const OutgoingPtr& o : batch) {
    if (o == self || o->async() || (err.ok() && o->wantReply)) continue;
    {
      MutexLock lock(&o->mu);
      o->writeDone = true;
      o->writeErr = err;
    }
    o->wake();
  }
  for (const OutgoingPtr& o : failedAsync) finish(o, err);
  return err;
}

void Engine::passGate() {
  using State = Outgoing::State;
  for (;;) {
    std::vector<OutgoingPtr> batch;
    OutgoingPtr next;
    {
      MutexLock lock(&mu_);
      if (queue_.empty() || done_.load()) {
        // After the end the waiter has already answered everyone queued.
        queue_.clear();
        gateHeld_ = false;
        return;
      }
      if (!queue_.front()->async()) {
        // A waiting sender writes the next batch itself; it stays in the
        // queue until it takes it.
        next = queue_.front();
        next->state = State::kGate;
      } else {
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        for (const OutgoingPtr& o : batch) o->state = State::kWriting;
      }
    }
    if (next) {
      grantGate(next);
      return;
    }
    writeLines(nullptr, batch, nullptr).discard();
  }
}

void Engine::flushQueued() {
  {
    MutexLock lock(&mu_);
    if (gateHeld_ || queue_.empty()) return;
    gateHeld_ = true;
  }
  passGate();
}

void Engine::grantGate(const OutgoingPtr& next) {
  {
    MutexLock lock(&next->mu);
    next->gateGranted = true;
  }
  next->wake();
}

bool Engine::forgetLocked(const OutgoingPtr& self, const std::string& id) {
  using State = Outgoing::State;
  pending_.erase(id);
  if (self->state != State::kQueued && self->state != State::kGate) return false;
  auto it = std::find(queue_.begin(), queue_.end(), self);
  if (it != queue_.end()) queue_.erase(it);
  const bool hadGate = self->state == State::kGate;
  self->state = State::kFailed;
  return hadGate;
}

bool Engine::claimLocked(const OutgoingPtr& o) {
  using State = Outgoing::State;
  if (o->claimed) return false;
  o->claimed = true;
  pending_.erase(o->id);
  if (o->deadlineAt) {
    deadlines_.erase(*o->deadlineAt);
    o->deadlineAt.reset();
  }
  if (o->state == State::kQueued) {
    // Never written: it must not reach the engine after its caller was told
    // it failed.
    auto it = std::find(queue_.begin(), queue_.end(), o);
    if (it != queue_.end()) queue_.erase(it);
    o->state = State::kFailed;
  }
  return true;
}

void Engine::finish(const OutgoingPtr& o, Result<RPCResponse> result) {
  CallDone done = std::move(o->done);
  try {
    done(std::move(result));
  } catch (...) {
    // A callback that throws loses its own answer and nothing else.
  }
}

void Engine::sweepDeadlines() {
  using State = Outgoing::State;
  MutexLock lock(&mu_);
  for (;;) {
    if (done_.load()) return;
    const Clock::time_point now = Clock::now();
    std::vector<OutgoingPtr> expired;
    bool torn = false;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      OutgoingPtr o = deadlines_.begin()->second;
      if (o->state == State::kWriting) torn = true;
      claimLocked(o);  // also drops the deadline entry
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
  size_t cap = kReadBufferStart;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t start = 0;  // first byte of the current line
  size_t end = 0;    // end of the bytes read
  size_t scanned = 0;  // bytes before this hold no line feed

  // Replies decoded from one read are looked up under one lock; each sender
  // is then handed its reply under its own lock and woken after it.
  std::vector<std::pair<std::string, RPCResponse>> replies;
  auto decodeLine = [&replies](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Result<RPCResponse> r = parseRPCResponse(line);
    if (!r.ok() || r->id.empty()) return;
    std::optional<std::string> id = rawJsonText(r->id);
    if (!id) return;  // numeric ids are never ours
    replies.emplace_back(std::move(*id), std::move(r).value());
  };
  std::vector<std::pair<OutgoingPtr, RPCResponse*>> found;
  auto deliver = [&] {
    if (replies.empty()) return;
    {
      MutexLock lock(&mu_);
      for (auto& [id, reply] : replies) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        OutgoingPtr o = it->second;
        // A repeated reply to an asynchronous request finds it claimed.
        if (o->async() && !claimLocked(o)) continue;
        found.emplace_back(std::move(o), &reply);
      }
    }
    for (auto& [o, reply] : found) {
      if (o->async()) {
        finish(o, std::move(*reply));
        continue;
      }
      {
        MutexLock lock(&o->mu);
        if (o->reply) continue;  // a repeated reply
        o->reply = std::move(*reply);
      }
      o->wake();
    }
    replies.clear();
    found.clear();
  };

  Error readErr;
  for (;;) {
    char* nl;
    while ((nl = static_cast<char*>(std::memchr(buf.get() + scanned, '\n', end - scanned))) != nullptr) {
      const size_t at = static_cast<size_t>(nl - buf.get());
      decodeLine(std::string_view(buf.get() + start, at - start));
      start = scanned = at + 1;
    }
    deliver();
    scanned = end;
    if (start == end) {
      // Everything consumed: start over at the front, and give back the
      // room a very long line needed.
      start = scanned = end = 0;
      if (cap > 16 * kReadBufferStart) {
        buf.reset(new char[kReadBufferStart]);
        cap = kReadBufferStart;
      }
    }
    if (end - start > kMaxEngineLine) {
      readErr = errorf("line longer than %d bytes", static_cast<int64_t>(kMaxEngineLine));
      break;
    }
    if (end == cap) {
      const size_t held = end - start;
      // Grow only when the line itself fills the buffer; else slide it down.
      size_t newCap = cap;
      if (held * 2 > cap) newCap = std::min(cap * 2, kMaxEngineLine + 1);
      if (newCap != cap) {
        std::unique_ptr<char[]> bigger(new char[newCap]);
        std::memcpy(bigger.get(), buf.get() + start, held);
        buf = std::move(bigger);
        cap = newCap;
      } else {
        std::memmove(buf.get(), buf.get() + start, held);
      }
      start = 0;
      scanned = end = held;
    }
    Result<size_t> n = pipe->read(buf.get() + end, cap - end);
    if (!n.ok()) {
      readErr = n.error();
      break;
    }
    if (*n == 0) {
      if (end > start) decodeLine(std::string_view(buf.get() + start, end - start));
      deliver();
      break;
    }
    end += *n;
  }
  if (!readErr.ok() && logf_) logf_("error", "Engine output stream: " + readErr.message());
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
    for (auto& [id, o] : pending_) waiting.push_back(o);
    for (const OutgoingPtr& o : waiting) {
      if (o->async() && claimLocked(o)) claimed.push_back(o);
    }
    doneCv_.notifyAll();
  }
  sweepCv_.notifyAll();
  for (const OutgoingPtr& o : waiting) {
    if (o->async()) continue;
    // Taking the sender's lock orders the store of done_ before its next
    // check, so the notification cannot be missed.
    { MutexLock lock(&o->mu); }
    o->wake();
  }
  for (const OutgoingPtr& o : claimed) finish(o, engineStoppedError());
  // A descendant that escaped the group may still hold the pipes open; the
  // readers end once what the engine wrote is consumed.
  child_->stdoutPipe()->interrupt();
  child_->stderrPipe()->interrupt();
}

Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                             const std::string& script, const std::string& workDir,
                                             Engine::LogFunc logf, std::vector<std::string> env) {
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
  try {
    engine->reader_ = std::thread([e = engine.get()] { e->readStdout(); });
    engine->errForwarder_ = std::thread([e = engine.get()] { e->forwardStderr(); });
    engine->waiter_ = std::thread([e = engine.get()] { e->waitForExit(); });
    engine->sweeper_ = std::thread([e = engine.get()] { e->sweepDeadlines(); });
  } catch (const std::system_error& ex) {
    return errorf("start engine threads: %s", ex.what());  // the destructor ends the process
  }

  json::object clientInfo;
  clientInfo["name"] = kClientName;
  clientInfo["version"] = defaultBuildSettings().version;
  json::object init;
  init["protocolVersion"] = kProtocolVersion;
  init["capabilities"] = json::object();
  init["clientInfo"] = std::move(clientInfo);
  const json::value initParams(std::move(init));
  Result<RPCResponse> r = engine->Call(ctx, "initialize", &initParams);
  if (!r.ok()) {
    engine->Stop();
    return wrap("MCP initialization: %w", r.error());
  }
  if (r->error) {
    engine->Stop();
    return errorf("MCP initialization: %s", r->error->message);
  }
  if (Error err = engine->Notify("notifications/initialized"); !err.ok()) {
    engine->Stop();
    return err;
  }
  const json::value listParams = json::object();  // braces would make an array
  r = engine->Call(ctx, "tools/list", &listParams);
  if (!r.ok()) {
    engine->Stop();
    return r.error();
  }
  if (r->error) {
    engine->Stop();
    return errorf("tools/list: %s", r->error->message);
  }
  Result<json::array> tools = decodeToolList(r->result);
  if (!tools.ok()) {
    engine->Stop();
    return tools.error();
  }
  if (tools->empty()) {
    engine->Stop();
    return Error::make("engine advertised no tools");
  }
  engine->tools_ = std::move(tools).value();
  return engine;
}

}  // namespace korvo
