#include "field/varlenfield.h"

#include "platform/pagestor/block.h"
#include "table/record.h"

namespace qor {

FileAddress CDBVarLenField::CellAddress(CDBRecord* record) const {
  return LoadCell<FileAddress>(GetCellPtr(record));
}

CBlock* CDBVarLenField::ItemBlock(CDBRecord* record, const FileAddress& cell) const {
  return cell.offset < 0 ? record->TempBlock() : record->Block();
}

void CDBVarLenField::InitRecordValue(CDBRecord* record) {
  StoreCell<int32_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

void CDBVarLenField::FreeData(CDBRecord* record) {
  const FileAddress cell = CellAddress(record);
  if (cell.IsNull()) return;
  CBlock* block = ItemBlock(record, cell);
  if (block == nullptr) return;
  block->Free(FileAddress{cell.page, cell.offset < 0 ? -cell.offset : cell.offset});
}

bool CDBVarLenField::DirectGetNull(CDBRecord* record) { return CellAddress(record).IsNull(); }

void CDBVarLenField::DirectSetNull(CDBRecord* record) {
  FreeData(record);
  StoreCell(GetCellPtr(record), kNullFileAddress);
  MarkRecordChanged(record);
}

}  // namespace qor
