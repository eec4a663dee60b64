// Reference-counted UTF-16 text and its data block.
//
// Data block of a string (stored in files as a text item; little-endian):
//   offset 0  int32     capacity c: characters the block can hold (>= 0)
//   offset 4  int32     length n: characters in use (0 <= n <= c)
//   offset 8  char16[]  the n characters, then a 0 terminator, in c + 1 units
// Size 2c + 10 bytes; a fresh block for n characters has c = n (2n + 10).
// Bytes after the terminator up to the block's end are not part of the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utilon/refcounted.h"
#include "vorn/vornexport.h"

class CStringDM {
 public:
  static constexpr size_t kHeaderSize = 8;
  // Largest capacity a block may declare (keeps 2c + 10 within int32).
  static constexpr int32_t kMaxCapacity = (INT32_MAX - 10) / 2;

  static constexpr size_t DataSize(int32_t capacity) {
    return 2 * static_cast<size_t>(capacity) + 10;
  }
  // New block (freed with FreeData): capacity n and the empty text, or the
  // first n characters of text (null text: n zero characters).
  // Throws std::bad_alloc; a negative n is taken as 0.
  static void* NewData(int32_t n);
  static void* NewData(const char16_t* text, int32_t n);
  static void FreeData(void* block);
  // Whether size bytes at block hold a well-formed block.
  static bool CheckFormat(const void* block, size_t size);

  // A parsed copy of a block's text.
  CStringDM() = default;
  // false (and the text empty) for a malformed block.
  bool SetData(const void* block, size_t size);
  const char16_t* GetText() const { return text_.c_str(); }
  int32_t GetLength() const { return static_cast<int32_t>(text_.size()); }

 private:
  std::u16string text_;
};

// A counted text whose characters live in one data block, owned by the
// string or lent to it (a block mapped from a file item). Edits change the
// block in place while the text fits its capacity; a longer text moves into
// a new owned block, after which AfterDataAddrChanged runs.
// Not thread-safe beyond the reference count.
class VORN_API CString : public CRefCountedObject {
 public:
  CString() = default;
  explicit CString(const char16_t* text);  // null: empty
  CString(const char16_t* text, int32_t n);
  explicit CString(std::u16string_view text);
  CString(const CString& other);  // copies the text into an owned block
  CString& operator=(const CString& other);
  ~CString() override;

  // The text, NUL-terminated; never null.
  const char16_t* GetText() const;
  const char16_t* c_str() const { return GetText(); }
  int32_t GetLength() const;
  int32_t Length() const { return GetLength(); }
  bool IsEmpty() const { return GetLength() == 0; }
  std::u16string_view View() const { return {GetText(), static_cast<size_t>(GetLength())}; }

  // Edits; each runs BeginEdit() before and EndEdit() after the change.
  void SetText(const char16_t* text);  // null: empty
  void SetText(std::u16string_view text);
  void Append(std::u16string_view text);
  void Clear() { SetText(std::u16string_view()); }

  // The data block (null for a string that never held text or was detached).
  void* GetData() { return block_; }
  const void* GetData() const { return block_; }
  size_t GetDataSize() const;  // 2c + 10, 0 without a block
  bool IsDataOwned() const { return owned_; }
  // Takes a block of size bytes as the string's data: owned (freed with
  // CStringDM::FreeData) or lent. false, with nothing changed, for a
  // malformed block or one not aligned to 2 bytes. The old block is freed
  // when owned.
  bool AttachData(void* block, size_t size, bool owned);
  // Gives the block up (the caller takes an owned one); the string is empty.
  void* DetachData();

  // Stored form: a compact block for the current text (capacity = length).
  int32_t StreamSize(int serializeType = 0) const;
  // Writes StreamSize() bytes.
  void WriteToStream(void* out, int serializeType = 0) const;

  // Hooks for strings bound to stored items.
  virtual void BeginEdit() {}
  virtual void EndEdit() {}
  virtual void AfterDataAddrChanged() {}
  bool BeforeDestroy() override { return true; }
  // Gives back a map received from a field (see FreeReference).
  void Free() const { FreeReference(); }

  friend bool operator==(const CString& a, const CString& b) { return a.View() == b.View(); }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }

 private:
  int32_t Capacity() const;
  void Replace(size_t keep, std::u16string_view tail);
  void ReleaseBlock();

  unsigned char* block_ = nullptr;
  bool owned_ = false;
};
