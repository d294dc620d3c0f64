/*
 * Starts a pthread in the detached state, passing the body through a heap-allocated move-only
 * function. Ownership of that allocation passes to the new thread only when creation succeeds;
 * otherwise it is freed here.
 */
#include "base/detached_thread.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

namespace vantle {
namespace {

void* RunDetachedBody(void* arg) {
  // Retaking ownership here destroys the body, and whatever it captured, on this thread once it
  // returns.
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Status StartDetachedThread(std::move_only_function<void()> body) {
  std::unique_ptr<std::move_only_function<void()>> owned;
  try {
    owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return Fail(Error::Errno(ENOMEM, "start thread"));
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Fail(Error::Errno(rc, "start thread"));
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Creation is tried only when the detach attribute was set, so a thread is never started
  // joinable.
  if (rc == 0) rc = pthread_create(&thread, &attr, RunDetachedBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(Error::Errno(rc, "start thread"));
  // Released only after pthread_create succeeded; on any failure, owned frees the body on this
  // thread.
  owned.release();  // the new thread owns it now
  return Ok();
}

}  // namespace vantle
