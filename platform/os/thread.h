// Threads. The calculation engine is the only user; it joins every thread it starts.
#pragma once

#include <functional>
#include <memory>

namespace os {

class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();  // joins when still joinable
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void Join();
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
