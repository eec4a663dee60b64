/*
 * Wraps std::thread behind Impl, so the header need not include <thread>; construction starts the
 * body at once.
 */
#include "platform/os/thread.h"

#include <system_error>
#include <thread>

namespace os {

struct Thread::Impl {
  std::thread thread;
};

Thread::Thread(std::function<void()> body) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread(std::move(body));
}

std::unique_ptr<Thread> Thread::TryStart(std::function<void()> body) {
  try {
    // Only failure to start becomes null; other exceptions, such as std::bad_alloc, still reach
    // the caller.
    return std::make_unique<Thread>(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  // A thread cannot join itself; that would only throw.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

}  // namespace os
