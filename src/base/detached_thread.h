// Threads that nobody joins, created detached from the start.
#ifndef VANTLE_BASE_DETACHED_THREAD_H_
#define VANTLE_BASE_DETACHED_THREAD_H_

#include <functional>

#include "base/error.h"

namespace vantle {

// Runs body on a new thread created in the detached state, so the thread is
// never detached after the fact (when it may already have ended). body is
// destroyed on that thread once it returns; an exception leaving body ends the
// process, as on any thread. Fails with the errno of the creation (body is
// then destroyed on the calling thread).
Status StartDetachedThread(std::move_only_function<void()> body);

}  // namespace vantle

#endif  // VANTLE_BASE_DETACHED_THREAD_H_
