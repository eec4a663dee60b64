// Processes (posix_spawn, no shell), named shared memory (shm_open + mmap)
// and named manual-reset events (a process-shared mutex and condition
// variable in a small shared segment).
#include "platform/os/ipc.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/internal.h"
#include "platform/os/system.h"
#include "platform/os/text.h"

// Runs child programs and lets processes share memory and events by name. The three functions at
// the end clear the caller's pointer first and fill it on success. Shared memory and events take
// one route: ObjectName builds a POSIX name from the UTF-16 one, then MapObject creates or opens
// the segment and reports whether this call made it. That report decides ownership, because the
// object that made a segment also unlinks its name when destroyed. An event is an EventBlock in
// such a segment: its creator initialises it and then publishes a ready mark, which openers wait
// for before they touch the mutex.
extern char** environ;

namespace os {

namespace {

using internal::StatusFromErrno;

// ---- processes ---------------------------------------------------------

class PosixProcess : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  ~PosixProcess() override { Poll(); }  // reaps it when it has already ended
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  // Blocks in waitpid when waiting forever; waitpid takes no timeout, so a limited wait polls and
  // sleeps in turns.
  bool Wait(uint32_t timeoutMs) override {
    if (ended_) return true;
    if (timeoutMs == UINT32_MAX) {
      int status = 0;
      for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) return Finish(status);
        if (r < 0 && errno != EINTR) return Lost();
      }
    }
    // ClockTicks is used as nanoseconds. The cast matters: 5000 ms is 5,000,000,000 ns, which no
    // longer fits in 32 bits.
    uint64_t deadline = ClockTicks() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
    // The pauses run 1, 2, 4, 8, 16, 32 and then 20 ms, so a short run is noticed quickly and a
    // long one costs few wake-ups.
    for (uint32_t pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
      // Polling comes before the clock check, so a timeout of 0 still reports a program that has
      // ended.
      if (Poll()) return true;
      uint64_t now = ClockTicks();
      if (now >= deadline) return false;
      uint64_t leftMs = (deadline - now) / 1000000ull;
      // The last pause is cut to the time left. Less than a full millisecond divides down to 0 and
      // is raised to 1, which keeps the loop from spinning.
      SleepMs(static_cast<uint32_t>(leftMs < pause ? (leftMs ? leftMs : 1) : pause));
    }
  }

  // The exit status once ended (128 + signal number when killed); -1 before.
  int ExitCode() override {
    if (!ended_) Poll();
    return ended_ ? exitCode_ : -1;
  }

 private:
  bool Poll() {
    // After the child is reaped its pid may be given to another process, so waitpid must not be
    // called with it again.
    if (ended_) return true;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return Finish(status);
      if (r == 0) return false;
      if (errno != EINTR) return Lost();
    }
  }
  bool Finish(int status) {
    ended_ = true;
    // An exit with 3 gives 3; a kill by SIGKILL (9) gives 137.
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exitCode_ = 128 + WTERMSIG(status);
    return true;
  }
  bool Lost() {  // reaped elsewhere: it has ended, status unknown
    ended_ = true;
    exitCode_ = -1;
    return true;
  }

  pid_t pid_;
  bool ended_ = false;
  // Stays -1 when the status was lost, so -1 alone does not prove that the program is still
  // running.
  int exitCode_ = -1;
};

// ---- names -------------------------------------------------------------

// A POSIX object name: '/' and the name with separators made '_'.
Status ObjectName(std::u16string_view name, const char* suffix, std::string* out) {
  if (name.empty() || name.find(u'\0') != std::u16string_view::npos) return Status::Invalid;
  std::optional<std::string> utf8 = Utf16ToUtf8(name);
  // The limit counts UTF-8 bytes. With the leading slash and ".event" the result is at most 207
  // bytes, below the 255 that Linux allows.
  if (!utf8 || utf8->size() > 200) return Status::Invalid;
  // "Local\Upd" becomes "/Local_Upd". Names that differ just in '/', '\\' or '_' therefore reach
  // the same object.
  for (char& c : *utf8) {
    if (c == '/' || c == '\\') c = '_';
  }
  *out = "/" + *utf8 + suffix;
  return Status::Ok;
}

// ---- shared memory -----------------------------------------------------

class PosixSharedMemory : public SharedMemory {
 public:
  PosixSharedMemory(void* data, size_t size, std::string unlinkName)
      : data_(data), size_(size), unlinkName_(std::move(unlinkName)) {}
  ~PosixSharedMemory() override {
    ::munmap(data_, size_);
    // Unlinking removes the name alone; processes that have the memory mapped keep using it.
    if (!unlinkName_.empty()) ::shm_unlink(unlinkName_.c_str());
  }
  PosixSharedMemory(const PosixSharedMemory&) = delete;
  PosixSharedMemory& operator=(const PosixSharedMemory&) = delete;

  void* Data() override { return data_; }
  size_t Size() const override { return size_; }

 private:
  void* data_;
  // The length that was mapped, which munmap needs again. An object that already existed may be
  // larger.
  size_t size_;
  std::string unlinkName_;  // the creator removes the name when done
};

// Opens or creates a shared object of at least size bytes and maps it.
// *created tells whether this call made it (and so owns the name).
Status MapObject(const std::string& posixName, size_t size, bool create, void** data, bool* created) {
  *created = false;
  if (size == 0) return Status::Invalid;
  int fd = -1;
  if (create) {
    // O_EXCL lets one of several racing processes create the object; the others get EEXIST and
    // open it below.
    fd = ::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) *created = true;
    else if (errno != EEXIST) return StatusFromErrno(errno);
  }
  if (fd < 0) {
    fd = ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return StatusFromErrno(errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The status is taken before close, which may overwrite errno.
    Status s = StatusFromErrno(errno);
    ::close(fd);
    return s;
  }
  // A new object has length 0, so it is grown here, and ftruncate fills it with zeros. A larger
  // existing object keeps its length.
  if (static_cast<uint64_t>(st.st_size) < size) {
    // Only a creator may grow it; mapping past the end of an opened object
    // would fault on first touch.
    if (!create || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      Status s = create ? StatusFromErrno(errno) : Status::Invalid;
      ::close(fd);
      if (*created) ::shm_unlink(posixName.c_str());
      return s;
    }
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor, so the descriptor is closed whether or not mmap worked.
  Status s = p == MAP_FAILED ? StatusFromErrno(errno) : Status::Ok;
  ::close(fd);
  if (s != Status::Ok) {
    if (*created) ::shm_unlink(posixName.c_str());
    return s;
  }
  *data = p;
  return Status::Ok;
}

// ---- events ------------------------------------------------------------

constexpr uint32_t kEventReady = 0x45564E54;  // set once the creator has initialised it

// Lives in shared memory, so the processes using it must agree on this layout. A new segment is
// zeroed, so ready differs from kEventReady until InitEventBlock is done. The mutex guards
// signalled.
struct EventBlock {
  std::atomic<uint32_t> ready;
  uint32_t signalled;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

class PosixNamedEvent : public NamedEvent {
 public:
  PosixNamedEvent(EventBlock* block, std::string unlinkName)
      : block_(block), unlinkName_(std::move(unlinkName)) {}
  // The mutex and condition variable are not destroyed here, since other processes may still be
  // using them.
  ~PosixNamedEvent() override {
    ::munmap(block_, sizeof(EventBlock));
    if (!unlinkName_.empty()) ::shm_unlink(unlinkName_.c_str());
  }
  PosixNamedEvent(const PosixNamedEvent&) = delete;
  PosixNamedEvent& operator=(const PosixNamedEvent&) = delete;

  void Set() override {
    Lock();
    block_->signalled = 1;
    // Wakes all current waiters. The flag stays 1 until Reset, so later waits return at once.
    pthread_cond_broadcast(&block_->cond);
    pthread_mutex_unlock(&block_->mutex);
  }

  void Reset() override {
    Lock();
    block_->signalled = 0;
    pthread_mutex_unlock(&block_->mutex);
  }

  bool Wait(uint32_t timeoutMs) override {
    timespec deadline{};
    // Must be the clock that InitEventBlock gives the condition variable, or the deadline would be
    // measured against another time base.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (timeoutMs != UINT32_MAX) {
      deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
      deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
      // The nanoseconds must stay below one second. 1500 ms added to 10.7 s gives 11 s and
      // 1,200,000,000 ns, carried to 12.2 s.
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
    }
    Lock();
    // Condition variables can wake without a Set, so the flag is checked again after each wake-up.
    while (!block_->signalled) {
      int r = timeoutMs == UINT32_MAX ? pthread_cond_wait(&block_->cond, &block_->mutex)
                                      : pthread_cond_timedwait(&block_->cond, &block_->mutex, &deadline);
      // The wait has returned with the mutex held. Unlocking without marking it consistent would
      // make it unusable for everyone.
      if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&block_->mutex);
      } else if (r == ETIMEDOUT) {
        break;
      } else if (r != 0 && r != EINTR) {
        break;
      }
    }
    // Read under the lock after the loop, so a Set that lands just as the time runs out still
    // counts.
    bool set = block_->signalled != 0;
    pthread_mutex_unlock(&block_->mutex);
    return set;
  }

 private:
  void Lock() {
    // A peer that died holding the lock leaves it robustly recoverable.
    if (pthread_mutex_lock(&block_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&block_->mutex);
  }

  EventBlock* block_;
  std::string unlinkName_;
};

bool InitEventBlock(EventBlock* b, bool initiallySet) {
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  if (pthread_mutexattr_init(&ma) != 0) return false;
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  bool ok = pthread_mutex_init(&b->mutex, &ma) == 0;
  pthread_mutexattr_destroy(&ma);
  if (!ok || pthread_condattr_init(&ca) != 0) return false;
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  ok = pthread_cond_init(&b->cond, &ca) == 0;
  pthread_condattr_destroy(&ca);
  if (!ok) return false;
  b->signalled = initiallySet ? 1 : 0;
  // Must come last: the release store pairs with the acquire load in OpenNamedEvent, so an opener
  // that sees the mark also sees the finished mutex, condition variable and flag.
  b->ready.store(kEventReady, std::memory_order_release);
  return true;
}

}  // namespace

Status StartProcess(std::u16string_view program, const std::vector<std::u16string>& args,
                    std::unique_ptr<Process>* out) {
  out->reset();
  std::string path;
  if (Status s = internal::NativePath(program, &path); s != Status::Ok) return s;
  std::vector<std::string> argStore;
  argStore.push_back(path);
  for (const std::u16string& a : args) {
    if (a.find(u'\0') != std::u16string::npos) return Status::Invalid;
    std::optional<std::string> utf8 = Utf16ToUtf8(a);
    if (!utf8) return Status::Invalid;
    argStore.push_back(std::move(*utf8));
  }
  std::vector<char*> argv;
  // Pointers are taken once argStore is complete, because a later push_back could move the strings
  // and leave them dangling.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn (not spawnp): the program is a path, never looked up.
  int err = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself instead of setting errno.
  if (err != 0) return StatusFromErrno(err);
  *out = std::make_unique<PosixProcess>(pid);
  return Status::Ok;
}

Status OpenSharedMemory(std::u16string_view name, size_t size, bool create,
                        std::unique_ptr<SharedMemory>* out) {
  out->reset();
  std::string posixName;
  if (Status s = ObjectName(name, "", &posixName); s != Status::Ok) return s;
  void* data = nullptr;
  bool created = false;
  if (Status s = MapObject(posixName, size, create, &data, &created); s != Status::Ok) return s;
  *out = std::make_unique<PosixSharedMemory>(data, size, created ? posixName : std::string());
  return Status::Ok;
}

Status OpenNamedEvent(std::u16string_view name, bool create, bool initiallySet,
                      std::unique_ptr<NamedEvent>* out) {
  out->reset();
  std::string posixName;
  // The suffix keeps an event apart from shared memory of the same name.
  if (Status s = ObjectName(name, ".event", &posixName); s != Status::Ok) return s;
  void* data = nullptr;
  bool created = false;
  if (Status s = MapObject(posixName, sizeof(EventBlock), create, &data, &created); s != Status::Ok) {
    return s;
  }
  auto* block = static_cast<EventBlock*>(data);
  // initiallySet takes effect just for the creator; an existing event keeps its state.
  if (created) {
    if (!InitEventBlock(block, initiallySet)) {
      ::munmap(data, sizeof(EventBlock));
      ::shm_unlink(posixName.c_str());
      return Status::IO;
    }
  } else {
    // The creator may still be setting it up.
    for (int i = 0; block->ready.load(std::memory_order_acquire) != kEventReady; ++i) {
      // Gives up after 1000 sleeps of 1 ms, about a second. The name is left in place because this
      // call did not create it.
      if (i == 1000) {
        ::munmap(data, sizeof(EventBlock));
        return Status::IO;
      }
      SleepMs(1);
    }
  }
  *out = std::make_unique<PosixNamedEvent>(block, created ? posixName : std::string());
  return Status::Ok;
}

}  // namespace os
