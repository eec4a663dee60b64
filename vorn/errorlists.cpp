// The edit and compiler error lists; both own their texts.
#include <cstring>

#include "platform/os/text.h"
#include "vorn/vorndef.h"

namespace qor {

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
  if (this == &other) return *this;
  Clear();
  CopyFrom(other);
  return *this;
}

CDBEditErrorList::~CDBEditErrorList() { Clear(); }

void CDBEditErrorList::CopyFrom(const CDBEditErrorList& other) {
  for (int i = 0; i < other.count_; ++i) {
    errors_[i].kind = other.errors_[i].kind;
    errors_[i].text = DuplicateWideString(other.errors_[i].text);
    count_ = i + 1;
  }
}

void CDBEditErrorList::Add(DBEditErrorType kind, WChar* text) {
  if (count_ >= kCapacity) {
    delete[] text;
    return;
  }
  errors_[count_].kind = kind;
  errors_[count_].text = text;
  ++count_;
}

void CDBEditErrorList::Clear() {
  for (int i = 0; i < count_; ++i) {
    delete[] errors_[i].text;
    errors_[i].text = nullptr;
  }
  count_ = 0;
}

// ---------------------------------------------------------------------------

CCompilerErrorList::CCompilerErrorList(const CCompilerErrorList& other) { *this = other; }

CCompilerErrorList& CCompilerErrorList::operator=(const CCompilerErrorList& other) {
  if (this == &other) return *this;
  Clear();
  for (int i = 0; i < other.count_; ++i) {
    errors_[i].position = other.errors_[i].position;
    errors_[i].text = DuplicateWideString(other.errors_[i].text);
    count_ = i + 1;
  }
  return *this;
}

CCompilerErrorList::~CCompilerErrorList() { Clear(); }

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
