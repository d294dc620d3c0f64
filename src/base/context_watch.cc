#include "base/context_watch.h"

namespace vantle {

ContextWatch::ContextWatch(const Context& ctx, std::function<void()> onEnd) {
  auto [watched, stop] = WithCancel(ctx);
  stop_ = std::move(stop);
  thread_ = std::thread([ctx, watched = std::move(watched), onEnd = std::move(onEnd)] {
    watched.Wait();
    // The watch's own stop ends watched too; only the caller's end acts.
    if (ctx.Done()) onEnd();
  });
}

ContextWatch::~ContextWatch() { Stop(); }

void ContextWatch::Stop() {
  if (!thread_.joinable()) return;
  stop_();
  thread_.join();
}

}  // namespace vantle
