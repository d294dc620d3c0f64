// Lock annotations: which lock guards a member, and which lock a function
// expects held, takes or releases. Under clang they become its thread-safety
// attributes, which `make test` checks with -Wthread-safety on every tier;
// under GCC they expand to nothing. They take effect on the annotated lock
// types of base/mutex.h, not on the standard library's own.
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

// The class is a lock (name: "mutex", "shared mutex").
#define CAPABILITY(name) VANTLE_THREAD_ANNOTATION(capability(name))
// The class holds the locks its constructor takes until it is destroyed.
#define SCOPED_CAPABILITY VANTLE_THREAD_ANNOTATION(scoped_lockable)
// The function takes the lock(s) exclusively (none named: the object itself)
// and returns with them held.
#define ACQUIRE(...) VANTLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the lock(s) for reading and returns with them held.
#define ACQUIRE_SHARED(...) VANTLE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function takes the lock(s) exclusively when it returns the given value.
#define TRY_ACQUIRE(...) VANTLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function releases the lock(s), held on entry.
#define RELEASE(...) VANTLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function releases the lock(s), held for reading on entry.
#define RELEASE_SHARED(...) VANTLE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// From the call on, the analysis takes the lock as held (no run-time check).
#define ASSERT_CAPABILITY(lock) VANTLE_THREAD_ANNOTATION(assert_capability(lock))
// The same for a lock held for reading.
#define ASSERT_SHARED_CAPABILITY(lock) VANTLE_THREAD_ANNOTATION(assert_shared_capability(lock))
// The function's body is not checked; its declaration still is. Every use
// says in a line why the analysis cannot follow the body.
#define NO_THREAD_SAFETY_ANALYSIS VANTLE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VANTLE_BASE_THREAD_ANNOTATIONS_H_
