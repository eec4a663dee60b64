/*
 * Checks the operating system services: GUIDs, clocks, the executable's folder, machine figures,
 * native libraries, the debug break and threads. Values that differ from run to run are tested by
 * format, lower bound or relation to each other; fixed inputs are compared exactly. The executable
 * folder override is state shared by the process, so its test puts it back before ending.
 */
#include "platform/os/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>

#include "platform/os/text.h"
#include "platform/os/thread.h"

namespace {

TEST(Guid, FormatAndVersionBits) {
  // The 4 opening the third group is the version of a random GUID, and 8, 9, A or B opening the
  // fourth is its variant. The third group is in lower case, the others in upper case.
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9a-f]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  for (int i = 0; i < 200; ++i) {
    os::Guid g = os::NewGuid();
    std::string text = os::GuidText(g);
    // 32 hex digits, 4 hyphens and 2 braces.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
  }
}

// The text lists the bytes in storage order, with no byte swapping of the leading groups.
TEST(Guid, TextFollowsTheBytes) {
  os::Guid g{{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(os::GuidText(g), "{01234567-89AB-cdef-FEDC-BA9876543210}");
}

TEST(Guid, Unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) seen.insert(os::GuidText(os::NewGuid()));
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(Clock, MonotonicAndInNanoseconds) {
  EXPECT_EQ(os::ClockFrequency(), 1000000000u);
  uint64_t prev = os::ClockTicks();
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = os::ClockTicks();
    // Equal readings are allowed, since two calls may fall within one tick.
    ASSERT_GE(now, prev);
    prev = now;
  }
  uint64_t before = os::ClockTicks();
  os::SleepMs(5);
  // 5 ms is 5,000,000 ns. A busy machine may sleep longer, so no upper bound is set.
  EXPECT_GE(os::ClockTicks() - before, 5000000u);  // a lower bound only
  EXPECT_GT(os::WallTimeSeconds(), 1577836800);     // after 2020-01-01
}

TEST(ExecutableDirectory, FolderOfThisBinaryAndOverride) {
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(os::ExecutableDirectory(), os::Utf8ToUtf16(exe.parent_path().string()).value());
  os::SetExecutableDirectoryOverride(u"/opt/host/");
  // The trailing slash of the override is dropped, matching the form of the real folder.
  EXPECT_EQ(os::ExecutableDirectory(), u"/opt/host");
  os::SetExecutableDirectoryOverride(u"");
  EXPECT_EQ(os::ExecutableDirectory(), os::Utf8ToUtf16(exe.parent_path().string()).value());
}

TEST(Machine, FiguresArePlausible) {
  EXPECT_GE(os::ProcessorCount(), 1u);
  EXPECT_NE(os::CurrentProcessId(), 0u);
  EXPECT_NE(os::CurrentThreadId(), 0u);
  // Filling 8 MiB with ones writes to every page, so the memory is resident when the figures are
  // taken.
  std::vector<char> touch(8 << 20, 1);  // make the figures move off zero
  os::MemoryFigures m = os::ProcessMemory();
  EXPECT_GE(m.workingSet, 8u << 20);
  EXPECT_GE(m.peakWorkingSet, m.workingSet);
  EXPECT_GT(m.privateBytes, 0u);
  std::string d = os::Describe();
  EXPECT_NE(d.find("processors"), std::string::npos) << d;
  EXPECT_EQ(d.find('\n'), std::string::npos);
  os::YieldThread();
}

TEST(NativeLibrary, LoadSymbolFree) {
  std::string error;
  void* lib = os::LoadNativeLibrary(u"libm.so.6", &error);
  ASSERT_NE(lib, nullptr) << error;
  using CosFn = double (*)(double);
  // The symbol comes back as an untyped address; the cast must match the C signature of cos.
  auto fn = reinterpret_cast<CosFn>(os::NativeSymbol(lib, "cos"));
  ASSERT_NE(fn, nullptr);
  EXPECT_DOUBLE_EQ(fn(0.0), 1.0);
  EXPECT_EQ(os::NativeSymbol(lib, "no_such_symbol_here"), nullptr);
  os::FreeNativeLibrary(lib);

  EXPECT_EQ(os::LoadNativeLibrary(u"/no/such/lib.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(os::LoadNativeLibrary(std::u16string{0xD800}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(os::NativeSymbol(nullptr, "cos"), nullptr);
  os::FreeNativeLibrary(nullptr);
}

TEST(DebugBreakDeathTest, RaisesSigtrap) {
  // The threadsafe style runs the test binary again for the child, which avoids forking with other
  // threads alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(os::DebugBreak(), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST(Thread, RunsAndJoins) {
  std::atomic<int> sum{0};
  {
    std::vector<std::unique_ptr<os::Thread>> threads;
    for (int i = 1; i <= 8; ++i) {
      // i is captured by value because the loop changes it; sum is shared by reference and must
      // outlive the threads.
      threads.push_back(std::make_unique<os::Thread>([&sum, i] { sum += i; }));
    }
    threads[0]->Join();
    threads[0]->Join();  // a second join is harmless
  }  // the rest join in their destructors
  // Read after the block has joined all 8 threads, so 1 + 2 + ... + 8 = 36 is complete.
  EXPECT_EQ(sum.load(), 36);
}

}  // namespace
