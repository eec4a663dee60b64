// Threads. The calculation engine and the file writeback start them; each
// joins every thread it starts.
#pragma once

#include <functional>
#include <memory>

namespace os {

class Thread {
 public:
  // Throws std::system_error when the system cannot start the thread.
  explicit Thread(std::function<void()> body);
  // The same, answering null instead of throwing when the thread cannot start.
  static std::unique_ptr<Thread> TryStart(std::function<void()> body);
  ~Thread();  // joins when still joinable
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void Join();
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
