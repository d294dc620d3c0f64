// Lock annotations: which lock guards a member, and which lock a function
// expects held. Under clang they become its thread-safety attributes; under
// GCC they expand to nothing and stay as checked documentation in the code.
#ifndef VANTLE_BASE_THREAD_ANNOTATIONS_H_
#define VANTLE_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VANTLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTLE_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with lock held.
#define GUARDED_BY(lock) VANTLE_THREAD_ANNOTATION(guarded_by(lock))
// The pointee of the member is read and written only with lock held.
#define PT_GUARDED_BY(lock) VANTLE_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock(s) exclusively.
#define REQUIRES(...) VANTLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds the lock(s) at least for reading.
#define REQUIRES_SHARED(...) VANTLE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) VANTLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to lock.
#define RETURN_CAPABILITY(lock) VANTLE_THREAD_ANNOTATION(lock_returned(lock))
// The lock is taken after the named ones.
#define ACQUIRED_AFTER(...) VANTLE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

#endif  // VANTLE_BASE_THREAD_ANNOTATIONS_H_
