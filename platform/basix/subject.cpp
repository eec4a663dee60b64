/*
 * Keeps a duplicate-free list of observer pointers behind one mutex. Notify works on a copy of
 * that list and asks HasObserver again before each call, so callbacks run with the mutex free and
 * may attach or detach; an observer attached meanwhile is first called by the next Notify.
 */
#include "platform/basix/subject.h"

#include <algorithm>

void YSubject::AttachObserver(YObserver* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void YSubject::DetachObserver(YObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

bool YSubject::HasObserver(YObserver* observer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
}

int YSubject::ObserverCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(observers_.size());
}

void YSubject::Notify(int event, void* data) {
  std::vector<YObserver*> snapshot;
  {
    // The lock must end with this block: std::mutex is not recursive, so a callback calling
    // DetachObserver would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = observers_;
  }
  for (YObserver* observer : snapshot) {
    // Skip one that a previous callback detached.
    if (!HasObserver(observer)) continue;
    observer->OnSubjectNotify(this, event, data);
  }
}
