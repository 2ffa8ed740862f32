// A child program for the platform tests: `platform_helper MODE ARGS...`.
// It prints "key value" lines on standard output, flushed one by one, so a
// test can follow what it does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/codec.h"
#include "platform/child_process.h"
#include "platform/child_registry.h"
#include "platform/command_line.h"
#include "platform/shell.h"

namespace {

using korvo::Child;
using korvo::ChildOptions;

long ownPid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts another helper the way an ordinary program would (no containment of
// its own), inheriting our standard handles.
bool spawnPlain(const char* self, const char* mode) {
#ifdef _WIN32
  return _spawnl(_P_NOWAIT, self, self, mode, nullptr) != -1;
#else
  pid_t pid;
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  return posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0;
#endif
}

// Ends this process at once: no destructor or atexit handler runs, as when
// the host crashes or is killed.
[[noreturn]] void dieAbruptly() {
#ifdef _WIN32
  std::_Exit(9);
#else
  ::raise(SIGKILL);
  std::_Exit(9);
#endif
}

std::unique_ptr<Child> startSleeper(const char* self) {
  ChildOptions o;
  o.program = self;
  o.args = {"sleep"};
  auto child = Child::start(o);
  if (!child.ok()) {
    say("error " + child.error().message());
    std::exit(2);
  }
  return std::move(child).value();
}

bool endsWithin(Child& child, int seconds) {
  auto ctx = korvo::Context::background().withTimeout(std::chrono::seconds(seconds));
  return child.wait(ctx).ok();
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  const std::vector<std::string> args = korvo::programArguments(rawArgc, rawArgv);
  const int argc = static_cast<int>(args.size());
  std::vector<const char*> argvStore;
  for (const std::string& a : args) argvStore.push_back(a.c_str());
  const char* const* argv = argvStore.data();
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const char* self = argv[0];

  if (mode == "sleep") {
    say("sleeping " + std::to_string(ownPid()));
    sleepForever();
  }
  if (mode == "print-exit") {  // print-exit CODE LINE...: odd lines to stderr
    for (int i = 3; i < argc; ++i) {
      FILE* f = (i - 3) % 2 == 0 ? stdout : stderr;
      std::fprintf(f, "%s\n", argv[i]);
      std::fflush(f);
    }
    return std::atoi(argv[2]);
  }
  if (mode == "args") {  // each argument hex-encoded, one per line
    for (int i = 2; i < argc; ++i) say("arg " + korvo::hexEncode(argv[i]));
    return 0;
  }
  if (mode == "env") {  // env NAME...
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      say(std::string(argv[i]) + (v != nullptr ? "=" + std::string(v) : " unset"));
    }
    return 0;
  }
  if (mode == "write-file") {  // write-file PATH: "done" plus how we were started
    std::ofstream out(argv[2]);
#ifdef _WIN32
    out << "done\n";
#else
    out << "done ppid=" << ::getppid() << " sid=" << ::getsid(0) << " pid=" << ::getpid() << "\n";
#endif
    return out.good() ? 0 : 1;
  }
  if (mode == "echo-stdin") {
    std::string line;
    while (std::getline(std::cin, line)) say("got " + line);
    return 0;
  }
  if (mode == "tree") {  // a grandchild in our own containment, then wait
    if (!spawnPlain(self, "sleep")) return 2;
    say("parent " + std::to_string(ownPid()));
    sleepForever();
  }
  if (mode == "parent") {  // a contained child; "die" on stdin ends us abruptly
    std::unique_ptr<Child> child = startSleeper(self);
    if (auto err = korvo::attachChild(child.get()); !err.ok()) return 2;
    say("child " + std::to_string(child->pid()));
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "die") dieAbruptly();
    }
    sleepForever();
  }
  if (mode == "shutdown") {  // what closeChildRegistry does to old and new children
    std::unique_ptr<Child> before = startSleeper(self);
    if (auto err = korvo::attachChild(before.get()); !err.ok()) return 2;
    korvo::closeChildRegistry();
    say(std::string("before-ended ") + (endsWithin(*before, 10) ? "yes" : "no"));
    std::unique_ptr<Child> after = startSleeper(self);
    korvo::Error err = korvo::attachChild(after.get());
    say("attach " + (err.ok() ? std::string("ok") : err.message()));
    say(std::string("after-ended ") + (endsWithin(*after, 10) ? "yes" : "no"));
    return 0;
  }
  if (mode == "startup-error") {
    korvo::showStartupError(std::string("Korvo\0 Share", 12), std::string("cannot\0 start", 13));
    return 0;
  }
#ifndef _WIN32
  if (mode == "fds") {  // descriptors above 2 that we were given
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 2;
    std::string list;
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(d)) continue;
      list += " " + std::to_string(fd);
    }
    ::closedir(d);
    say("fds" + list);
    return 0;
  }
#endif
  return 2;
}
