/*
 * Builds failed errors as shared, immutable Rep blocks and walks the chain that wrapError links
 * through their causes.
 */
#include "base/error.h"

namespace korvo {

namespace {
const std::string kEmpty;
}  // namespace

Error Error::make(std::string message) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::native(Domain domain, int64_t code, std::string message) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->domain = domain;
  rep->code = code;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const {
  return rep_ ? rep_->message : kEmpty;
}

Error wrapError(std::string message, const Error& cause) {
  Error e;
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  // A successful cause is dropped, so cause() stays null and a walk of the chain ends here.
  if (!cause.ok()) rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

bool is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr && !e->ok(); e = e->cause()) {
    // Compares identity, not text: two errors made with the same message differ, copies of one
    // match.
    if (e->sameAs(sentinel)) return true;
  }
  return false;
}

}  // namespace korvo
