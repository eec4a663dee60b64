/*
 * Settles how many workers a calculation uses and keeps a set of threads that sleep between waves.
 * RunWave raises the wave number under the mutex and wakes them; each started thread runs the
 * routine with its index and counts itself off, while the caller runs index 0 and then waits for
 * the count to reach zero.
 */
#include "calc/workers.h"

#include <algorithm>
#include <atomic>

#include "platform/os/system.h"

namespace qor {

namespace {

std::atomic<int> g_workerCount{0};

std::unique_ptr<os::Thread> StartSystemThread(std::function<void()> body) {
  return os::Thread::TryStart(std::move(body));
}

std::atomic<WorkerThreadStarter> g_starter{&StartSystemThread};

}  // namespace

int WorkerCountForProcessors(unsigned processors) {
  // 0 is treated as one processor; 8 give 7 workers and 100 give 64.
  if (processors <= 1) return 1;
  return static_cast<int>(std::min(processors - 1, 64u));
}

int CalcWorkerCount() {
  const int set = g_workerCount.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const int machine = WorkerCountForProcessors(os::ProcessorCount());
  return machine;
}

int SetCalcWorkerCount(int count) {
  return g_workerCount.exchange(std::clamp(count, 0, 64), std::memory_order_relaxed);
}

WorkerThreadStarter SetWorkerThreadStarter(WorkerThreadStarter starter) {
  return g_starter.exchange(starter != nullptr ? starter : &StartSystemThread);
}

CWaveWorkers::CWaveWorkers(int count, std::function<void(int)> routine) : routine_(std::move(routine)) {
  // Count 4 makes three places for indices 1 to 3; 1 or less leaves the caller alone.
  threads_.resize(static_cast<size_t>(std::max(count, 1) - 1));
  const WorkerThreadStarter starter = g_starter.load();
  for (size_t k = 0; k < threads_.size(); ++k) {
    const int index = static_cast<int>(k) + 1;
    threads_[k] = starter([this, index] { Loop(index); });
    if (threads_[k] != nullptr) ++started_;
  }
}

CWaveWorkers::~CWaveWorkers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread != nullptr) thread->Join();
  }
}

void CWaveWorkers::RunWave() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set together with wave_, since a worker may count itself off soon after seeing the new
    // number.
    running_ = started_;
    ++wave_;
  }
  // Woken outside the lock, the workers do not block on it at once.
  if (started_ > 0) wake_.notify_all();
  routine_(0);
  {
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [this] { return running_ == 0; });
  }
  for (size_t k = 0; k < threads_.size(); ++k) {
    if (threads_[k] == nullptr) routine_(static_cast<int>(k) + 1);
  }
}

void CWaveWorkers::Loop(int index) {
  // A thread that gets going only after wave 1 was announced still finds 1 != 0 and joins it.
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    wake_.wait(hold, [&] { return stop_ || wave_ != seen; });
    if (stop_) return;
    seen = wave_;
    hold.unlock();
    routine_(index);
    hold.lock();
    if (--running_ == 0) done_.notify_all();
  }
}

}  // namespace qor
