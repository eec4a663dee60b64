/*
 * Keeps a variable-length cell as a file address in the record and its bytes as an item in a
 * storage block. The sign of the stored offset selects the block: negative means the record's temp
 * block when it has one, otherwise the record's own block. Writes go through PlaceItem, which
 * finds room and updates the cell, and the caller then fills the bytes between GetData and
 * ReleaseData. Setting null or an empty length frees the item instead. For the log, an item
 * travels as a 4-byte size followed by its bytes.
 */
#include "field/varlenfield.h"

#include <cstring>

#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"

namespace qor {

// Result of PlaceItem: where the bytes go, and whether the cell's old item was reused at the same
// address.
struct CDBVarLenField::Placement {
  CBlock* block = nullptr;
  FileAddress item = kNullFileAddress;
  bool inPlace = false;
};

namespace {

// Strips the temp mark from the offset: a cell holding offset -240 names the item at 240. Block
// calls take this form, not the raw cell.
FileAddress ItemOf(const FileAddress& cell) {
  return FileAddress{cell.page, cell.offset < 0 ? -cell.offset : cell.offset};
}

}  // namespace

FileAddress CDBVarLenField::CellAddress(CDBRecord* record) const {
  return utilon::Load<FileAddress>(GetCellPtr(record));
}

CBlock* CDBVarLenField::ItemBlock(CDBRecord* record, const FileAddress& cell) const {
  // A negative offset can also occur without a temp block, because StoreObject negates even then;
  // the item is in the record's own block in that case.
  if (cell.offset < 0 && record->TempBlock() != nullptr) return record->TempBlock();
  return record->Block();
}

// A null result always comes with a null block. A damaged address is reported and then looks like
// an empty cell to the caller.
FileAddress CDBVarLenField::ValidItem(CDBRecord* record, const FileAddress& cell, CBlock*& block) {
  block = nullptr;
  if (cell.IsNull()) return kNullFileAddress;
  block = ItemBlock(record, cell);
  const FileAddress item = ItemOf(cell);
  if (block != nullptr && block->IsValidAddress(item)) return item;
  ReportCellError(record, u"该单元格存储的数据地址也不合法！", 0);
  BreakIfConfigured();
  block = nullptr;
  return kNullFileAddress;
}

void CDBVarLenField::InitRecordValue(CDBRecord* record) {
  // Overwrites the first word without reading or freeing what the cell held, so it suits a cell
  // that owns no item yet.
  utilon::Store<int32_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

// Frees the item but leaves its address in the cell, unlike MakeNull, which also clears the cell
// and marks the record changed.
void CDBVarLenField::FreeData(CDBRecord* record) {
  const FileAddress cell = CellAddress(record);
  if (cell.IsNull()) return;
  CBlock* block = ItemBlock(record, cell);
  const FileAddress item = ItemOf(cell);
  // A damaged address names no item of ours: freeing it would hit another.
  if (block == nullptr || !block->IsValidAddress(item)) return;
  block->Free(item);
}

bool CDBVarLenField::DirectGetNull(CDBRecord* record) { return CellAddress(record).IsNull(); }

void CDBVarLenField::DirectSetNull(CDBRecord* record) { SetVarLenData(record, nullptr, 0, false); }

int CDBVarLenField::InnerGetLogSize(CDBRecord* record) {
  CBlock* block = nullptr;
  const FileAddress item = HeldItem(record, block);
  if (item.IsNull()) return 4;
  // Must agree with what InnerSaveDataToLog writes: a 10-byte item needs 14 bytes, a null cell 4.
  return block->Size(item) + 4;
}

int CDBVarLenField::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  CBlock* block = nullptr;
  const FileAddress item = HeldItem(record, block);
  char* bytes = item.IsNull() ? nullptr : block->GetData(item);
  if (bytes == nullptr) {
    utilon::Store<int32_t>(out, 0);
    return 4;
  }
  const int size = block->Size(item);
  utilon::Store<int32_t>(out, size);
  std::memcpy(out + 4, bytes, static_cast<size_t>(size));
  block->ReleaseData(item, false, false);
  return size + 4;
}

int CDBVarLenField::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  const int32_t size = utilon::Load<int32_t>(in);
  // A negative size is no item: the cell becomes null and only the size
  // word is consumed.
  if (size <= 0) {
    RestoreLoggedItem(record, nullptr, 0);
    return 4;
  }
  RestoreLoggedItem(record, in + 4, size);
  return size + 4;
}

// The size goes unused here; SetData receives just the bytes, or null for a null cell.
void CDBVarLenField::RestoreLoggedItem(CDBRecord* record, const void* bytes, int) {
  SetData(record, bytes);
}

void CDBVarLenField::MakeNull(CDBRecord* record) {
  const FileAddress cell = CellAddress(record);
  if (cell.IsNull()) return;
  CBlock* block = nullptr;
  const FileAddress item = ValidItem(record, cell, block);
  if (!item.IsNull()) block->Free(item);
  // Reached for a damaged address too: nothing is freed, but the cell still ends up null.
  utilon::Store(GetCellPtr(record), kNullFileAddress);
  MarkRecordChanged(record);
}

// Finds room for length bytes and points the cell at it. On false the cell's address is not
// rewritten.
bool CDBVarLenField::PlaceItem(CDBRecord* record, int length, bool toTemp, bool negateAlways,
                               Placement& out) {
  CBlock* tableBlock = record->Block();
  CBlock* tempBlock = record->TempBlock() != nullptr ? record->TempBlock() : tableBlock;
  CBlock* target = toTemp ? tempBlock : tableBlock;
  if (target == nullptr) return false;
  // With negateAlways the temp mark is set even if both blocks are the same; otherwise it needs a
  // separate temp block.
  const bool negate = toTemp && (negateAlways || tempBlock != tableBlock);
  CBlock* held = nullptr;
  const FileAddress old = ValidItem(record, CellAddress(record), held);
  FileAddress item = kNullFileAddress;
  out.inPlace = false;
  if (old.IsNull()) {
    item = target->Alloc(length);
  } else if (held == target) {
    // Sizes are compared after rounding by NormalSize, so a new length that rounds to the held
    // size keeps the item and its address.
    if (target->Size(old) == CBlock::NormalSize(length)) {
      item = old;
      out.inPlace = true;
      target->FreeCacheObject(old);
    } else {
      item = target->Realloc(old, length);
    }
  } else {
    item = target->Alloc(length);
    // The old item lives in the other block and is freed only once the new one exists, so a failed
    // Alloc leaves the cell's data intact.
    if (!item.IsNull()) held->Free(old);
  }
  if (item.IsNull()) return false;
  out.block = target;
  out.item = item;
  const FileAddress stored{item.page, negate ? -item.offset : item.offset};
  // Even in place the sign can change, say from 240 to -240 when a temp write shares the table
  // block, and the cell must then be rewritten.
  if (!out.inPlace || CellAddress(record) != stored) {
    utilon::Store(GetCellPtr(record), stored);
    MarkRecordChanged(record);
  }
  return true;
}

void CDBVarLenField::SetVarLenData(CDBRecord* record, const void* data, int length, bool toTemp) {
  if (length <= 0) {
    MakeNull(record);
    return;
  }
  Placement place;
  if (!PlaceItem(record, length, toTemp, false, place)) return;
  char* bytes = place.block->GetData(place.item);
  if (bytes == nullptr) return;
  // A caller may pass the item's own bytes, which need no copy.
  if (bytes != data && data != nullptr) std::memcpy(bytes, data, static_cast<size_t>(length));
  place.block->ReleaseData(place.item, true, false);
}

template <typename Object>
void CDBVarLenField::StoreObject(CDBRecord* record, const Object* object, bool toTemp) {
  if (object == nullptr) {
    MakeNull(record);
    return;
  }
  // The object states its own stream size, and that many bytes are reserved before it writes
  // itself into the item.
  const int length = object->StreamSize(0);
  if (length <= 0) {
    MakeNull(record);
    return;
  }
  Placement place;
  if (!PlaceItem(record, length, toTemp, true, place)) return;
  char* bytes = place.block->GetData(place.item);
  if (bytes == nullptr) return;
  object->WriteToStream(bytes, 0);
  place.block->ReleaseData(place.item, true, true);
}

void CDBVarLenField::SetOtherVORNObj(CDBRecord* record, const CString* object, bool toTemp) {
  StoreObject(record, object, toTemp);
}

void CDBVarLenField::SetOtherVORNObj(CDBRecord* record, const CStream* object, bool toTemp) {
  StoreObject(record, object, toTemp);
}

}  // namespace qor
