// Clang thread-safety attributes; empty for other compilers.
#pragma once

#if defined(__clang__)
#define KORVO_TSA(x) __attribute__((x))
#else
#define KORVO_TSA(x)
#endif

#define CAPABILITY(x) KORVO_TSA(capability(x))
#define SCOPED_CAPABILITY KORVO_TSA(scoped_lockable)
// Covers the variable itself; for a pointer, what it points to needs PT_GUARDED_BY.
#define GUARDED_BY(x) KORVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KORVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVO_TSA(acquired_after(__VA_ARGS__))
// The caller must hold the lock on entry and still holds it on return.
#define REQUIRES(...) KORVO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVO_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) KORVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVO_TSA(locks_excluded(__VA_ARGS__))
// Makes the analysis take the lock as held after the call, without acquiring it.
#define ASSERT_CAPABILITY(x) KORVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) KORVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVO_TSA(no_thread_safety_analysis)
