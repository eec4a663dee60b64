// The edit and compiler error lists; both own their texts.
#include <cstring>

#include "platform/os/text.h"
#include "vorn/vorndef.h"

namespace qor {

// The caller owns the copy and must free it with delete[]; null stays null. The terminator is
// copied too, so a two-character text takes three units.
WChar* DuplicateWideString(const WChar* text) {
  if (text == nullptr) return nullptr;
  size_t length = os::WStrLen(text);
  WChar* copy = new WChar[length + 1];
  std::memcpy(copy, text, (length + 1) * sizeof(WChar));
  return copy;
}

// ---------------------------------------------------------------------------

CDBEditErrorList::CDBEditErrorList(const CDBEditErrorList& other) { CopyFrom(other); }

CDBEditErrorList& CDBEditErrorList::operator=(const CDBEditErrorList& other) {
  // Without this test, self-assignment would free the texts it is about to copy.
  if (this == &other) return *this;
  Clear();
  CopyFrom(other);
  return *this;
}

CDBEditErrorList::~CDBEditErrorList() { Clear(); }

// Expects an empty target, since it overwrites slots from 0 without freeing their texts. The count
// rises after each slot, so it never covers an unfilled one.
void CDBEditErrorList::CopyFrom(const CDBEditErrorList& other) {
  const int n = other.Count();
  for (int i = 0; i < n; ++i) {
    errors_[i].kind = other.errors_[i].kind;
    errors_[i].text = DuplicateWideString(other.errors_[i].text);
    count_.store(i + 1, std::memory_order_release);
  }
}

// Takes ownership of text, which must come from new[]; a full list frees it and drops the entry
// silently.
void CDBEditErrorList::Add(DBEditErrorType kind, WChar* text) {
  std::lock_guard<std::mutex> hold(lock_);
  const int n = count_.load(std::memory_order_relaxed);
  if (n >= kCapacity) {
    delete[] text;
    return;
  }
  errors_[n].kind = kind;
  errors_[n].text = text;
  // The release store follows the slot's writes, so a reader that loads this count with acquire
  // sees the entry complete.
  count_.store(n + 1, std::memory_order_release);
}

void CDBEditErrorList::Clear() {
  // Shares the lock with Add(), so no entry can slip in between freeing the texts and resetting
  // the count.
  std::lock_guard<std::mutex> hold(lock_);
  const int n = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    delete[] errors_[i].text;
    errors_[i].text = nullptr;
  }
  count_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------

CCompilerErrorList::CCompilerErrorList(const CCompilerErrorList& other) { *this = other; }

CCompilerErrorList& CCompilerErrorList::operator=(const CCompilerErrorList& other) {
  if (this == &other) return *this;
  Clear();
  for (int i = 0; i < other.count_; ++i) {
    errors_[i].position = other.errors_[i].position;
    errors_[i].text = DuplicateWideString(other.errors_[i].text);
    // Counting entry by entry means that if a later allocation throws, Clear() still frees the
    // copies already made.
    count_ = i + 1;
  }
  return *this;
}

CCompilerErrorList::~CCompilerErrorList() { Clear(); }

// Owns text from the call on, even when it returns false because the list is full. Nothing here
// locks, unlike in the edit list.
bool CCompilerErrorList::Add(int position, WChar* text) {
  if (count_ >= kCapacity) {
    delete[] text;
    return false;
  }
  errors_[count_].position = position;
  errors_[count_].text = text;
  ++count_;
  return true;
}

void CCompilerErrorList::Clear() {
  for (int i = 0; i < count_; ++i) {
    delete[] errors_[i].text;
    errors_[i].text = nullptr;
  }
  count_ = 0;
}

}  // namespace qor
