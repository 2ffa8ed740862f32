// Reading a descriptor on an HTTP server's I/O thread (HttpServer::loop()),
// for output whose reader would otherwise need a thread of its own and a
// hand-off to that server for every reply. IoLoop and IoReadWatch may be
// used from any thread, also after their server is gone.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvo {

class IoReadWatch;

// A handle on one server's I/O loop; copies share it, and an empty one
// (default-constructed) stands for no loop. The loop runs from the server's
// start() to its shutdown(); a watch still on it then ends.
class IoLoop {
 public:
  // Each chunk read, on the loop's thread; false ends the watch (nothing
  // more is reported).
  using OnData = std::function<bool(std::string_view chunk)>;
  // The end of the watch, once, on the loop's thread: empty at the end of
  // the stream or after IoReadWatch::interrupt(), else why reading ended (a
  // read error, the loop's end: is(err, ioLoopStoppedError())).
  using OnEnd = std::function<void(const Error& err)>;

  struct State;

  IoLoop() = default;
  explicit IoLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  explicit operator bool() const { return state_ != nullptr; }

  // True on the loop's own thread.
  bool inLoopThread() const;

  // Reads fd on the loop until the end of its stream, a read error, the
  // loop's end or the watch's stop. The descriptor stays the caller's: it is
  // switched to non-blocking mode and released, never closed, and must stay
  // open until the watch has stopped. The callbacks are kept until the last
  // reference to the watch goes and must not own it. Fails when the loop is
  // not running, and everywhere but POSIX.
  Result<IoReadWatch> watchRead(int fd, OnData onData, OnEnd onEnd) const;

 private:
  std::shared_ptr<State> state_;
};

// The end of every watch that its loop's shutdown ended.
const Error& ioLoopStoppedError();  // "I/O loop stopped"

// Owns one watch on a loop. Its methods may run on several threads at once;
// moving it may not.
class IoReadWatch {
 public:
  struct State;

  IoReadWatch() = default;
  IoReadWatch(IoReadWatch&&) noexcept = default;
  // Stops the watch held before.
  IoReadWatch& operator=(IoReadWatch&& other) noexcept;
  ~IoReadWatch() { stop(); }

  // Takes the descriptor off the loop; no end is reported after it was
  // called, and when it returns no callback runs any more (but the one that
  // called it). On the loop's thread it acts at once, and bytes the loop has
  // taken from the descriptor but not handed over yet are lost. Elsewhere it
  // waits for the loop's thread, which first hands over a read already under
  // way, so the rest of the stream is left whole in the descriptor. Safe
  // after the watch ended and after the loop ended.
  void stop();
  // Ends the watch soon, without waiting, as if the stream had ended there:
  // for a thread that must not wait on the loop's thread. What was not read
  // by then stays in the descriptor.
  void interrupt();

 private:
  friend class IoLoop;
  explicit IoReadWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvo
