// Observer pattern base: a subject keeps a list of observers and calls each
// on Notify. Observers are not owned. An observer may detach itself or
// others from inside a notification; one detached during a notification is
// not called after it. Attach and Detach are locked; a subject is not
// copied with its observers (a copy starts without any).
#pragma once

#include <mutex>
#include <vector>

class YSubject;

class YObserver {
 public:
  virtual ~YObserver() = default;
  virtual void OnSubjectNotify(YSubject* subject, int event, void* data) = 0;
};

class YSubject {
 public:
  YSubject() = default;
  YSubject(const YSubject&) {}
  YSubject& operator=(const YSubject&) { return *this; }
  virtual ~YSubject() = default;

  // Attaching one observer twice keeps one entry. Null is ignored.
  void AttachObserver(YObserver* observer);
  void DetachObserver(YObserver* observer);
  bool HasObserver(YObserver* observer) const;
  int ObserverCount() const;
  // Calls every attached observer in attach order.
  void Notify(int event, void* data = nullptr);

 private:
  mutable std::mutex mutex_;
  std::vector<YObserver*> observers_;
};
