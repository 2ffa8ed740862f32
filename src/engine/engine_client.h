// The engine child process and its JSON-RPC client: launch and handshake,
// concurrent calls multiplexed over the one stdin/stdout pipe pair, replies
// routed by text id. Call, Notify, Stop, Alive and tools are safe from any
// thread at once; the Engine is shared (std::shared_ptr) by its callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "engine/rpc_message.h"
#include "platform/child_process.h"

namespace korvo {

// The error of every call that ends because the engine process ended.
const Error& engineStoppedError();  // "local engine stopped"

// Longest line accepted from the engine's standard output (64 MiB).
inline constexpr size_t kMaxEngineLine = 64 * 1024 * 1024;
// Standard-error lines are logged cut to this many bytes plus "…".
inline constexpr size_t kMaxEngineErrLine = 600;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

  // Ends the process and joins the background threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sends one request and waits for its reply, the end of ctx or the end of
  // the process. A JSON-RPC error reply is a response with `error` set, not
  // an error. params, when given, is the request's `params`.
  Result<RPCResponse> Call(const Context& ctx, std::string_view method, const json::value* params = nullptr)
      EXCLUDES(mu_);
  // What CallAsync reports: as Call's result.
  using CallDone = std::function<void(Result<RPCResponse>)>;
  // Sends one request without waiting for it. `done` runs exactly once: with
  // the reply, with "local engine stopped" when the process ends, with the
  // write's error, or with deadlineExceededError() once `deadline` passes (a
  // request still queued then is never sent; one torn mid-write ends the
  // engine). It runs on one of the engine's threads or on a thread that is
  // sending (this one too, before CallAsync returns), so it must be short,
  // must not call into this engine and must not hold the last reference to
  // it.
  void CallAsync(Clock::time_point deadline, std::string_view method, const json::value* params, CallDone done)
      EXCLUDES(mu_);
  // Sends one notification under its own 3-second deadline.
  Error Notify(std::string_view method, const json::value* params = nullptr) EXCLUDES(mu_);
  // Ends the process and waits until it has ended, at most 3 s.
  void Stop() EXCLUDES(mu_);
  // True until the process has ended.
  bool Alive() const { return !done_.load(std::memory_order_acquire); }

  // The tools the engine advertised at launch; fixed for its life.
  const json::array& tools() const { return tools_; }
  int64_t pid() const { return child_->pid(); }

 private:
  friend Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                                      const std::string& script, const std::string& workDir,
                                                      LogFunc logf, std::vector<std::string> env);

  // One message on its way to the engine, and for a request its reply. Owned
  // by the sending thread; shared so a batch being written can outlive a
  // sender that gave up.
  struct Outgoing;
  using OutgoingPtr = std::shared_ptr<Outgoing>;

  Engine(std::unique_ptr<Child> child, LogFunc logf);

  // "korvo-<n>": text ids, so a numeric reply id is never taken for ours.
  std::string nextRequestId();

  // Registers (for a request under id) and queues one line, then waits for
  // the first of: the reply (requests) or the write (notifications), the end
  // of the process, the end of ctx.
  Result<RPCResponse> exchange(const Context& ctx, std::string id, std::string line, bool wantReply)
      EXCLUDES(mu_);
  // Writes `self`'s line and everything queued behind it, then passes the
  // gate on; `self` holds the gate. Returns the outcome for `self`.
  Error writeOwnBatch(const Context& ctx, const OutgoingPtr& self) EXCLUDES(mu_);
  // Writes one batch taken from the queue (marked kWriting) and settles its
  // members: failures are reported, successful requests wait for replies.
  // `ctx`, when given, ends the engine if it ends during the write.
  Error writeLines(const Context* ctx, const std::vector<OutgoingPtr>& batch, const OutgoingPtr& self)
      EXCLUDES(mu_);
  // Called by the gate holder when it has nothing of its own left to write:
  // hands the gate to the oldest queued sender that waits on a thread of its
  // own, writes the queue itself while the oldest queued message has no such
  // thread (CallAsync), or frees the gate.
  void passGate() EXCLUDES(mu_);
  // Writes what is queued unless a gate holder will (a burst's put-off step).
  void flushQueued() EXCLUDES(mu_);
  // Tells a sender that it now holds the gate.
  void grantGate(const OutgoingPtr& next) EXCLUDES(mu_);
  // Removes `self` from the queue and the pending map; true when `self`
  // held the gate, which the caller must then passGate().
  bool forgetLocked(const OutgoingPtr& self, const std::string& id) REQUIRES(mu_);
  // Takes an asynchronous request out of every table, once: true for the
  // one caller that must now run its callback.
  bool claimLocked(const OutgoingPtr& o) REQUIRES(mu_);
  // Runs a claimed request's callback.
  static void finish(const OutgoingPtr& o, Result<RPCResponse> result);
  void kill();

  void readStdout();
  void forwardStderr();
  void waitForExit();
  // Ends asynchronous requests whose deadline passed.
  void sweepDeadlines() EXCLUDES(mu_);

  const std::unique_ptr<Child> child_;
  const LogFunc logf_;
  json::array tools_;  // set once by LaunchEngine before the engine is shared
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> requestsWaiting_{0};  // requests registered, for the lone-caller poll

  // State below is protected by mu_. Callers, the reader and the waiter take
  // it only for lookups and hand-offs; nothing writes, reads or waits on the
  // process while holding it, and it is never held together with a sender's
  // own lock (Outgoing::mu).
  mutable Mutex mu_;
  CondVar doneCv_;  // notified when done_ is set
  std::unordered_map<std::string, OutgoingPtr> pending_ GUARDED_BY(mu_);
  // The write gate: true while one sender writes. Messages sent meanwhile
  // wait in queue_; the gate passes to the oldest of them, which writes all
  // queued lines in one batch.
  bool gateHeld_ GUARDED_BY(mu_) = false;
  std::deque<OutgoingPtr> queue_ GUARDED_BY(mu_);
  // Why the input pipe cannot be used any more; set by the first failed write.
  Error inputBroken_ GUARDED_BY(mu_);
  // Deadlines of asynchronous requests, earliest first, and when the sweeper
  // wakes next. New requests wake it only when they are due before that, so
  // a steady stream of calls costs it no wake-ups.
  std::multimap<Clock::time_point, OutgoingPtr> deadlines_ GUARDED_BY(mu_);
  Clock::time_point sweepAt_ GUARDED_BY(mu_) = Clock::time_point::max();
  CondVar sweepCv_;

  std::thread reader_;
  std::thread errForwarder_;
  std::thread waiter_;
  std::thread sweeper_;
};

// Starts executable with the script as its only argument in workDir with
// exactly env, registers it with the child registry, starts the reader, the
// standard-error forwarder and the waiter, and completes the MCP handshake
// and tool listing under ctx. A failed launch leaves no process behind.
Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                             const std::string& script, const std::string& workDir,
                                             Engine::LogFunc logf, std::vector<std::string> env);

}  // namespace korvo
