// Intrusive, atomic reference counting shared by the strings and streams of
// this layer and by every counted object of the layers above (the base of
// Basix's CReferenced), so that one holder (a smart pointer, a variant) can
// count any of them.
//
// A new object has count 0; Ref adds one, Unref drops one and, when the
// count reaches 0, calls BeforeDestroy and deletes the object when that
// returns true. UnrefNoDelete drops one without ever deleting (a caller that
// lent an object with count 0 keeps it). Unref and UnrefNoDelete on a count
// of 0 change nothing. Ref, Unref and UnrefNoDelete may be called from any
// thread; objects made with new only (Unref deletes).
#pragma once

#include <atomic>
#include <cstdint>

#include "vorn/vornexport.h"

class VORN_API CRefCountedObject {
 public:
  CRefCountedObject() = default;
  // A copy is a new object: it starts unreferenced.
  CRefCountedObject(const CRefCountedObject&) {}
  CRefCountedObject& operator=(const CRefCountedObject&) { return *this; }
  virtual ~CRefCountedObject() = default;

  // Each returns the count after the call.
  virtual int Ref() const { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual int Unref() const {
    int now = 0;
    if (Drop(&now) && now == 0) {
      auto* self = const_cast<CRefCountedObject*>(this);
      if (self->BeforeDestroy()) delete self;
    }
    return now;
  }
  virtual int UnrefNoDelete() const {
    int now = 0;
    Drop(&now);
    return now;
  }
  int RefCount() const { return count_.load(std::memory_order_acquire); }

  // Gives back an object that the caller received: drops one reference if
  // there is one and destroys the object (BeforeDestroy, then delete when it
  // agrees) once none is left, also when it was never referenced.
  void FreeReference() const {
    int now = 0;
    Drop(&now);
    if (now != 0) return;
    auto* self = const_cast<CRefCountedObject*>(this);
    if (self->BeforeDestroy()) delete self;
  }

  // Called once when the last reference has gone. true lets Unref delete
  // the object; false means the override took care of it (kept it for reuse
  // or deleted it itself).
  virtual bool BeforeDestroy() { return true; }

 private:
  // Drops one reference unless the count is already 0. *now is the count
  // afterwards; the result tells whether a reference was dropped.
  bool Drop(int* now) const {
    int c = count_.load(std::memory_order_relaxed);
    while (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
        *now = c - 1;
        return true;
      }
    }
    *now = c;
    return false;
  }

  mutable std::atomic<int32_t> count_{0};
};
