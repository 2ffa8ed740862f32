/*
 * Hands a thread's name to pthreads.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace korvo {

void nameThisThread(const char* name) {
#if defined(__linux__)
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  // strncpy writes no terminator when the name fills all 15 bytes.
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
#elif defined(__APPLE__)
  pthread_setname_np(name);
#else
  (void)name;
#endif
}

}  // namespace korvo
