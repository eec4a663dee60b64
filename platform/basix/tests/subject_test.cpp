/*
 * Watches YSubject through Recorder, which appends its name and the event number to a log shared
 * by the observers, so the order and number of calls can be compared as strings such as "a1".
 */
#include "platform/basix/subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder : YObserver {
  std::string name;
  std::vector<std::string>* log = nullptr;
  // When set, this observer is detached from inside the callback, which changes the subject's list
  // while Notify is running.
  YObserver* detachOther = nullptr;
  void OnSubjectNotify(YSubject* subject, int event, void*) override {
    log->push_back(name + std::to_string(event));
    if (detachOther != nullptr) subject->DetachObserver(detachOther);
  }
};

TEST(BasixSubject, NotifiesInAttachOrderOnce) {
  std::vector<std::string> log;
  Recorder a, b;
  a.name = "a";
  b.name = "b";
  a.log = b.log = &log;
  YSubject s;
  s.AttachObserver(&a);
  s.AttachObserver(&b);
  s.AttachObserver(&a);  // no second entry
  s.AttachObserver(nullptr);
  EXPECT_EQ(s.ObserverCount(), 2);
  s.Notify(1);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1"}));
  s.DetachObserver(&a);
  s.Notify(2);
  EXPECT_EQ(log.back(), "b2");
  EXPECT_EQ(log.size(), 3u);
}

TEST(BasixSubject, ObserverDetachedDuringNotifyIsNotCalled) {
  std::vector<std::string> log;
  Recorder a, b;
  a.name = "a";
  b.name = "b";
  a.log = b.log = &log;
  a.detachOther = &b;
  YSubject s;
  s.AttachObserver(&a);
  s.AttachObserver(&b);
  // b is already in the list Notify copied, so only the check made just before its call keeps "b7"
  // out of the log.
  s.Notify(7);
  EXPECT_EQ(log, (std::vector<std::string>{"a7"}));
  EXPECT_FALSE(s.HasObserver(&b));
}

TEST(BasixSubject, CopyStartsWithoutObservers) {
  Recorder a;
  YSubject s;
  s.AttachObserver(&a);
  YSubject copy(s);
  EXPECT_EQ(copy.ObserverCount(), 0);
  // Assignment does not take over the source's observers either.
  copy = s;
  EXPECT_EQ(copy.ObserverCount(), 0);
}

}  // namespace
