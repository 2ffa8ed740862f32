// Deferred replies and running a handler outside a server; no I/O here.
#include <stdexcept>
#include <utility>

#include "base/http.h"
#include "base/mutex.h"

namespace korvo {

struct HttpDeferredReply::State {
  State(HttpResponse r, HttpReplyRoute route) : res(std::move(r)), route(std::move(route)) {}
  ~State() {
    MutexLock lock(&mu);  // uncontended: the last copy is going
    if (route) route(std::nullopt);  // dropped unsent
  }

  HttpResponse res;
  // Emptied by the first send, which delivers; copies may race to send.
  Mutex mu;
  HttpReplyRoute route GUARDED_BY(mu);
};

HttpDeferredReply HttpResponse::defer() {
  if (deferred_) throw std::logic_error("http: reply deferred twice");
  if (!makeRoute_) throw std::logic_error("http: no route for a deferred reply");
  HttpReplyRoute route = makeRoute_();
  makeRoute_ = nullptr;
  HttpResponse moved = std::move(*this);  // carries no route and is not deferred
  moved.setBurst(nullptr);  // the worker's burst stays with the running handler
  deferred_ = true;
  HttpDeferredReply out;
  out.state_ = std::make_shared<HttpDeferredReply::State>(std::move(moved), std::move(route));
  return out;
}

HttpResponse& HttpDeferredReply::response() {
  if (!state_) throw std::logic_error("http: empty deferred reply");
  return state_->res;
}

void HttpDeferredReply::send() {
  if (!state_) return;
  // Copies share the state; the first send takes the route, so a second
  // one (or the drop at the end) has nothing left to deliver.
  HttpReplyRoute route;
  {
    MutexLock lock(&state_->mu);
    route = std::exchange(state_->route, nullptr);
  }
  if (route) route(std::move(state_->res));
}

std::optional<HttpResponse> runHandler(const HttpHandler& handler, const HttpRequest& req) {
  struct Slot {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<HttpResponse> reply GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  HttpResponse res;
  res.setReplyRoute([slot] {
    return [slot](std::optional<HttpResponse> r) {
      {
        MutexLock lock(&slot->mu);
        slot->reply = std::move(r);
        slot->done = true;
      }
      slot->cv.notifyAll();
    };
  });
  handler(req, res);
  if (!res.deferred()) return res;
  MutexLock lock(&slot->mu);
  while (!slot->done) slot->cv.wait(&slot->mu);
  return std::move(slot->reply);
}

}  // namespace korvo
