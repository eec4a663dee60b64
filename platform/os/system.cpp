/*
 * Answers questions about the process and the machine from Linux sources: /proc files, sysconf,
 * the clocks and the dynamic loader. Most functions are independent and keep nothing between
 * calls; the one shared state is the executable folder override, guarded by a mutex. Failures show
 * up as empty, zero or null results rather than a Status. Describe draws several of the figures
 * together into one line of text.
 */
#include "platform/os/system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/os/text.h"

namespace os {

namespace {

// Guards g_exeOverride, which may be set on one thread while another reads it.
std::mutex g_exeMutex;
std::u16string g_exeOverride;

// Reads a small /proc file whole; empty on failure.
std::string ReadProcFile(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    // A bound on memory; the text is cut soon after 1 MiB.
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

// Value in kB of a "Key:   123 kB" line of /proc/self/status, in bytes.
uint64_t StatusFigure(const std::string& status, const char* key) {
  // The key must stand at the start of a line, so a hit inside another line is passed over.
  // "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616; a missing key or number gives 0.
  size_t at = status.find(key);
  while (at != std::string::npos && at != 0 && status[at - 1] != '\n') at = status.find(key, at + 1);
  if (at == std::string::npos) return 0;
  unsigned long long kb = 0;
  if (std::sscanf(status.c_str() + at + std::strlen(key), " %llu", &kb) != 1) return 0;
  return static_cast<uint64_t>(kb) * 1024;
}

uint64_t NowNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Fills all n bytes whatever fails: getrandom first, then /dev/urandom, then a generator. Each
// stage goes on at done, so bytes already obtained are kept.
void RandomBytes(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (done == n) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && done < n) {
    ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  if (fd >= 0) ::close(fd);
  // Last resort so that two GUIDs still differ: clock and address bits.
  uint64_t mix = NowNanos(CLOCK_MONOTONIC) ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                 reinterpret_cast<uintptr_t>(out);
  for (; done < n; ++done) {
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a multiply-and-add generator repeat after
    // short periods.
    out[done] = static_cast<uint8_t>(mix >> 56);
  }
}

std::string HumanBytes(uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  }
  return buf;
}

}  // namespace

std::u16string ExecutableDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_exeMutex);
    if (!g_exeOverride.empty()) return g_exeOverride;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // Keeps the slash only when the program lies in the root, where the folder is "/" itself.
  path.resize(slash == 0 ? 1 : slash);
  return Utf8ToUtf16Lossy(path);
}

// Trailing separators are dropped so that the override has the same form as the computed folder; a
// lone "/" stays.
void SetExecutableDirectoryOverride(std::u16string dir) {
  std::lock_guard<std::mutex> lock(g_exeMutex);
  while (dir.size() > 1 && (dir.back() == u'/' || dir.back() == u'\\')) dir.pop_back();
  g_exeOverride = std::move(dir);
}

// Counts the processors this process may run on, which can be fewer than the machine has. If that
// fails, the online count serves, and at the least 1.
unsigned ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::gettid()); }

void SleepMs(uint32_t ms) {
  // 2500 ms becomes 2 s and 500000000 ns; tv_nsec must stay below one second. A signal cuts the
  // sleep short, and the loop then sleeps only what is left.
  timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void YieldThread() { sched_yield(); }

uint64_t ClockTicks() { return NowNanos(CLOCK_MONOTONIC); }

// ClockTicks counts nanoseconds, hence 10^9 ticks per second; the two must change together.
uint64_t ClockFrequency() { return 1000000000ull; }

int64_t WallTimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void* AllocAlignedMemory(size_t bytes) {
  // Twice the size, then the parts before and after the aligned run go back.
  void* raw = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to a multiple of bytes, which works only for a power of two. With bytes 0x200000 and
  // start 0x100000, aligned is 0x200000; the head up to there and the tail from 0x400000 to
  // 0x500000 are unmapped.
  const uintptr_t aligned = (start + bytes - 1) & ~(static_cast<uintptr_t>(bytes) - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * bytes;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  void* memory = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the memory works the same.
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

void FreeAlignedMemory(void* memory, size_t bytes) {
  // bytes must be the size given to AllocAlignedMemory, since munmap releases just the range it is
  // told.
  if (memory != nullptr) ::munmap(memory, bytes);
}

MemoryFigures ProcessMemory() {
  MemoryFigures m;
  std::string status = ReadProcFile("/proc/self/status");
  m.workingSet = StatusFigure(status, "VmRSS:");
  m.peakWorkingSet = StatusFigure(status, "VmHWM:");
  // statm: size resident shared text lib data dirty, in pages; "data" is
  // the private data and stack the process has committed.
  std::string statm = ReadProcFile("/proc/self/statm");
  unsigned long long pages[6] = {};
  if (std::sscanf(statm.c_str(), "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2],
                  &pages[3], &pages[4], &pages[5]) == 6) {
    long page = sysconf(_SC_PAGESIZE);
    // The sixth field counts pages, so it is scaled by the page size, or by 4096 if that is
    // unknown.
    m.privateBytes = static_cast<uint64_t>(pages[5]) * static_cast<uint64_t>(page > 0 ? page : 4096);
  }
  // Keeps the peak from falling below the current figure, for instance when the peak line is
  // missing and read as 0.
  if (m.peakWorkingSet < m.workingSet) m.peakWorkingSet = m.workingSet;
  return m;
}

Guid NewGuid() {
  Guid g{};
  RandomBytes(g.bytes, sizeof g.bytes);
  // Replaces the high four bits and keeps the random low ones: 0xB7 becomes 0x47. The next line
  // does the same with two bits, 0xFF becoming 0xBF.
  g.bytes[6] = static_cast<uint8_t>((g.bytes[6] & 0x0F) | 0x40);  // version 4
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

std::string GuidText(const Guid& g) {
  const uint8_t* b = g.bytes;
  // The first three groups are put together high byte first, so the text shows the bytes in stored
  // order.
  unsigned data1 = (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) | (unsigned{b[2]} << 8) | b[3];
  unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  unsigned data3 = (unsigned{b[6]} << 8) | b[7];
  char buf[64];
  // The third group is lower case in the stored form.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
                data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// Returns null on failure and fills error if the caller passed one. An embedded NUL is refused
// because dlopen would see a shortened path.
void* LoadNativeLibrary(std::u16string_view path, std::string* error) {
  std::optional<std::string> p = Utf16ToUtf8(path);
  if (!p || p->empty() || p->find('\0') != std::string::npos) {
    if (error) *error = "invalid library path";
    return nullptr;
  }
  for (char& c : *p) {
    if (c == '\\') c = '/';
  }
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  void* lib = dlopen(p->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib && error) {
    const char* e = dlerror();
    *error = e ? e : "cannot load library";
  }
  return lib;
}

void* NativeSymbol(void* library, const char* name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

void FreeNativeLibrary(void* library) {
  if (library) dlclose(library);
}

void DebugBreak() { std::raise(SIGTRAP); }

std::string Describe() {
  std::string out = "os layer: ";
  utsname u{};
  if (uname(&u) == 0) {
    out += std::string(u.sysname) + " " + u.release + " " + u.machine;
  } else {
    out += "POSIX";
  }
  out += ", " + std::to_string(ProcessorCount()) + " processors";
  struct sysinfo si{};
  if (sysinfo(&si) == 0) {
    // totalram is counted in units of mem_unit bytes; the cast makes the product 64 bits wide.
    out += ", " + HumanBytes(static_cast<uint64_t>(si.totalram) * si.mem_unit) + " memory";
  }
  out += ", " + HumanBytes(ProcessMemory().workingSet) + " resident";
  return out;
}

}  // namespace os
