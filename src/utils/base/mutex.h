#pragma once
// A mutex the compiler checks: members written `T x GUARDED_BY(mu_);` may be touched only while
// `mu_` is held, which clang's -Wthread-safety proves at build time (the `thread-safety` preset);
// other compilers read the annotations as nothing. Use MutexLock for a scope, Lock, TryLock and
// Unlock only where a scope cannot express it, and std::condition_variable_any to wait on a Mutex
// (in a `while` loop: the analysis cannot see the lock held inside a predicate lambda).
//
// Threads: as std::mutex. Failure: none (std::mutex's own).

#include <mutex>

#if defined(__clang__)
#define KELDO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELDO_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) KELDO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELDO_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELDO_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KELDO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELDO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KELDO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELDO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utils {

class KELDO_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KELDO_THREAD_ANNOTATION(acquire_capability()) { mu_.lock(); }
  void Unlock() KELDO_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }
  bool TryLock() KELDO_THREAD_ANNOTATION(try_acquire_capability(true)) { return mu_.try_lock(); }
  // For std::condition_variable_any, which locks and unlocks through these names.
  void lock() KELDO_THREAD_ANNOTATION(acquire_capability()) { mu_.lock(); }
  void unlock() KELDO_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class KELDO_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex* mu) KELDO_THREAD_ANNOTATION(acquire_capability(mu)) : mu_(mu) {
    mu_->Lock();
  }
  ~MutexLock() KELDO_THREAD_ANNOTATION(release_capability()) { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace utils
