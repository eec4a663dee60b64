/*
 * Builds and verifies hashed byte blocks and implements the counted stream that holds one. SetData
 * and Append both end in Replace, which completes a new block before it drops the old one, so
 * input may point into the stream's own bytes. Attached blocks are accepted without a format
 * check, which is why GetLength bounds the stored length on every read.
 */
#include "platform/utilon/refstream.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/utilon/bytes.h"

namespace {

struct BlockDeleter {
  void operator()(unsigned char* p) const { CStreamDM::FreeData(p); }
};
using BlockPtr = std::unique_ptr<unsigned char, BlockDeleter>;

// n must already lie in 0..kMaxLength: a negative n would turn into a huge size_t. The raw
// operator new pairs with the operator delete in FreeData.
unsigned char* Allocate(int32_t n) {
  return static_cast<unsigned char*>(::operator new(CStreamDM::DataSize(n)));
}

// Call this after the n bytes are in place, because the hash is computed from them.
void Header(unsigned char* block, int32_t n) {
  utilon::Store<uint32_t>(block, CStreamDM::kMagic);
  utilon::Store<uint32_t>(block + 4, static_cast<uint32_t>(n));
  utilon::Store<uint32_t>(block + 8, CStreamDM::Hash(block + 12, static_cast<size_t>(n)));
}

}  // namespace

uint32_t CStreamDM::Hash(const void* bytes, size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t h = 2166136261u;
  // The xor comes before the multiplication, which wraps modulo 2^32. With n = 0 the result is the
  // start value 2166136261.
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void* CStreamDM::NewData(int32_t n) {
  if (n < 0) n = 0;
  if (n > kMaxLength) throw std::bad_alloc();
  unsigned char* block = Allocate(n);
  std::memset(block + kHeaderSize, 0, static_cast<size_t>(n));
  Header(block, n);
  return block;
}

void* CStreamDM::NewData(const void* bytes, int32_t n) {
  if (bytes == nullptr) return NewData(n);
  if (n < 0) n = 0;
  if (n > kMaxLength) throw std::bad_alloc();
  unsigned char* block = Allocate(n);
  if (n > 0) std::memcpy(block + kHeaderSize, bytes, static_cast<size_t>(n));
  Header(block, n);
  return block;
}

void CStreamDM::FreeData(void* block) { ::operator delete(block); }

bool CStreamDM::CheckFormat(const void* block, size_t size) {
  if (block == nullptr || size < kHeaderSize) return false;
  const auto* b = static_cast<const unsigned char*>(block);
  if (utilon::Load<uint32_t>(b) != kMagic) return false;
  uint32_t n = utilon::Load<uint32_t>(b + 4);
  // The subtraction cannot wrap, since sizes below 12 were refused above. With size 20, a length
  // of 9 fails against the 8 bytes available, while 5 passes and leaves 3 bytes outside the value.
  if (n > static_cast<uint32_t>(kMaxLength) || n > size - kHeaderSize) return false;
  return utilon::Load<uint32_t>(b + 8) == Hash(b + kHeaderSize, n);
}

void CStreamDM::Seal(void* block) {
  auto* b = static_cast<unsigned char*>(block);
  // The length comes from the header unchecked, so the header must already be valid for this
  // block.
  utilon::Store<uint32_t>(b + 8, Hash(b + kHeaderSize, utilon::Load<uint32_t>(b + 4)));
}

CStream::CStream(const void* bytes, int32_t n) {
  if (n > 0) SetData(bytes, n);
}

CStream::CStream(const CStream& other) : CRefCountedObject(other) {
  if (other.GetLength() > 0) SetData(other.GetBytes(), other.GetLength());
}

CStream& CStream::operator=(const CStream& other) {
  // Assigning an empty stream still builds a 12-byte block, whereas copy construction from one
  // leaves the new stream without a block.
  if (this != &other) SetData(other.GetBytes(), other.GetLength());
  return *this;
}

CStream::~CStream() { ReleaseBlock(); }

void CStream::ReleaseBlock() {
  if (owned_ && block_ != nullptr) CStreamDM::FreeData(block_);
  block_ = nullptr;
  size_ = 0;
  owned_ = false;
}

int32_t CStream::GetLength() const {
  if (block_ == nullptr) return 0;
  uint32_t n = utilon::Load<uint32_t>(block_ + 4);
  // size_ is at least 12 whenever a block is held, so the subtraction cannot wrap.
  if (n > static_cast<uint32_t>(CStreamDM::kMaxLength) || n > size_ - CStreamDM::kHeaderSize) return 0;
  return static_cast<int32_t>(n);
}

const unsigned char* CStream::GetBytes() const {
  static const unsigned char kEmpty[1] = {0};
  return block_ == nullptr ? kEmpty : block_ + CStreamDM::kHeaderSize;
}

void CStream::SetData(const void* bytes, int32_t n) { Replace(0, bytes, n); }

void CStream::Append(const void* bytes, int32_t n) { Replace(GetLength(), bytes, n); }

// New bytes = the first keep bytes of the current ones, then n bytes (which
// may lie inside the current block, or be null for zeros).
void CStream::Replace(int32_t keep, const void* bytes, int32_t n) {
  if (n < 0) n = 0;
  // The sum is formed in 64 bits, as two large int32 values could overflow before the comparison.
  if (static_cast<int64_t>(keep) + n > CStreamDM::kMaxLength) throw std::bad_alloc();
  const int32_t length = keep + n;
  // Until release() below, this pointer frees the new block if BeginEdit throws, and the stream
  // keeps its old data.
  BlockPtr fresh(Allocate(length));
  if (keep > 0) std::memcpy(fresh.get() + CStreamDM::kHeaderSize, GetBytes(), static_cast<size_t>(keep));
  unsigned char* tail = fresh.get() + CStreamDM::kHeaderSize + keep;
  if (n > 0) {
    if (bytes != nullptr) {
      std::memcpy(tail, bytes, static_cast<size_t>(n));
    } else {
      std::memset(tail, 0, static_cast<size_t>(n));
    }
  }
  Header(fresh.get(), length);
  BeginEdit();
  try {
    ReleaseBlock();
    block_ = fresh.release();
    size_ = CStreamDM::DataSize(length);
    owned_ = true;
    AfterDataAddrChanged();
  } catch (...) {
    // A throwing hook still gets its matching EndEdit; the new block stays in place if
    // AfterDataAddrChanged was what threw.
    EndEdit();
    throw;
  }
  EndEdit();
}

bool CStream::AttachData(void* block, size_t size, bool owned) {
  if (block == nullptr || size < CStreamDM::kHeaderSize) return false;
  // Attaching the block already held only updates its size and ownership; releasing it first could
  // free the memory being attached.
  if (block != block_) ReleaseBlock();
  block_ = static_cast<unsigned char*>(block);
  size_ = size;
  owned_ = owned;
  return true;
}

// Ownership is cleared here too, so a caller that needs to know whether to free the block must ask
// IsDataOwned() beforehand.
void* CStream::DetachData() {
  void* block = block_;
  block_ = nullptr;
  size_ = 0;
  owned_ = false;
  return block;
}

bool CStream::CheckFormat() const {
  if (block_ == nullptr) return true;
  return CStreamDM::CheckFormat(block_, size_);
}

int32_t CStream::StreamSize(int) const { return static_cast<int32_t>(CStreamDM::DataSize(GetLength())); }

void CStream::WriteToStream(void* out, int) const {
  auto* b = static_cast<unsigned char*>(out);
  int32_t n = GetLength();
  // The bytes go before the header, which hashes them where they land; memmove allows out to
  // overlap the stream's own block.
  if (n > 0) std::memmove(b + CStreamDM::kHeaderSize, GetBytes(), static_cast<size_t>(n));
  Header(b, n);
}

bool operator==(const CStream& a, const CStream& b) {
  int32_t n = a.GetLength();
  // Neither the stored hash nor trailing bytes count, and a stream without a block equals one
  // holding an empty block.
  return n == b.GetLength() && std::memcmp(a.GetBytes(), b.GetBytes(), static_cast<size_t>(n)) == 0;
}
