// Inserting and deleting fields of a table family, and moving the records
// of a table to a new cell layout.
//
// A field index belongs to the topmost table of the family that has it;
// inserting or deleting there is repeated, at the same index, in every
// derived table. Each table rewrites its own records: new items of the new
// size, the InnerID entry and every index entry moved to the new address.
// A rewrite the file refuses halfway cannot be taken back in memory, so the
// file managers are made to refuse: the open atom never commits and the
// reopened file has the schema from before.

#include <cstring>
#include <memory>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/bitflagmanager.h"
#include "table/combindex.h"
#include "table/record.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tabledesc.h"
#include "table/tablename.h"

namespace qor {

namespace {

// Thrown as a wide string pointer, while InsertField throws a narrow one for a bad index; a
// handler written for one type does not catch the other.
constexpr const WChar* kDeleteFieldError = u"delete error field";

// Where a rewrite cuts the old record: old bytes [0, at) stay, `drop` old
// bytes go, `add` new bytes filled with `fill` come in, the rest follows;
// `tail` zero bytes end the record (a new null word).
struct ByteMove {
  int at = 0;
  int drop = 0;
  int add = 0;
  int tail = 0;
  // An empty slot is not all zero bytes: Compose writes -1 into a script slot and the address {-1,
  // 0} into a main record slot.
  enum Fill { kZero, kScriptSlot, kMainRecordSlot } fill = kZero;
};

// Reads the field's descriptor as it stands after the change, so callers update offset and width
// first and pass the former width separately. A field of width 8 inserted at offset 20 gives at
// 20, add 8; removing it gives at 20, drop 8.
ByteMove MoveOf(const CDBField* field, ResizeWidthType kind, int oldWidth) {
  const int offset = field->Offset();
  const int width = field->Width();
  const int script = field->IsScriptField() ? kScriptSlotSize : 0;
  ByteMove m;
  switch (kind) {
    case RESIZE_INSERT:
      m.at = offset;
      m.add = width;
      break;
    case RESIZE_INSERT_NULLWORD:
      m.at = offset;
      m.add = width;
      m.tail = 4;
      break;
    case RESIZE_REMOVE:
      m.at = offset;
      m.drop = oldWidth;
      break;
    case RESIZE_ADD_SCRIPT:
      m.at = offset + oldWidth;
      m.add = kScriptSlotSize;
      m.fill = ByteMove::kScriptSlot;
      break;
    case RESIZE_REMOVE_SCRIPT:
      // Here width is already the smaller one: offset 20, old width 12 and new width 8 cut 4 bytes
      // at 28, the end of the old cell.
      m.at = offset + width;
      m.drop = oldWidth - width;
      break;
    case RESIZE_ADD_MAINRECORD:
      // Within a cell the main record slot lies before the script slot, so a script slot at the
      // end is stepped over and stays last.
      m.at = offset + oldWidth - script;
      m.add = kMainRecordSlotSize;
      m.fill = ByteMove::kMainRecordSlot;
      break;
    case RESIZE_REMOVE_MAINRECORD:
      m.at = offset + oldWidth - kMainRecordSlotSize - script;
      m.drop = kMainRecordSlotSize;
      break;
  }
  return m;
}

// The target must hold at + add + rest + tail bytes. With 40 old bytes, at 20, add 8 and tail 4,
// bytes 0-19 stay, 20-27 are new, the old 20-39 land at 28 and four zero bytes at 48 end a record
// of 52.
void Compose(char* to, const char* from, int oldSize, const ByteMove& m) {
  std::memcpy(to, from, static_cast<size_t>(m.at));
  char* added = to + m.at;
  std::memset(added, 0, static_cast<size_t>(m.add));
  if (m.fill == ByteMove::kScriptSlot) utilon::Store<int32_t>(added, -1);
  if (m.fill == ByteMove::kMainRecordSlot) utilon::Store(added, FileAddress{-1, 0});
  const int rest = oldSize - m.at - m.drop;
  // When the cut reaches the end of the old record nothing follows; a negative rest cast to size_t
  // would become a huge copy.
  if (rest > 0) std::memcpy(added + m.add, from + m.at + m.drop, static_cast<size_t>(rest));
  std::memset(added + m.add + (rest > 0 ? rest : 0), 0, static_cast<size_t>(m.tail));
}

}  // namespace

// ---- where a field index lives ----------------------------------------------

CDBTable* CDBTable::DefiningTable(int index) {
  // Climbs as long as the parent also has the index. Under a parent of 5 fields, index 4 belongs
  // to the parent or above, while index 5 stays in the derived table as its first own field.
  CDBTable* table = this;
  while (table->parentTable_ != nullptr && index < table->parentTable_->FieldCount()) {
    table = table->parentTable_;
  }
  return table;
}

void CDBTable::RenumberFields(int from) {
  for (size_t i = static_cast<size_t>(from); i < fields_.size(); ++i) fields_[i]->SetIndex(static_cast<int>(i));
}

// Inserting and erasing shift positions, so each field of the family looks up its defining field
// again. A table's fields are linked before its derived tables are pushed, which keeps bases ahead
// of descendants.
void CDBTable::RelinkFamilyFields() {
  std::vector<CDBTable*> pending{RootTable()};
  while (!pending.empty()) {
    CDBTable* t = pending.back();
    pending.pop_back();
    for (const auto& f : t->fields_) f->LinkOrginalField();
    for (CDBTable* d = t->firstDerivativeTable_; d != nullptr; d = d->nextDerivativeTable_) pending.push_back(d);
  }
}

void CDBTable::RenameFieldEntry(int index, const WChar* name) { fieldNames_->UpdateName(index, name); }

// Callers run this before change.End(), while the atom is still open, so that End cannot commit a
// half-made layout.
void CDBTable::AbandonSchemaChange() {
  if (storage_.fileManager != nullptr) storage_.fileManager->Refuse();
  if (storage_.database != nullptr) {
    storage_.database->Refuse(u"数据库结构修改未能写入文件，关闭并重新打开前拒绝一切修改！\n");
  }
}

void CDBTable::LocalIncFieldOffsets(int start, int delta) {
  for (size_t i = static_cast<size_t>(start < 0 ? 0 : start); i < fields_.size(); ++i) {
    fields_[i]->GetFieldStru()->offset += delta;
    fields_[i]->SetDataChanged();
  }
  // The null words start right behind the last cell. This is worked out even when the loop moved
  // nothing, since appending a field or removing the last one also shifts that end.
  if (!fields_.empty()) {
    const FieldStru* last = fields_.back()->GetFieldStru();
    bitFlagOffset_ = last->offset + last->width;
  }
}

// ---- inserting ----------------------------------------------------------------

int CDBTable::AddField(const WChar* name, FieldType type) {
  if (type <= FIELDTYPE_ID || type > FIELDTYPE_COORD3D) throw kDataTypeError;
  if (CanAddField(name, type) != kNameAllowed) return -1;
  const int index = FieldCount();
  return InsertField(index, name, type) ? index : -1;
}

// An index equal to FieldCount() appends. The change is opened before anything is touched, so a
// refusal to begin leaves the schema as it was.
bool CDBTable::InsertField(int index, const WChar* name, FieldType type) {
  if (type <= FIELDTYPE_ID || type > FIELDTYPE_COORD3D) throw kDataTypeError;
  // Index 0 would put a cell where every record keeps its table ID.
  if (index < 1 || index > FieldCount()) throw "InvalidIndex";
  SchemaChange change(storage_, SchemaChange::kFull);
  if (!change.Began()) return false;
  const bool done = DefiningTable(index)->RInsertField(index, name, type);
  RelinkFamilyFields();
  // Combined indexes hold record addresses, which are final only after the whole family has been
  // rewritten.
  if (done) RebuildFamilyCombIndexes();
  if (!done) AbandonSchemaChange();
  // End comes first in the expression so that it runs after a failed insert too; success needs
  // both.
  return change.End() && done;
}

bool CDBTable::RInsertField(int index, const WChar* name, FieldType type) {
  if (!LocalInsertField(index, name, type)) return false;
  // Combined indexes know their fields by position: after an insert at 3, a reference to field 4
  // has to read 5.
  for (CDBCombIndex* c : combIndexes_) c->IncIndex(index, 1);
  SetDataChanged();
  for (CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    if (!t->RInsertField(index, name, type)) return false;
  }
  return true;
}

// Writes and links the new descriptor, builds the field from it, shifts what follows and finally
// rewrites the records. A false return leaves the steps already taken in place; InsertField then
// abandons the change.
bool CDBTable::LocalInsertField(int index, const WChar* name, FieldType type) {
  CBlock* block = storage_.block;
  const FileAddress address = block->Alloc(kFieldStruSize);
  if (address.IsNull()) return false;
  int bit = -1;
  bool grew = false;
  if (FieldTypeHasNullBit(type)) {
    int oldLength = 0;
    int grown = 0;
    bit = bitFlagManager_->AllocFlag(oldLength, grown);
    // When no free bit was left, the flags grow by a null word, and each record must gain it at
    // its end along with the cell.
    grew = grown > 0;
    descriptor_->bitFlagLength = bitFlagManager_->Length();
  }
  // Index is at least 1, so a previous field exists; the new cell starts where that one ends, e.g.
  // 12 + 8 = 20.
  const FieldStru* previous = fields_[static_cast<size_t>(index - 1)]->GetFieldStru();
  FieldStru stru;
  InitNewFieldStru(&stru, name, type, previous->offset + previous->width, bit);
  // The new descriptor points at its successor before the previous one points at it; an appended
  // field ends the chain.
  stru.next = index < FieldCount() ? fields_[static_cast<size_t>(index)]->DescriptorAddress() : kNullFileAddress;
  char* data = block->GetData(address);
  if (data == nullptr) return false;
  utilon::Store(data, stru);
  block->ReleaseData(address, true);
  // Later names make room before the new name is added at this index; in the other order the new
  // entry would be shifted as well.
  fieldNames_->IncIndex(index);
  fields_[static_cast<size_t>(index - 1)]->GetFieldStru()->next = address;
  fields_[static_cast<size_t>(index - 1)]->SetDataChanged();
  // The field receives the descriptor's address and not stru, so the bytes have to be stored by
  // now.
  std::unique_ptr<CDBField> built(CDBField::BuildField(this, nullptr, address, index));
  if (built == nullptr) return false;
  CDBField* field = built.get();
  fields_.insert(fields_.begin() + index, std::move(built));
  RenumberFields(index + 1);
  descriptor_->fieldCount = static_cast<int32_t>(fields_.size());
  SetDataChanged();
  LocalIncFieldOffsets(index + 1, field->Width());
  fieldNames_->Add(field->Name(), index);
  // The rewrite comes last because it takes the cut from the field's offset and the record length
  // from the new layout.
  return RewriteRecords(field, grew ? RESIZE_INSERT_NULLWORD : RESIZE_INSERT, 0);
}

// ---- deleting -------------------------------------------------------------------

bool CDBTable::RCanDeleteField(int index) {
  for (CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    CDBField* f = index < t->FieldCount() ? t->fields_[static_cast<size_t>(index)].get() : nullptr;
    if (f == nullptr || !f->CanSetNormalField() || !t->RCanDeleteField(index)) return false;
  }
  return true;
}

// Index 0, the cell each record starts with, cannot go. The question is put to the defining table,
// so a base and its derived tables give the same answer for a shared field.
bool CDBTable::CanDeleteField(int index) {
  if (index <= 0 || index >= FieldCount()) return false;
  CDBTable* defining = DefiningTable(index);
  return defining->fields_[static_cast<size_t>(index)]->CanSetNormalField() && defining->RCanDeleteField(index);
}

// A refusal throws before the change is opened and leaves everything as it was.
bool CDBTable::DeleteField(int index) {
  if (!CanDeleteField(index)) throw kDeleteFieldError;
  CDBTable* defining = DefiningTable(index);
  SchemaChange change(storage_, SchemaChange::kFull);
  if (!change.Began()) return false;
  defining->fields_[static_cast<size_t>(index)]->SetNormalField();
  const bool done = defining->RDeleteField(index);
  RelinkFamilyFields();
  if (done) RebuildFamilyCombIndexes();
  if (!done) AbandonSchemaChange();
  return change.End() && done;
}

bool CDBTable::RDeleteField(int index) {
  // Derived tables go first: their fields of this index still reach the
  // defining field, which goes last.
  for (CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    if (!t->RDeleteField(index)) return false;
  }
  if (!LocalDeleteField(index)) return false;
  // Only later positions move: LocalDeleteField has already deleted the combined indexes that
  // contained this one.
  for (CDBCombIndex* c : combIndexes_) c->IncIndex(index + 1, -1);
  SetDataChanged();
  return true;
}

bool CDBTable::LocalDeleteField(int index) {
  // Combined indexes holding the field go first, the last one first, so
  // the positions still to delete stay valid.
  for (int c = GetCombIndexCount() - 1; c >= 0; --c) {
    if (combIndexes_[static_cast<size_t>(c)]->Contains(index)) DeleteCombIndex(c);
  }
  CDBField* field = fields_[static_cast<size_t>(index)].get();
  fieldNames_->Delete(index);
  fieldNames_->DecIndex(index);
  if (field->IndexTree() != nullptr) field->ClearIndexTree();
  FieldStru* stru = field->GetFieldStru();
  // The old width is kept for the rewrite, then zeroed so that the layout closes up. If the last
  // field sits at 20 with width 8, no later offset moves, but the end of the cells goes from 28 to
  // 20.
  const int oldWidth = stru->width;
  stru->width = 0;
  field->SetDataChanged();
  // The bit becomes free for another field; the null words in the records keep their number, as
  // RESIZE_REMOVE cuts out the cell alone.
  if (stru->nullFlagIndex >= 0) bitFlagManager_->FreeFlag(stru->nullFlagIndex);
  LocalIncFieldOffsets(index + 1, -oldWidth);
  // The field must still be in fields_ with its offset, which marks the cut.
  if (!RewriteRecords(field, RESIZE_REMOVE, oldWidth)) return false;
  if (primaryKeyField_ == field) primaryKeyField_ = nullptr;
  // Both addresses are copied out because erasing destroys the field, and stru with it is no
  // longer usable.
  const FileAddress address = field->DescriptorAddress();
  const FileAddress next = stru->next;
  field->UnfileCalculators();
  fields_.erase(fields_.begin() + index);
  FreeFieldDescriptors(storage_.block, address, 1);
  fields_[static_cast<size_t>(index - 1)]->GetFieldStru()->next = next;
  fields_[static_cast<size_t>(index - 1)]->SetDataChanged();
  RenumberFields(index);
  descriptor_->fieldCount = static_cast<int32_t>(fields_.size());
  SetDataChanged();
  return true;
}

// Empties a table that stands alone, down to field 0. Foreign keys pointing here go first, then
// the records, then the fields. Each DeleteField opens its own change, so a false return halfway
// can leave some fields already deleted.
bool CDBTable::ClearRecordsAndFields() {
  if (parentTable_ != nullptr || firstDerivativeTable_ != nullptr) {
    CErrorReportLog::GetInstance()->SetTableErrorIntoFile(storage_.dbName, Name(), Index(), -2147483647,
                                                          -2147483647, u"该表有父表，不能删除！\n", 1);
    return false;
  }
  const auto dropKeysInto = [this](CDBTable* t) {
    for (int i = t->FieldCount() - 1; i >= 1; --i) {
      CDBField* f = t->fields_[static_cast<size_t>(i)].get();
      if (f->Kind() == FIELDKIND_FOREIGNKEY && f->MainTable() == this) f->SetNormalField();
    }
  };
  if (primaryKeyField_ != nullptr && storage_.database != nullptr) {
    for (int i = 0; i < storage_.database->TableCount(); ++i) {
      CDBTable* t = storage_.database->GetTable(i);
      if (t != nullptr && t != this) dropKeysInto(t);
    }
  }
  // With the records gone, the deletions below have nothing to copy in RewriteRecords.
  if (!ClearRecord(false)) return false;
  dropKeysInto(this);
  // Going from last to first keeps the remaining indexes valid.
  for (int i = FieldCount() - 1; i >= 1; --i) {
    if (!DeleteField(i)) return false;
  }
  return true;
}

// ---- moving records -----------------------------------------------------------

bool CDBTable::RewriteRecords(CDBField* field, ResizeWidthType kind, int oldWidth) {
  // The kept property record maps an item that is about to be freed.
  if (propRecord_ != nullptr) {
    propRecord_->Free();
    propRecord_ = nullptr;
  }
  if (dataBlock_ != nullptr && descriptor_->recordCount > 0) {
    const ByteMove move = MoveOf(field, kind, oldWidth);
    const int newSize = RecordSize();
    // Undoes the move to find the former length: a new size of 52 with add 8 and tail 4 was 40,
    // and a new size of 32 with drop 8 was 40 too.
    const int oldSize = newSize - move.add - move.tail + move.drop;
    // An inserted field has no entries under the old address and a removed one has lost its tree.
    // When only a slot comes or goes, the field keeps its values and its index entries must follow
    // the record.
    const bool movesOwnIndex = kind == RESIZE_INSERT || kind == RESIZE_REMOVE || kind == RESIZE_INSERT_NULLWORD;
    CFileAddressList list;
    GetAllInstanceRecords(&list);
    for (int n = 0; n < list.GetCount(); ++n) {
      const FileAddress old = list[n];
      const char* from = dataBlock_->GetData(old);
      if (from == nullptr) return false;
      const FileAddress at = dataBlock_->Alloc(newSize);
      char* to = at.IsNull() ? nullptr : dataBlock_->GetData(at);
      if (to == nullptr) {
        dataBlock_->ReleaseData(old, false);
        return false;
      }
      Compose(to, from, oldSize, move);
      dataBlock_->ReleaseData(at, true);
      dataBlock_->ReleaseData(old, false);
      CDBRecord* record;
      if (UsesRecordCache()) {
        // The cache must not offer the old address any more; the new handle enters it further
        // down, once it is filled and unmapped.
        RemoveRecordItem(old);
        record = CreateNewRecord(at);
      } else {
        record = CreateRecordMap(at);
      }
      if (record == nullptr) return false;
      if (kind == RESIZE_INSERT || kind == RESIZE_INSERT_NULLWORD) field->InitRecord(record);
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].get() == field && movesOwnIndex) continue;
        fields_[i]->UpdateIndexTree(record, old);
      }
      record->SetDataChanged();
      record->Free();
      if (UsesRecordCache()) AddRecordItem(at, record);
      // The old item is freed last: freed earlier, its place could be handed out again while index
      // entries still named it.
      dataBlock_->Free(old);
    }
  }
  ReSetQuickMainRecordOfForeignKeys();
  // Record addresses changed: the caller rebuilds the family's combined
  // indexes once every table of the change has its new layout.
  return true;
}

void CDBTable::RebuildFamilyCombIndexes() {
  std::vector<CDBTable*> pending{RootTable()};
  while (!pending.empty()) {
    CDBTable* t = pending.back();
    pending.pop_back();
    for (CDBCombIndex* c : t->combIndexes_) c->BuildCombIndexTree();
    for (CDBTable* d = t->firstDerivativeTable_; d != nullptr; d = d->nextDerivativeTable_) pending.push_back(d);
  }
}

void CDBTable::ReSetQuickMainRecordOfForeignKeys() {
  int guard = 0;
  // The guard stops after 65536 steps, so a referencing list that loops cannot hang the walk. Only
  // keys that keep a quick main record slot hold addresses that the rewrite made stale.
  for (CDBField* f = firstReferencingForeignKey_; f != nullptr && guard < (1 << 16);
       f = f->NextReferencingField(), ++guard) {
    if (!f->AggregationForeignKey() || !f->IsQuickMainRecord()) continue;
    CFileAddressList list;
    f->Table()->GetAllRecords(&list);
    for (int n = 0; n < list.GetCount(); ++n) {
      RecordFreeGuard record(f->Table()->CreateRecordMap(list[n]));
      if (record.get() == nullptr) continue;
      // Derived records keep the inherited cell at the same offset.
      f->ResetMainRecordSlot(record.get());
    }
  }
  for (CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    t->ReSetQuickMainRecordOfForeignKeys();
  }
}

}  // namespace qor
