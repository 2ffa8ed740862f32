// Keeping the computer from sleeping while a permanent connection is wanted.
// KeepAwake's methods are safe from any thread; calls are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvo {

class KeepAwake {
 public:
  // The holder used on POSIX: systemd-inhibit blocking sleep for as long as
  // its `sleep infinity` child runs.
  static std::vector<std::string> defaultHolder();

  // holder: the command that blocks sleep while it runs (POSIX; its program
  // missing from the system means "nothing to do"). Windows uses
  // SetThreadExecutionState on a thread of its own and ignores it.
  explicit KeepAwake(std::vector<std::string> holder = defaultHolder());
  // Releases the request.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Requests (true) or withdraws (false) the sleep block; repeating a value
  // changes nothing.
  Error set(bool awake);

  // POSIX: the pid of the running holder, 0 when none. Windows: 0.
  int64_t holderPid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide KeepAwake: keepSystemAwake(false) at shutdown releases it.
Error keepSystemAwake(bool awake);

}  // namespace korvo
