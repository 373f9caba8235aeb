// A mutex that clang's thread-safety analysis knows, and the annotations
// that name what it guards. libstdc++'s std::mutex carries none, so fields
// marked GUARDED_BY a std::mutex would go unchecked. Other compilers see
// plain declarations.
#pragma once

#include <mutex>

#if defined(__clang__)
#define HELPER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HELPER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HELPER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HELPER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HELPER_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) HELPER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HELPER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HELPER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HELPER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace helper::http {

class CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex for its scope; Unlock lets go of it early.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AnnotatedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  void Unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  AnnotatedMutex& mutex_;
  bool held_ = true;
};

}  // namespace helper::http
