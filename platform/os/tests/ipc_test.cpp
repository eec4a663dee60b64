/*
 * Runs process start, named shared memory and named events against the real operating system, both
 * within one process and across fork. Tests of named objects take a fresh name, create the object
 * under it and open it again by that name to show that the state is shared. A forked child reports
 * through its exit code, because a failed expectation there would not reach the parent's test
 * result; the parent collects the code with WaitChild.
 */
#include "platform/os/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/system.h"

namespace {

using os::Status;

// The process id separates concurrent runs and the counter separates calls within one run, so a
// test does not open another's object. Characters are widened one by one, so base must be ASCII.
// The counter is unsynchronized, so call this from one thread at a time.
std::u16string UniqueName(const char* base) {
  static int counter = 0;
  std::string s = std::string("vorn-test-") + base + "-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++);
  return std::u16string(s.begin(), s.end());
}

// Repeats waitpid when it fails, as it does when a signal interrupts it, so pid must be a child
// that has not been collected yet. Death by signal 9 gives 109, which stays apart from the small
// exit codes the children use.
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Process, ExitCodeAndArgumentsWithoutShell) {
  std::unique_ptr<os::Process> p;
  ASSERT_EQ(os::StartProcess(u"/bin/sh", {u"-c", u"exit 7"}, &p), Status::Ok);
  EXPECT_TRUE(p->Wait(UINT32_MAX));
  EXPECT_EQ(p->ExitCode(), 7);

  // Arguments arrive verbatim: spaces, quotes and ';' are not interpreted.
  const std::u16string tricky = u"a b;c 'd' \"e\" $(false)";
  // With sh -c the first argument after the script becomes $0 and the next $1, so exit code 0
  // means both copies arrived equal.
  ASSERT_EQ(os::StartProcess(u"/bin/sh", {u"-c", u"test \"$0\" = \"$1\"", tricky, tricky}, &p), Status::Ok);
  EXPECT_TRUE(p->Wait(10000));
  EXPECT_EQ(p->ExitCode(), 0);

  // p still holds the previous process here; a failed start must also clear it.
  EXPECT_EQ(os::StartProcess(u"/no/such/program", {}, &p), Status::NotFound);
  EXPECT_EQ(p, nullptr);
}

TEST(Process, WaitTimesOutWhileRunning) {
  std::unique_ptr<os::Process> p;
  ASSERT_EQ(os::StartProcess(u"/bin/sleep", {u"1"}, &p), Status::Ok);
  EXPECT_FALSE(p->Wait(0));
  // -1 means there is no exit code yet. Once a wait has seen the end, the code stays available and
  // further waits succeed at once.
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_TRUE(p->Wait(UINT32_MAX));
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_TRUE(p->Wait(0));
}

TEST(SharedMemory, SharedBetweenOpenersAndChecked) {
  std::u16string name = UniqueName("shm");
  std::unique_ptr<os::SharedMemory> a, b, c;
  EXPECT_EQ(os::OpenSharedMemory(name, 64, false, &a), Status::NotFound);
  ASSERT_EQ(os::OpenSharedMemory(name, 4096, true, &a), Status::Ok);
  EXPECT_EQ(a->Size(), 4096u);
  // Six bytes take in the NUL, which the string comparison through b needs.
  std::memcpy(a->Data(), "hello", 6);
  ASSERT_EQ(os::OpenSharedMemory(name, 4096, false, &b), Status::Ok);
  EXPECT_STREQ(static_cast<const char*>(b->Data()), "hello");
  EXPECT_EQ(os::OpenSharedMemory(name, 8192, false, &c), Status::Invalid);  // larger than it is
  EXPECT_EQ(os::OpenSharedMemory(u"", 16, true, &c), Status::Invalid);
  EXPECT_EQ(os::OpenSharedMemory(name, 0, true, &c), Status::Invalid);
  // Separators in names are allowed and kept apart from other names.
  std::u16string local = u"Local\\" + name;
  ASSERT_EQ(os::OpenSharedMemory(local, 16, true, &c), Status::Ok);
  // A new region starts zeroed. If the prefix were dropped from the name, this would find the 'h'
  // of "hello" instead.
  EXPECT_EQ(static_cast<const char*>(c->Data())[0], '\0');
}

TEST(SharedMemory, AcrossFork) {
  std::u16string name = UniqueName("shmfork");
  std::unique_ptr<os::SharedMemory> mem;
  ASSERT_EQ(os::OpenSharedMemory(name, 256, true, &mem), Status::Ok);
  std::strcpy(static_cast<char*>(mem->Data()), "from parent");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the region by name instead of using the mapping it inherited, so the lookup
    // across processes is tested too.
    std::unique_ptr<os::SharedMemory> child;
    if (os::OpenSharedMemory(name, 256, false, &child) != Status::Ok) ::_exit(2);
    char* p = static_cast<char*>(child->Data());
    if (std::strcmp(p, "from parent") != 0) ::_exit(3);
    std::strcpy(p, "from child");
    // _exit runs no destructors, so the child's mapping has to be released by hand.
    child.reset();
    ::_exit(0);
  }
  // Collecting the child first guarantees that its write is finished before the parent reads.
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_STREQ(static_cast<const char*>(mem->Data()), "from child");
}

TEST(NamedEvent, ManualResetSemantics) {
  std::u16string name = UniqueName("evt");
  std::unique_ptr<os::NamedEvent> e, other;
  EXPECT_EQ(os::OpenNamedEvent(name, false, false, &e), Status::NotFound);
  ASSERT_EQ(os::OpenNamedEvent(name, true, true, &e), Status::Ok);
  EXPECT_TRUE(e->Wait(0));
  EXPECT_TRUE(e->Wait(0));  // stays set until reset
  e->Reset();
  EXPECT_FALSE(e->Wait(0));
  EXPECT_FALSE(e->Wait(20));
  ASSERT_EQ(os::OpenNamedEvent(name, false, false, &other), Status::Ok);
  // Set through one opener must be seen through the other: the state belongs to the name, not to
  // the object.
  other->Set();
  EXPECT_TRUE(e->Wait(0));

  e->Reset();
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e->Wait(UINT32_MAX); });
  // The pause lets the waiter block first, so that Set has to wake it. If the thread starts late,
  // the event is still set and the wait returns anyway, so the result does not hang on timing.
  os::SleepMs(20);
  other->Set();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(os::OpenNamedEvent(u"", true, false, &other), Status::Invalid);
}

TEST(NamedEvent, AcrossFork) {
  std::u16string go = UniqueName("go"), done = UniqueName("done");
  std::unique_ptr<os::NamedEvent> goEvent, doneEvent;
  // Both events must exist before the fork, because the child opens them without asking for
  // creation.
  ASSERT_EQ(os::OpenNamedEvent(go, true, false, &goEvent), Status::Ok);
  ASSERT_EQ(os::OpenNamedEvent(done, true, false, &doneEvent), Status::Ok);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<os::NamedEvent> g, d;
    if (os::OpenNamedEvent(go, false, false, &g) != Status::Ok) ::_exit(2);
    if (os::OpenNamedEvent(done, false, false, &d) != Status::Ok) ::_exit(3);
    // The limit turns a lost signal into exit code 4 instead of a hanging child.
    if (!g->Wait(30000)) ::_exit(4);
    d->Set();
    ::_exit(0);
  }
  EXPECT_FALSE(doneEvent->Wait(50));  // the child waits for us
  goEvent->Set();
  EXPECT_TRUE(doneEvent->Wait(30000));
  EXPECT_EQ(WaitChild(pid), 0);
}

}  // namespace
