/*
 * Moves variable-length bytes and text between a record's cell, the block item behind it and
 * pooled value objects. The DirectCreate...Map methods read: they take an object from the field's
 * list and hand it out with one reference, and dropping the last one runs BeforeDestroy, which
 * puts it back. Raw blocks are written through StoreBlock and the public setters, while the
 * DirectSet methods that take raw bytes or text build a data block for SetVarLenData. An item
 * fetched with GetData has to be given back: streams do so right after copying, memos hold it
 * while they are mapped.
 */
#include "fieldtypes/varlenfields.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "table/record.h"

namespace qor {

namespace {

struct StreamBlockFree {
  void operator()(void* p) const { CStreamDM::FreeData(p); }
};
struct StringBlockFree {
  void operator()(void* p) const { CStringDM::FreeData(p); }
};

// The size a stream data block states for itself, bounded by what is there.
size_t StatedStreamSize(const void* bytes, size_t available) {
  if (available < CStreamDM::kHeaderSize) return available;
  const size_t n = utilon::Load<uint32_t>(static_cast<const char*>(bytes) + 4);
  // Subtracting the header from available, which the first line proved large enough, cannot wrap,
  // whereas adding it to a huge n could. With 40 bytes behind the header, n = 30 gives header +
  // 30, and n = 50 gives all that is available.
  return n <= available - CStreamDM::kHeaderSize ? n + CStreamDM::kHeaderSize : available;
}

size_t StatedStringSize(const void* bytes, size_t available) {
  if (available < CStringDM::kHeaderSize) return available;
  const int32_t capacity = utilon::Load<int32_t>(bytes);
  // The capacity is checked before DataSize computes with it. An impossible one gives the
  // available size, leaving the damage for the reader of the block to find.
  if (capacity < 0 || capacity > CStringDM::kMaxCapacity) return available;
  const size_t size = CStringDM::DataSize(capacity);
  return size <= available ? size : available;
}

// Unbounded restores trust the block's own header.
constexpr size_t kUnbounded = static_cast<size_t>(INT32_MAX);

}  // namespace

int ReadFileBytes(os::File* file, uint64_t* position, void* buffer, int count) {
  // A null buffer is accepted when count is 0, which then returns 0 without touching the file.
  if (file == nullptr || position == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  if (count == 0) return 0;
  size_t got = 0;
  // A failed read leaves *position where it was. A short read moves it by what arrived: asking for
  // 50 bytes at 100 and getting 20 returns 20 and leaves 120.
  if (file->Read(*position, buffer, static_cast<size_t>(count), &got) != os::Status::Ok) return -1;
  *position += got;
  return static_cast<int>(got);
}

// ---- CDBStream --------------------------------------------------------------

std::atomic<int> CDBStream::s_nLiveCount{0};

CDBStream::CDBStream(CDBStreamField* owner) : owner_(owner) {
  // Relaxed order is enough, as the counter orders no other memory access.
  s_nLiveCount.fetch_add(1, std::memory_order_relaxed);
}

// A copy is one more live object. Its next_ starts null, since the link belongs to an object's own
// place in the free list.
CDBStream::CDBStream(const CDBStream& other) : CStream(other), owner_(other.owner_) {
  s_nLiveCount.fetch_add(1, std::memory_order_relaxed);
}

CDBStream& CDBStream::operator=(const CDBStream& other) {
  if (this == &other) return *this;
  CStream::operator=(other);
  owner_ = other.owner_;
  return *this;
}

CDBStream::~CDBStream() { s_nLiveCount.fetch_sub(1, std::memory_order_relaxed); }

bool CDBStream::BeforeDestroy() {
  CStream::BeforeDestroy();
  // The bytes are freed before recycling, so a listed stream holds no data and the next read can
  // attach its own.
  void* block = DetachData();
  if (block != nullptr) CStreamDM::FreeData(block);
  if (owner_ == nullptr) return true;
  // Once the object is on the list another reader may take it, so no member may be touched after
  // this call. False keeps the object from being deleted.
  owner_->Recycle(this);
  return false;
}

// ---- CDBStreamField -----------------------------------------------------------

CDBStreamField::~CDBStreamField() {
  // BeforeDestroy tests owner_, so clearing it turns a later last release into a plain delete
  // instead of a call into the destroyed field.
  objects_.Close([](CDBStream* s) { s->owner_ = nullptr; });
}

void CDBStreamField::StoreBlock(CDBRecord* record, const void* bytes, size_t size) {
  if (bytes == nullptr) {
    SetNull(record);
    return;
  }
  CStream stream;
  // The logged block is only read: lending it avoids a copy. A damaged
  // block (cut short, wrong hash) restores null rather than other bytes.
  if (!stream.AttachData(const_cast<void*>(bytes), size, false) || !stream.CheckFormat()) {
    // The bytes belong to the caller, so this return, the catch below and the normal end each
    // detach them before the local stream is destroyed.
    stream.DetachData();
    SetNull(record);
    return;
  }
  try {
    SetStream(record, &stream);
  } catch (...) {
    stream.DetachData();
    throw;
  }
  stream.DetachData();
}

void CDBStreamField::SetData(CDBRecord* record, const void* bytes) {
  StoreBlock(record, bytes, bytes != nullptr ? StatedStreamSize(bytes, kUnbounded) : 0);
}

void CDBStreamField::RestoreLoggedItem(CDBRecord* record, const void* bytes, int size) {
  // The comparison is made on int, so a negative size ends here too; cast to size_t first, it
  // would pass as a huge one.
  if (bytes == nullptr || size < static_cast<int>(CStreamDM::kHeaderSize)) {
    StoreBlock(record, nullptr, 0);
    return;
  }
  StoreBlock(record, bytes, StatedStreamSize(bytes, static_cast<size_t>(size)));
}

CStream* CDBStreamField::DirectCreateStreamMap(CDBRecord* record) {
  CBlock* block = nullptr;
  const FileAddress item = HeldItem(record, block);
  if (item.IsNull()) return nullptr;
  const char* bytes = block->GetData(item);
  if (bytes == nullptr) return nullptr;
  const int size = block->Size(item);
  void* copy = nullptr;
  try {
    copy = ::operator new(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    block->ReleaseData(item, false, false);
    BreakIfConfigured();
    throw;
  }
  std::memcpy(copy, bytes, static_cast<size_t>(size));
  // The item is released as soon as it is copied. From here on a failure has only the copy to
  // free.
  block->ReleaseData(item, false, false);
  CDBStream* stream = nullptr;
  try {
    stream = objects_.Take([this] { return new CDBStream(this); });
  } catch (const std::bad_alloc&) {
    CStreamDM::FreeData(copy);
    BreakIfConfigured();
    throw;
  }
  // CStreamDM::FreeData takes any block made by operator new.
  stream->AttachData(copy, static_cast<size_t>(size), true);
  stream->Ref();
  return stream;
}

void CDBStreamField::DirectSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp) {
  if (length <= 0 || bytes == nullptr) {
    SetVarLenData(record, nullptr, 0, toTemp);
    return;
  }
  // The limit is tested before the header size is added to length below. Too long a stream is
  // refused with an exception, not cut.
  if (length > CStreamDM::kMaxLength) throw std::bad_alloc();
  // The holder frees the temporary block on return and also when SetVarLenData throws.
  std::unique_ptr<void, StreamBlockFree> data(CStreamDM::NewData(bytes, length));
  SetVarLenData(record, data.get(), length + static_cast<int>(CStreamDM::kHeaderSize), toTemp);
}

void CDBStreamField::DirectSetStream(CDBRecord* record, CStream* stream, bool toTemp) {
  SetOtherVORNObj(record, stream, toTemp);
}

bool CDBStreamField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  // A calculated source has to be brought up to date before its cell is read. A null map is passed
  // on as null to SetStream, and the map's reference is dropped on both ways out.
  CalculateBeforeGet(from);
  CStream* map = DirectCreateStreamMap(from);
  try {
    SetStream(to, map);
  } catch (...) {
    if (map != nullptr) map->Unref();
    throw;
  }
  if (map != nullptr) map->Unref();
  return true;
}

// ---- CDBMemo ------------------------------------------------------------------

CDBMemo::CDBMemo() : CDBFieldObj(true, true) {}

CDBMemo::CDBMemo(const CDBMemo& other) : CString(other), CDBFieldObj(other) {}

CDBMemo& CDBMemo::operator=(const CDBMemo& other) {
  // On self-assignment ReleaseItem would give up the very text that is to be copied.
  if (this == &other) return *this;
  // Assigning is no edit of our cell: let it go first, then take the
  // other's text as an owned copy and its binding.
  ReleaseItem();
  CString::operator=(other);
  CDBFieldObj::operator=(other);
  return *this;
}

CDBMemo::~CDBMemo() {
  // The text may be the item's bytes, which only the block frees.
  if (!IsDataOwned()) DetachData();
}

void CDBMemo::ReleaseItem() {
  // The string lets go of lent bytes before UnBind gives the item back, so it never points at
  // memory it no longer holds. An owned text stays in place.
  if (!IsDataOwned()) DetachData();
  UnBind();
}

void CDBMemo::Detach() {
  // The text is copied while the item is still held; after ReleaseItem the lent bytes may no
  // longer be read.
  const std::u16string text(View());
  ReleaseItem();
  SetText(text);
}

void CDBMemo::AfterDataAddrChanged() {
  CBlock* block = DataBlock();
  // An unbound or unmapped memo has no item to move, so its text simply stays in its own buffer.
  if (Field() == nullptr || block == nullptr || !IsMapped()) return;
  BeginDBEdit();
  try {
    const int size = static_cast<int>(GetDataSize());
    // The old item is released before Realloc may move it, and the mapped mark goes with it, so
    // that an exception does not leave the memo claiming an item it has given back.
    block->ReleaseData(DataAddress(), false, false);
    SetMapped(false);
    const FileAddress moved = block->Realloc(DataAddress(), size);
    char* bytes = moved.IsNull() ? nullptr : block->GetData(moved);
    if (bytes != nullptr) {
      std::memcpy(bytes, GetData(), static_cast<size_t>(size));
      // The string's own buffer is freed only after its bytes were copied into the new item. The
      // string then borrows that item at its full size, which the block states.
      CStringDM::FreeData(DetachData());
      AttachData(bytes, static_cast<size_t>(block->Size(moved)), false);
      SetMapped(true);
      SetDataAddress(moved);
      SetAddrChanged();
    } else if (!moved.IsNull()) {
      // The new item could not be read: the cell names it, the text stays
      // an owned copy that nothing writes.
      SetDataAddress(moved);
      SetAddrChanged();
    }
  } catch (...) {
    EndDBEdit();
    throw;
  }
  EndDBEdit();
}

bool CDBMemo::BeforeDestroy() {
  CString::BeforeDestroy();
  // The field is fetched first because ReleaseItem unbinds the memo and would lose it. A memo
  // without a memo field returns true and is deleted.
  auto* owner = dynamic_cast<CDBMemoField*>(Field());
  if (owner == nullptr) return true;
  ReleaseItem();
  owner->Recycle(this);
  return false;
}

// ---- CDBMemoField ---------------------------------------------------------------

CDBMemoField::~CDBMemoField() {
  objects_.Close([](CDBMemo* m) { m->Detach(); });
}

void CDBMemoField::StoreBlock(CDBRecord* record, const void* bytes, size_t size) {
  if (bytes == nullptr) {
    SetNull(record);
    return;
  }
  CStringDM text;
  // A damaged block gives the empty text rather than a read past it.
  text.SetData(bytes, size);
  // Damage is treated differently from streams: the cell gets an empty text, not null. Only a null
  // pointer, or a logged size too small for the header, makes it null.
  SetString(record, text.GetText());
}

void CDBMemoField::SetData(CDBRecord* record, const void* bytes) {
  StoreBlock(record, bytes, bytes != nullptr ? StatedStringSize(bytes, kUnbounded) : 0);
}

void CDBMemoField::RestoreLoggedItem(CDBRecord* record, const void* bytes, int size) {
  if (bytes == nullptr || size < static_cast<int>(CStringDM::kHeaderSize)) {
    StoreBlock(record, nullptr, 0);
    return;
  }
  StoreBlock(record, bytes, StatedStringSize(bytes, static_cast<size_t>(size)));
}

CString* CDBMemoField::DirectCreateStringMap(CDBRecord* record) {
  const FileAddress cell = CellAddress(record);
  if (cell.page <= 0) return nullptr;
  CBlock* block = nullptr;
  const FileAddress item = HeldItem(record, block);
  if (item.IsNull()) return nullptr;
  // No copy is made: the item stays held for as long as the memo is mapped, so the failure paths
  // below must release it themselves.
  char* bytes = block->GetData(item);
  if (bytes == nullptr) return nullptr;
  CDBMemo* memo = nullptr;
  try {
    memo = objects_.Take([] { return new CDBMemo(); });
  } catch (const std::bad_alloc&) {
    block->ReleaseData(item, false, false);
    BreakIfConfigured();
    throw;
  }
  if (!memo->AttachData(bytes, static_cast<size_t>(block->Size(item)), false)) {
    block->ReleaseData(item, false, false);
    ReportCellError(record, u"该单元格存储的数据地址也不合法！", 0);
    // The memo is not yet bound and has no reference, so it goes straight back to the list instead
    // of through BeforeDestroy.
    Recycle(memo);
    return nullptr;
  }
  memo->SetData(this, record->Block(), block, record->Addr(), item, cell.offset < 0);
  // This mark lets AfterDataAddrChanged move the item when the text outgrows it.
  memo->SetMapped(true);
  memo->SetEditable(true);
  memo->Ref();
  return memo;
}

void CDBMemoField::DirectSetString(CDBRecord* record, const WChar* text, bool toTemp) {
  if (text == nullptr) {
    SetVarLenData(record, nullptr, 0, toTemp);
    return;
  }
  // An empty text passes on with n = 0 and is stored as an item of its own; only a null pointer
  // writes null. DirectSetStream differs, writing null for length 0.
  const size_t n = std::char_traits<WChar>::length(text);
  if (n > static_cast<size_t>(CStringDM::kMaxCapacity)) throw std::bad_alloc();
  const auto count = static_cast<int32_t>(n);
  std::unique_ptr<void, StringBlockFree> data(CStringDM::NewData(text, count));
  SetVarLenData(record, data.get(), static_cast<int>(CStringDM::DataSize(count)), toTemp);
}

void CDBMemoField::DirectSetString(CDBRecord* record, CString* text, bool toTemp) {
  SetOtherVORNObj(record, text, toTemp);
}

bool CDBMemoField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  CString* map = DirectCreateStringMap(from);
  try {
    // The text points into the source's item, so the map must keep its reference until SetString
    // has returned.
    SetString(to, map != nullptr ? map->GetText() : nullptr);
  } catch (...) {
    if (map != nullptr) map->Unref();
    throw;
  }
  if (map != nullptr) map->Unref();
  return true;
}

}  // namespace qor
