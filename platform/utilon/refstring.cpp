/*
 * Builds and checks capacity-and-length text blocks and implements the counted string on top of
 * them. Every text edit goes through Replace, which writes in place while the result fits the
 * capacity and otherwise moves to a larger owned block. Unlike a stream, a string checks a block
 * fully when it is attached, and the getters then read its header without further tests.
 */
#include "platform/utilon/refstring.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/utilon/bytes.h"

namespace {

unsigned char* Allocate(size_t size) { return static_cast<unsigned char*>(::operator new(size)); }

struct BlockDeleter {
  void operator()(unsigned char* p) const { CStringDM::FreeData(p); }
};
using BlockPtr = std::unique_ptr<unsigned char, BlockDeleter>;

// Limits a grown capacity to what a block may declare. Replace has already checked the length
// itself against that limit, so the clamped block still holds the text.
int32_t Clamp(size_t n) {
  return n > static_cast<size_t>(CStringDM::kMaxCapacity) ? CStringDM::kMaxCapacity
                                                          : static_cast<int32_t>(n);
}

// Fills a block of capacity c with text (text.size() <= c).
void Fill(unsigned char* block, int32_t capacity, std::u16string_view text) {
  utilon::Store<int32_t>(block, capacity);
  utilon::Store<int32_t>(block + 4, static_cast<int32_t>(text.size()));
  if (!text.empty()) std::memmove(block + 8, text.data(), text.size() * 2);
  utilon::Store<char16_t>(block + 8 + text.size() * 2, 0);
}

}  // namespace

void* CStringDM::NewData(int32_t n) {
  if (n < 0) n = 0;
  if (n > kMaxCapacity) throw std::bad_alloc();
  unsigned char* block = Allocate(DataSize(n));
  // Zeroing the whole block also sets the length to 0 and provides the terminator.
  std::memset(block, 0, DataSize(n));
  utilon::Store<int32_t>(block, n);
  return block;
}

void* CStringDM::NewData(const char16_t* text, int32_t n) {
  if (n < 0) n = 0;
  if (n > kMaxCapacity) throw std::bad_alloc();
  unsigned char* block = Allocate(DataSize(n));
  if (text == nullptr) {
    std::memset(block, 0, DataSize(n));
    utilon::Store<int32_t>(block, n);
    // Here the length is n as well, so the zero characters count as text, unlike in the overload
    // that takes only a capacity.
    utilon::Store<int32_t>(block + 4, n);
    return block;
  }
  Fill(block, n, std::u16string_view(text, static_cast<size_t>(n)));
  return block;
}

void CStringDM::FreeData(void* block) { ::operator delete(block); }

bool CStringDM::CheckFormat(const void* block, size_t size) {
  if (block == nullptr || size < DataSize(0)) return false;
  const auto* b = static_cast<const unsigned char*>(block);
  int32_t capacity = utilon::Load<int32_t>(b);
  int32_t length = utilon::Load<int32_t>(b + 4);
  if (capacity < 0 || capacity > kMaxCapacity || length < 0 || length > capacity) return false;
  // Capacity is checked against the real size before the terminator is read, which keeps that read
  // inside the block. Capacity 5 needs 20 bytes; with length 3 the terminator is then expected at
  // offset 14.
  if (DataSize(capacity) > size) return false;
  return utilon::Load<char16_t>(b + 8 + static_cast<size_t>(length) * 2) == 0;
}

bool CStringDM::SetData(const void* block, size_t size) {
  // Clearing first means a refused block does not leave the previous text behind.
  text_.clear();
  if (!CheckFormat(block, size)) return false;
  const auto* b = static_cast<const unsigned char*>(block);
  size_t length = static_cast<size_t>(utilon::Load<int32_t>(b + 4));
  text_.resize(length);
  if (length != 0) std::memcpy(text_.data(), b + 8, length * 2);
  return true;
}

CString::CString(const char16_t* text) {
  if (text != nullptr) SetText(std::u16string_view(text));
}

CString::CString(const char16_t* text, int32_t n) {
  if (text != nullptr && n > 0) SetText(std::u16string_view(text, static_cast<size_t>(n)));
}

CString::CString(std::u16string_view text) { SetText(text); }

CString::CString(const CString& other) : CRefCountedObject(other) {
  if (other.GetLength() > 0) SetText(other.View());
}

CString& CString::operator=(const CString& other) {
  if (this != &other) SetText(other.View());
  return *this;
}

CString::~CString() { ReleaseBlock(); }

void CString::ReleaseBlock() {
  if (owned_ && block_ != nullptr) CStringDM::FreeData(block_);
  block_ = nullptr;
  owned_ = false;
}

const char16_t* CString::GetText() const {
  if (block_ == nullptr) return u"";
  return reinterpret_cast<const char16_t*>(block_ + 8);
}

int32_t CString::GetLength() const { return block_ == nullptr ? 0 : utilon::Load<int32_t>(block_ + 4); }

// -1 tells a string without a block from one whose block has capacity 0.
int32_t CString::Capacity() const { return block_ == nullptr ? -1 : utilon::Load<int32_t>(block_); }

size_t CString::GetDataSize() const {
  return block_ == nullptr ? 0 : CStringDM::DataSize(Capacity());
}

void CString::SetText(const char16_t* text) {
  SetText(text == nullptr ? std::u16string_view() : std::u16string_view(text));
}

void CString::SetText(std::u16string_view text) { Replace(0, text); }

void CString::Append(std::u16string_view text) { Replace(static_cast<size_t>(GetLength()), text); }

// New text = the first keep characters of the current text, then tail
// (tail may point into the current text).
void CString::Replace(size_t keep, std::u16string_view tail) {
  const size_t length = keep + tail.size();
  if (length > static_cast<size_t>(CStringDM::kMaxCapacity)) throw std::bad_alloc();
  // This path also writes into a lent block, so its owner sees the edit. Ownership and address
  // stay the same, hence no AfterDataAddrChanged. Appending 3 characters to 4 in a block of
  // capacity 10 writes at byte 16, sets the length to 7 and puts the terminator at byte 22.
  if (block_ != nullptr && length <= static_cast<size_t>(Capacity())) {
    BeginEdit();
    try {
      // memmove is needed because tail may overlap the place it is written to.
      if (!tail.empty()) std::memmove(block_ + 8 + keep * 2, tail.data(), tail.size() * 2);
      utilon::Store<int32_t>(block_ + 4, static_cast<int32_t>(length));
      utilon::Store<char16_t>(block_ + 8 + length * 2, 0);
    } catch (...) {
      EndEdit();
      throw;
    }
    EndEdit();
    return;
  }
  // Appending grows the capacity geometrically; other edits fit exactly.
  size_t capacity = length;
  // Growth by half keeps repeated appends from copying the text each time. One character added to
  // a full block of 10 gives max(11, 15) = 15; at capacity 1 the half rounds away and the length 2
  // wins. Appending to an empty text fits exactly, as keep is 0.
  if (keep > 0 && block_ != nullptr) capacity = std::max(length, static_cast<size_t>(Capacity()) * 3 / 2);
  BlockPtr fresh(Allocate(CStringDM::DataSize(Clamp(capacity))));
  utilon::Store<int32_t>(fresh.get(), Clamp(capacity));
  utilon::Store<int32_t>(fresh.get() + 4, static_cast<int32_t>(length));
  if (keep > 0) std::memcpy(fresh.get() + 8, block_ + 8, keep * 2);
  // tail may still point into the old block, so that block must live until ReleaseBlock below.
  if (!tail.empty()) std::memcpy(fresh.get() + 8 + keep * 2, tail.data(), tail.size() * 2);
  utilon::Store<char16_t>(fresh.get() + 8 + length * 2, 0);
  BeginEdit();
  try {
    ReleaseBlock();
    // From here the string frees the block; before this, a throwing BeginEdit leaves the old text
    // intact and fresh cleans up.
    block_ = fresh.release();
    owned_ = true;
    AfterDataAddrChanged();
  } catch (...) {
    EndEdit();
    throw;
  }
  EndEdit();
}

bool CString::AttachData(void* block, size_t size, bool owned) {
  if (!CStringDM::CheckFormat(block, size)) return false;
  // GetText hands out the characters as char16_t in place, which requires an even address.
  if (reinterpret_cast<uintptr_t>(block) % alignof(char16_t) != 0) return false;
  // Only the ownership flag changes for the block already held; ReleaseBlock could free the very
  // memory being attached.
  if (block == block_) {
    owned_ = owned;
    return true;
  }
  ReleaseBlock();
  block_ = static_cast<unsigned char*>(block);
  owned_ = owned;
  return true;
}

void* CString::DetachData() {
  void* block = block_;
  block_ = nullptr;
  owned_ = false;
  return block;
}

int32_t CString::StreamSize(int) const {
  // Spare capacity is not stored: 3 characters in a block of capacity 10 take 16 bytes here, not
  // 30.
  return static_cast<int32_t>(CStringDM::DataSize(GetLength()));
}

void CString::WriteToStream(void* out, int) const {
  Fill(static_cast<unsigned char*>(out), GetLength(), View());
}
