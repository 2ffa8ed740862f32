#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace korvo {
namespace {

// The name the system now holds for the calling thread, or nothing where it
// keeps none.
std::string currentThreadName() {
#if defined(_WIN32)
  using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return "";
  PWSTR wide = nullptr;
  if (FAILED(get(GetCurrentThread(), &wide)) || wide == nullptr) return "";
  std::string out;
  for (PWSTR p = wide; *p != 0; ++p) out += static_cast<char>(*p);
  LocalFree(wide);
  return out;
#else
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "";
  return name;
#endif
}

// Linux refuses a name over 15 bytes as a whole, so a long one must arrive
// cut rather than not at all; Windows keeps it whole.
TEST(ThreadName, ShortAndLongNamesReachTheSystem) {
  struct Case {
    const char* name;
    const char* onLinux;
    const char* onWindows;
  };
  const Case cases[] = {
      {"http-io", "http-io", "http-io"},
      {"engine-stdout", "engine-stdout", "engine-stdout"},
      {"a-name-of-twenty-two!", "a-name-of-twent", "a-name-of-twenty-two!"},
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread t([&] {
      nameThisThread(c.name);
      seen = currentThreadName();
    });
    t.join();
#if defined(_WIN32)
    EXPECT_EQ(seen, c.onWindows) << c.name;
#elif defined(__linux__)
    EXPECT_EQ(seen, c.onLinux) << c.name;
#endif
  }
}

}  // namespace
}  // namespace korvo
