// Intrusive smart pointer over any object with Ref() and Unref() (every
// CRefCountedObject: CReferenced, CString, CStream, geometry objects).
// Holding a pointer holds one reference; the last holder's Unref deletes.
// A CRefPtr itself is not thread-safe; the count it changes is.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class CRefPtr {
 public:
  CRefPtr() noexcept = default;
  CRefPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to p.
  CRefPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->Ref();
  }
  CRefPtr(const CRefPtr& other) : CRefPtr(other.p_) {}
  CRefPtr(CRefPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  template <class U>
  CRefPtr(const CRefPtr<U>& other) : CRefPtr(other.get()) {}
  template <class U>
  CRefPtr(CRefPtr<U>&& other) noexcept : p_(other.release()) {}
  ~CRefPtr() {
    if (p_ != nullptr) p_->Unref();
  }

  CRefPtr& operator=(const CRefPtr& other) {
    reset(other.p_);
    return *this;
  }
  CRefPtr& operator=(CRefPtr&& other) noexcept {
    if (this != &other) {
      T* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      if (old != nullptr) old->Unref();
    }
    return *this;
  }
  CRefPtr& operator=(T* p) {
    reset(p);
    return *this;
  }

  // Holds p instead (taking a reference first, so p may be the held object).
  void reset(T* p = nullptr) {
    if (p != nullptr) p->Ref();
    T* old = p_;
    p_ = p;
    if (old != nullptr) old->Unref();
  }
  // Gives the held reference to the caller, who must Unref it.
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Takes over a reference the caller already holds (no Ref).
  static CRefPtr Adopt(T* p) noexcept {
    CRefPtr r;
    r.p_ = p;
    return r;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool valid() const noexcept { return p_ != nullptr; }

  friend bool operator==(const CRefPtr& a, const CRefPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const CRefPtr& a, std::nullptr_t) { return a.p_ == nullptr; }
  friend bool operator==(const CRefPtr& a, const T* b) { return a.p_ == b; }

 private:
  T* p_ = nullptr;
};
