// Calculation worker threads: how many a calculation uses, and the threads
// of one calculation, which a wave wakes and which run one routine each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/thread.h"
#include "vorn/vornexport.h"

namespace qor {

// 1 on a one-processor machine, else one less than the processors, at most 64.
VORN_API int WorkerCountForProcessors(unsigned processors);

// The count calculations use: the machine's, computed once, unless a test or
// benchmark set another (SetCalcWorkerCount; 0 gives the machine's back).
VORN_API int CalcWorkerCount();
// Returns the count set before (0 when none was).
VORN_API int SetCalcWorkerCount(int count);

// Starts one worker thread; null when it cannot. Tests replace it to refuse
// threads; null restores the system's. Returns the previous starter.
using WorkerThreadStarter = std::unique_ptr<os::Thread> (*)(std::function<void()> body);
VORN_API WorkerThreadStarter SetWorkerThreadStarter(WorkerThreadStarter starter);

// The threads of one calculation. Each wave runs the routine once for every
// worker index: index 0 on the calling thread, which is running already and
// would only wait, the others on threads of their own; a worker whose thread
// could not be started runs on the calling thread after all started ones
// have finished the wave. The routine must not throw. The threads end with
// the object.
class VORN_API CWaveWorkers {
 public:
  CWaveWorkers(int count, std::function<void(int)> routine);
  ~CWaveWorkers();
  CWaveWorkers(const CWaveWorkers&) = delete;
  CWaveWorkers& operator=(const CWaveWorkers&) = delete;

  void RunWave();
  int Count() const { return static_cast<int>(threads_.size()) + 1; }
  // Threads started; the calling thread is not counted.
  int StartedCount() const { return started_; }

 private:
  void Loop(int index);

  std::function<void(int)> routine_;
  // Of the indices from 1; null where the thread could not be started.
  std::vector<std::unique_ptr<os::Thread>> threads_;
  int started_ = 0;
  // Guard wave_, running_ and stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t wave_ = 0;
  int running_ = 0;
  bool stop_ = false;
};

}  // namespace qor
