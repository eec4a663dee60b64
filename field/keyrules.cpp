// The schema properties of a logical field: its name, index, key kind,
// foreign-key options, script slot and delayed calculation. Checks run on
// the defining field (the topmost table's field of the index); the writers
// start there and repeat the change in the field of the same index of every
// derived table, depth first. Refusals are logged with the field the setter
// was called on.
#include <set>
#include <string>
#include <vector>

#include "field/childfields.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/dbtree.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablename.h"

namespace qor {

namespace {

// A field of this name is refused as a foreign key and as a script field; the comparison is on the
// exact text.
constexpr const WChar* kRowNumberFieldName = u"[VRDRecNo]";

WString DecimalText(int64_t value) {
  // std::to_string yields only ASCII digits and a possible minus sign, so widening character by
  // character keeps the text: -42 becomes three wide characters.
  const std::string digits = std::to_string(value);
  return WString(digits.begin(), digits.end());
}

// The script items of the field and of the fields of its index in the
// derived tables; with clear they leave the file as well.
void ResetFamilyScriptSets(CDBField* field, bool clear) {
  // A field may have no script set; then there is nothing to clear, and only InitScriptSet runs
  // for it before the walk goes on to the derived fields.
  if (clear) {
    if (CFieldScriptSet* set = field->ScriptSet()) set->Clear();
  }
  field->InitScriptSet(false);
  ForEachChildField(field, [clear](CDBField* f) { ResetFamilyScriptSets(f, clear); });
}

bool IsPropertyTable(const CDBTable* table) { return table->Type() == TABLETYPE_PROP; }

}  // namespace

void CDBField::LogFieldRefusal(const WChar* message, int flag) const {
  // This only reports. The caller still has to return false itself, and it chooses the field on
  // which it calls this, since the table and index logged are those of this field.
  CErrorReportLog::GetInstance()->SetFieldErrorIntoFile(table_->Storage().dbName, table_->Name(), table_->Index(),
                                                        Name(), index_, message, flag);
}

// Empties and deletes the tree this field owns; a derived field that only borrows the tree returns
// at once. The caches go last and for the whole family, because IndexTreeEx may have left copies
// of the deleted pointer in derived fields.
void CDBField::DropOwnIndexTree() {
  if (indexTree_ == nullptr) return;
  indexTree_->Clear();
  delete indexTree_;
  indexTree_ = nullptr;
  ClearIndexTreeCache();
}

// The old width is handed over because the descriptor already holds the new one when RResizeCell
// calls this.
bool CDBField::ResizeWidth(ResizeWidthType kind, int oldWidth) { return table_->RewriteRecords(this, kind, oldWidth); }

// ---- name -----------------------------------------------------------------------

bool CDBField::SetFieldName(const WChar* name) {
  if (name == nullptr) return false;
  SchemaChange change(table_->Storage(), SchemaChange::kFull);
  // When the change cannot begin, nothing has been touched yet, so a plain return is enough. The
  // setters below follow the same pattern, and the answer of End() decides theirs.
  if (!change.Began()) return false;
  OrginalField()->RSetFieldName(name);
  return change.End();
}

void CDBField::RSetFieldName(const WChar* name) {
  const WString bounded = BoundedName(name);
  // The table's entry is renamed first, while the descriptor still holds the old name. It gets the
  // bounded form because the descriptor also stores the name through a bounded copy.
  table_->RenameFieldEntry(index_, bounded.c_str());
  CopyBoundedName(descriptor_->name, name);
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetFieldName(name); });
}

// ---- index ----------------------------------------------------------------------

bool CDBField::CanSetIndexField(bool index, WString& message) {
  if (IsPropertyTable(table_)) {
    message = u"属性表不能设置索引字段！";
    return false;
  }
  if (!InnerCanSetIndexField()) {
    message = u"该字段类型不允许设置索引字段！";
    return false;
  }
  // Switching on needs no more than the two checks above. Switching off is limited to normal
  // fields that are not of the ID type: RSetPrimaryKeyField and RSetForeignKeyField set the index
  // flag themselves, and a key keeps its index for as long as it is a key.
  if (index) return true;
  if (Kind() != FIELDKIND_NORMAL || Type() == FIELDTYPE_ID) {
    message = u"InnerID/主键/外键不允许取消索引！";
    return false;
  }
  return true;
}

bool CDBField::SetIndexField(bool index) {
  // Asking for the state the field already has succeeds without opening a schema change and
  // without rebuilding the tree.
  if (IsIndexField() == index) return true;
  CDBField* defining = OrginalField();
  WString message;
  if (!defining->CanSetIndexField(index, message)) {
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  // The stored nodes go while the tree still answers for the field.
  if (!index) defining->DropOwnIndexTree();
  // IndexTreeEx answers null while the index flag is off, so the flag is set through the family
  // before the tree is created and filled.
  defining->RSetIndexField(index);
  if (index) {
    defining->InitIndexTree();
    defining->BuildIndexTree();
  }
  return change.End();
}

void CDBField::RSetIndexField(bool index) {
  descriptor_->isIndex = index ? 1 : 0;
  // Duplicates are allowed again whichever way the index is switched. A field that refused them
  // and is then unindexed and indexed anew needs another SetDuplicate(false).
  descriptor_->isDuplicate = 1;
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetIndexField(index); });
}

void CDBField::BuildIndexTree() {
  // Files the existing records in a freshly created tree. Null values are left out: with ten
  // records, two of them null, eight entries are inserted. CanSetPrimaryKeyField relies on this
  // when it compares the tree's count with the record count.
  if (table_->RecordCount() <= 0) return;
  CFileAddressList list;
  table_->GetAllRecords(&list);
  for (int n = 0; n < list.GetCount(); ++n) {
    RecordFreeGuard record(table_->CreateRecordMap(list[n]));
    if (record.get() == nullptr || GetNull(record.get())) continue;
    RInsertToIndexTree(record.get());
  }
}

// Only the defining field owns a tree; the fields of derived tables reach it through IndexTreeEx.
bool CDBField::CanInitIndexTree() const { return indexTree_ == nullptr && !isInheritedFromParentTable(); }

CDBTree* CDBField::IndexTreeEx() {
  if (!IsIndexField()) return nullptr;
  // Null is not remembered as an answer: as long as the cache is empty, each call asks the
  // defining field again. A tree created later is therefore found without clearing any cache.
  if (indexTreeCache_ == nullptr) indexTreeCache_ = OrginalField()->indexTree_;
  return indexTreeCache_;
}

void CDBField::ClearIndexTreeCache() {
  indexTreeCache_ = nullptr;
  // The walk must reach the whole family below this field, since each derived field caches the
  // pointer for itself and would otherwise go on using a deleted tree.
  ForEachChildField(this, [](CDBField* f) { f->ClearIndexTreeCache(); });
}

// ---- index extension ----------------------------------------------------------

bool CDBField::CanSetIndexExtend(FieldIndexExtend, WString& message) {
  // The requested value is not looked at, so going back to the default extension has to pass the
  // same checks as choosing another one.
  if (Kind() == FIELDKIND_PRIMARYKEY) {
    message = u"主键不支持扩展索引！";
    return false;
  }
  if (IsPropertyTable(table_)) {
    message = u"属性表不支持扩展索引！";
    return false;
  }
  if (Type() != FIELDTYPE_INT64) {
    message = u"仅int64类型支持扩展索引！";
    return false;
  }
  return true;
}

bool CDBField::SetIndexExtend(FieldIndexExtend value) {
  if (IndexExtend() == value) return true;
  CDBField* defining = OrginalField();
  WString message;
  if (!defining->CanSetIndexExtend(value, message)) {
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  // An existing tree is not converted: it is dropped under the old extension, the descriptors are
  // changed, and a new tree is filled from the records. A field without an index only has its
  // descriptors changed.
  const bool indexed = defining->IsIndexField();
  if (indexed) defining->DropOwnIndexTree();
  defining->RSetIndexExtend(value);
  if (indexed) {
    defining->InitIndexTree();
    defining->BuildIndexTree();
  }
  return change.End();
}

void CDBField::RSetIndexExtend(FieldIndexExtend value) {
  descriptor_->indexExtend = value;
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetIndexExtend(value); });
}

// ---- duplicates ------------------------------------------------------------------

bool CDBField::SetDuplicate(bool allow) {
  if (IsDuplicate() == allow) return true;
  CDBField* defining = OrginalField();
  WString message;
  if (!defining->CanSetDuplicate(allow, message)) {
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  defining->RSetDuplicate(allow);
  // The tree takes the rule the other way round from the descriptor: allowing duplicates stores 1
  // in isDuplicate and passes 0 here, refusing them stores 0 and passes 1. No tree, or one of
  // another class, is passed over.
  if (auto* tree = dynamic_cast<CBPTree*>(defining->IndexTreeEx())) tree->SetDuplicateType(allow ? 0 : 1);
  return change.End();
}

void CDBField::RSetDuplicate(bool allow) {
  descriptor_->isDuplicate = allow ? 1 : 0;
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetDuplicate(allow); });
}

// ---- normal field -------------------------------------------------------------------

int CDBField::RCanSetNormalField(bool allowSelfReference) {
  // Answers 0 when nothing stands in the way and 3 when a primary key of this field or of a
  // derived one is still referenced by a foreign key. With allowSelfReference, foreign keys of the
  // key's own table do not count.
  if (Kind() == FIELDKIND_PRIMARYKEY) {
    int guard = 0;
    // The list is singly linked through the foreign-key fields; the limit of 65536 steps ends the
    // walk even if the links formed a ring.
    for (CDBField* f = table_->FirstReferencingForeignKey(); f != nullptr && guard < (1 << 16);
         f = f->NextReferencingField(), ++guard) {
      if (!(allowSelfReference && f->Table() == table_)) return 3;
    }
  }
  int answer = 0;
  ForEachChildField(this, [&](CDBField* f) {
    // The first answer other than 0 is kept, and the remaining derived fields are no longer asked.
    if (answer == 0) answer = f->RCanSetNormalField(allowSelfReference);
  });
  return answer;
}

bool CDBField::CanSetNormalField() {
  CDBField* defining = OrginalField();
  // For the defining field one listed foreign key is enough to refuse, a self-reference included;
  // the derived fields are held to the same rule by passing false below.
  if (defining->Kind() == FIELDKIND_PRIMARYKEY && defining->table_->FirstReferencingForeignKey() != nullptr) {
    return false;
  }
  bool blocked = false;
  ForEachChildField(defining, [&](CDBField* f) { blocked = blocked || f->RCanSetNormalField(false) != 0; });
  return !blocked;
}

void CDBField::UnlinkFromMainTable() {
  // Takes this field out of its main table's list of foreign keys. In a list A, B, C, removing B
  // links A to C, while removing A makes B the head held by the main table.
  if (mainTable_ == nullptr) return;
  CDBField* previous = nullptr;
  int guard = 0;
  for (CDBField* f = mainTable_->FirstReferencingForeignKey(); f != nullptr && guard < (1 << 16);
       previous = f, f = f->NextReferencingField(), ++guard) {
    if (f != this) continue;
    if (previous == nullptr) {
      mainTable_->SetFirstReferencingForeignKey(nextReferencingField_);
    } else {
      previous->SetNextReferencingField(nextReferencingField_);
    }
    break;
  }
  // Both pointers are cleared even when the walk did not meet this field. SetForeignKeyField lists
  // only the defining field, so derived fields carry mainTable_ without being in the list.
  mainTable_ = nullptr;
  nextReferencingField_ = nullptr;
}

void CDBField::LocalSetNormalField() {
  if (Kind() == FIELDKIND_NORMAL) return;
  if (Kind() == FIELDKIND_PRIMARYKEY) {
    // The table's key is cleared only if it is this very field, so another field that has become
    // the key meanwhile is not lost.
    if (table_->PrimaryKeyField() == this) table_->SetPrimaryKeyField(nullptr);
  } else {
    UnlinkFromMainTable();
  }
  // A field that is still flagged as an index keeps its tree, and its duplicate flag is left alone
  // too. A former primary key thus remains an index field that refuses duplicates, and
  // SetForeignKeyField can go on with the existing tree.
  if (descriptor_->isIndex == 0) DropOwnIndexTree();
  descriptor_->kind = FIELDKIND_NORMAL;
  SetDataChanged();
}

void CDBField::RSetNormalField() {
  LocalSetNormalField();
  ForEachChildField(this, [](CDBField* f) { f->RSetNormalField(); });
}

bool CDBField::SetNormalField() {
  if (!CanSetNormalField()) return false;
  CDBField* defining = OrginalField();
  SchemaChange change(table_->Storage(), SchemaChange::kFull);
  if (!change.Began()) return false;
  // The quick main record has to go while the field is still a foreign key: SetQuickMainRecord
  // refuses any other kind, and the cells would keep the slot.
  if (defining->Kind() == FIELDKIND_FOREIGNKEY) defining->SetQuickMainRecord(false);
  defining->RSetNormalField();
  return change.End();
}

// ---- primary key ----------------------------------------------------------------------

bool CDBField::CanSetPrimaryKeyField(WString& message) {
  // The cheap checks on table and field come first, and an empty table then passes without further
  // tests. Otherwise the values must be unique and not null, which is read from the records when
  // there is no index and asked of the tree when there is one.
  CDBField* d = OrginalField();
  CDBTable* t = d->table_;
  if (d->Kind() == FIELDKIND_PRIMARYKEY) return true;
  if (IsPropertyTable(t)) {
    message = u"属性表不能设置主键字段！";
    return false;
  }
  if (d->Type() != FIELDTYPE_INT && d->Type() != FIELDTYPE_INT64) {
    message = u"仅支持int/int64类型设置主键字段！";
    return false;
  }
  if (d->IsScriptField()) {
    message = u"脚本字段不能设置为主键！";
    return false;
  }
  if (t->HasPKInDerivativeTables()) {
    message = u"该表或继承表已有主键，设置失败！";
    return false;
  }
  if (t->RecordCount() <= 0) return true;
  if (!d->IsIndexField()) {
    CFileAddressList list;
    t->GetAllRecords(&list);
    std::set<int64_t> seen;
    for (int n = 0; n < list.GetCount(); ++n) {
      RecordFreeGuard record(t->CreateRecordMap(list[n]));
      if (record.get() == nullptr) continue;
      if (d->GetNull(record.get())) {
        message = u"字段有空值，不能设置为主键";
        return false;
      }
      d->CalculateBeforeGet(record.get());
      // Int and int64 fields are both compared as 64-bit values, so one set serves both. For 5, 7,
      // 5 the third insert fails and the refusal names 5.
      const int64_t value = d->DirectGetInt64(record.get());
      if (!seen.insert(value).second) {
        // The whole 64-bit value is shown.
        message = u"字段有重复值" + DecimalText(value) + u"，不能设置为主键";
        return false;
      }
    }
    return true;
  }
  auto* tree = dynamic_cast<CBPTree*>(d->IndexTreeEx());
  if (tree == nullptr) return true;
  // The tree is searched for repeats only when the field allows them; an index that refuses
  // duplicates has none to find.
  if (d->IsDuplicate() && tree->HasDuplicate()) {
    message = u"索引字段有重复值，不能设置为主键";
    return false;
  }
  // Null values have no entry in the tree, so a smaller count gives them away: 98 entries for 100
  // records means two nulls. The records need not be read for this.
  if (tree->Count() != t->RecordCount()) {
    message = u"字段有空值，不能设置为主键";
    return false;
  }
  return true;
}

bool CDBField::SetPrimaryKeyField() {
  if (Kind() == FIELDKIND_PRIMARYKEY) return true;
  CDBField* defining = OrginalField();
  WString message;
  if (!defining->CanSetPrimaryKeyField(message)) {
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  defining->RSetPrimaryKeyField();
  // An existing index is kept. Otherwise the tree is built only now, after the index flag has been
  // set through the family.
  if (defining->indexTree_ == nullptr) {
    defining->InitIndexTree();
    defining->BuildIndexTree();
  }
  // A tree taken over from a plain index may still accept duplicates, so the type is set whether
  // the tree is new or not; 1 is the value SetDuplicate passes for refusing them.
  if (auto* tree = dynamic_cast<CBPTree*>(defining->indexTree_)) tree->SetDuplicateType(1);
  return change.End();
}

void CDBField::RSetPrimaryKeyField() {
  // Each derived table is given its own field as the key, not the defining one. No key is
  // overwritten here, because CanSetPrimaryKeyField has already refused a family that has one.
  table_->SetPrimaryKeyField(this);
  descriptor_->kind = FIELDKIND_PRIMARYKEY;
  descriptor_->indexExtend = DefaultIndexExtend();
  descriptor_->isIndex = 1;
  descriptor_->isDuplicate = 0;
  SetDataChanged();
  ForEachChildField(this, [](CDBField* f) { f->RSetPrimaryKeyField(); });
}

// ---- foreign key -----------------------------------------------------------------------

bool CDBField::IsCircularTableBothAggregationFK(CDBTable* mainTable, std::vector<CDBTable*>& tables) {
  // Follows aggregating foreign keys from table to table and answers true when the next main table
  // was already visited. If a field of A is to point at B, and B has an aggregating key to A, the
  // list holds A, the next main table is A, and the answer is true. A key to its own table does
  // not count as a circle, and a field that does not aggregate ends the walk at once.
  CDBField* current = this;
  CDBTable* currentMain = mainTable;
  // Each step adds a table; a chain longer than the tables there are loops.
  for (int steps = 0; current->AggregationForeignKey() && steps < (1 << 16); ++steps) {
    if (currentMain == nullptr || currentMain == current->table_) return false;
    tables.push_back(current->table_);
    CDBField* next = nullptr;
    // The search starts at field 1, as field 0 is the inner ID, and takes the table's first
    // aggregating foreign key that points to another table.
    for (int i = 1; i < currentMain->FieldCount() && next == nullptr; ++i) {
      CDBField* f = currentMain->GetField(i);
      if (f->Kind() == FIELDKIND_FOREIGNKEY && f->AggregationForeignKey() && f->mainTable_ != f->table_) next = f;
    }
    if (next == nullptr) return false;
    for (CDBTable* seen : tables) {
      if (seen == next->mainTable_) return true;
    }
    current = next;
    currentMain = next->mainTable_;
  }
  return false;
}

bool CDBField::CanSetForeignKeyField(CDBTable* mainTable, WString& message) {
  if (mainTable == nullptr) {
    message = u"主表为空！";
    return false;
  }
  if (AggregationForeignKey() && IsPropertyTable(table_)) {
    message = u"属性表不能设置聚合外键字段！";
    return false;
  }
  // SetForeignKeyField first turns the field into a normal one, so whatever blocks that blocks
  // this as well.
  if (!CanSetNormalField()) return false;
  CDBField* key = mainTable->PrimaryKeyField();
  if (key == nullptr) {
    message = u"该外键对应的主表没有主键！";
    return false;
  }
  // The types must be equal, not merely convertible: an int field cannot refer to an int64 key.
  if (key->Type() != Type()) {
    message = u"该外键字段类型与对应主表的主键类型不同！";
    return false;
  }
  if (WString(Name()) == kRowNumberFieldName) {
    message = u"行号字段不能设置为外键";
    return false;
  }
  std::vector<CDBTable*> tables;
  if (IsCircularTableBothAggregationFK(mainTable, tables)) {
    message = u"互相引用的表不能互相添加聚合外键！";
    return false;
  }
  return true;
}

bool CDBField::SetForeignKeyField(CDBTable* mainTable) {
  if (Kind() == FIELDKIND_FOREIGNKEY && mainTable_ == mainTable) return true;
  CDBField* defining = OrginalField();
  WString message;
  if (!defining->CanSetForeignKeyField(mainTable, message)) {
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  // This takes the field out of the list of its previous main table. The link to the next foreign
  // key is overwritten below, and without this step the old list would run on into the new one.
  defining->SetNormalField();
  // The defining field is listed, whichever table's field was called: a
  // delete in the main table then finds the records of the whole family.
  defining->nextReferencingField_ = mainTable->FirstReferencingForeignKey();
  // The field becomes the head of the list; its own link was set to the former head just before,
  // so no listed key is lost.
  mainTable->SetFirstReferencingForeignKey(defining);
  defining->RSetForeignKeyField(mainTable);
  if (defining->indexTree_ == nullptr) {
    defining->InitIndexTree();
    defining->BuildIndexTree();
  }
  return change.End();
}

void CDBField::RSetForeignKeyField(CDBTable* mainTable) {
  descriptor_->kind = FIELDKIND_FOREIGNKEY;
  descriptor_->indexExtend = DefaultIndexExtend();
  // A foreign key is indexed from here on, and duplicates are allowed because many records may
  // refer to the same main record.
  descriptor_->isIndex = 1;
  descriptor_->isDuplicate = 1;
  mainTable_ = mainTable;
  // The pointer serves the running program and the descriptor keeps the main table's address; the
  // two are set together so that they name the same table.
  descriptor_->mainTable = mainTable->DescriptorAddress();
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetForeignKeyField(mainTable); });
}

// ---- aggregation and quick main record ------------------------------------------------------

bool CDBField::SetAggregationForeignKey(bool aggregate) {
  // Only switching on is refused for property tables; switching off stays possible.
  if (aggregate && IsPropertyTable(table_)) {
    LogFieldRefusal(u"属性表不允许设置聚合外键", 1);
    return false;
  }
  if (AggregationForeignKey() == aggregate) return true;
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  OrginalField()->RSetAggregationForeignKey(aggregate);
  return change.End();
}

void CDBField::RSetAggregationForeignKey(bool aggregate) {
  descriptor_->aggregationForeignKey = aggregate ? 1 : 0;
  SetDataChanged();
  ForEachChildField(this, [&](CDBField* f) { f->RSetAggregationForeignKey(aggregate); });
}

bool CDBField::SetQuickMainRecord(bool quick) {
  // Both refusals apply to switching off as well, which is why SetNormalField calls this before it
  // changes the kind.
  if (Kind() != FIELDKIND_FOREIGNKEY) {
    LogFieldRefusal(u"字段非外键，设置快速查找主记录失败", 1);
    return false;
  }
  if (!AggregationForeignKey()) {
    LogFieldRefusal(u"字段非聚合，设置快速查找主记录失败", 1);
    return false;
  }
  if (IsQuickMainRecord() == quick) return true;
  SchemaChange change(table_->Storage(), SchemaChange::kFull);
  if (!change.Began()) return false;
  const bool done = OrginalField()->RSetQuickMainRecord(quick);
  // The combined indexes are rebuilt only after all cells of the family have their new width. If a
  // rewrite failed, the change is abandoned before End(), and the setter answers false whatever
  // End() says.
  if (done) table_->RebuildFamilyCombIndexes();
  if (!done) table_->AbandonSchemaChange();
  return change.End() && done;
}

bool CDBField::RSetQuickMainRecord(bool quick) {
  const int delta = quick ? kMainRecordSlotSize : -kMainRecordSlotSize;
  return RResizeCell(delta, quick ? RESIZE_ADD_MAINRECORD : RESIZE_REMOVE_MAINRECORD,
                     [quick](FieldStru* s) { s->quickMainRecord = quick ? 1 : 0; });
}

// Changes the cell width of this field and then of its derived fields, depth first. The flag and
// the width go into the descriptor, the fields behind move, and the records are rewritten last,
// when the new layout is known. With a delta of 12, a cell of 8 bytes becomes 20 and the fields
// from index_ + 1 on move by 12.
template <typename Flag>
bool CDBField::RResizeCell(int delta, ResizeWidthType kind, Flag&& flag) {
  const int oldWidth = descriptor_->width;
  flag(descriptor_);
  descriptor_->width += delta;
  SetDataChanged();
  table_->LocalIncFieldOffsets(index_ + 1, delta);
  if (!ResizeWidth(kind, oldWidth)) return false;
  bool done = true;
  // After the first failure no further derived field is resized. What was changed until then is
  // not undone here; the setters abandon the schema change.
  ForEachChildField(this, [&](CDBField* f) { done = done && f->RResizeCell(delta, kind, flag); });
  return done;
}

// ---- script field ---------------------------------------------------------------------------

bool CDBField::SetScriptField(bool script) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr || !db->IsSupportRelShip()) {
    LogFieldRefusal(u"停止结算模式不允许设置脚本字段！\n", 1);
    return false;
  }
  // These refusals concern only switching on, so the flag can be taken off a field whatever its
  // kind or name.
  if (script) {
    const WChar* refusal = nullptr;
    if (index_ == 0) {
      refusal = u"innerID不允许设置为脚本字段！\n";
    } else if (Kind() == FIELDKIND_PRIMARYKEY) {
      refusal = u"主键字段不允许设置为脚本字段！\n";
    } else if (WString(Name()) == kRowNumberFieldName) {
      refusal = u"行号字段不允许设置为脚本字段！\n";
    }
    if (refusal != nullptr) {
      LogFieldRefusal(refusal, 1);
      return false;
    }
  }
  if (IsScriptField() == script) return true;
  SchemaChange change(table_->Storage(), SchemaChange::kFull);
  if (!change.Began()) return false;
  // Cells that lose their script slot let every script item go.
  if (!script) ResetFamilyScriptSets(OrginalField(), true);
  const bool done = OrginalField()->RResizeCell(
      script ? kScriptSlotSize : -kScriptSlotSize, script ? RESIZE_ADD_SCRIPT : RESIZE_REMOVE_SCRIPT,
      [script](FieldStru* s) {
        s->isScriptField = script ? 1 : 0;
        if (script) s->scriptAddr2 = kNullFileAddress;
      });
  if (done) table_->RebuildFamilyCombIndexes();
  // The script sets are set up anew once the cells have their slot; nothing is cleared, unlike
  // before the slots are removed.
  if (done && script) ResetFamilyScriptSets(OrginalField(), false);
  if (!done) table_->AbandonSchemaChange();
  return change.End() && done;
}

// ---- delayed calculation ----------------------------------------------------------------------

bool CDBField::IsLeafInRelationCalc() {
  // The registration counts every filing of the field in the database's
  // relation-field and rebuild-info hashes.
  return calcInputCount_ == 0 && rebuildFlagCount_ == 0;
}

bool CDBField::CanSetDelayCalc(WString& message) {
  if (!IsScriptField() || IsCalculateField() || descriptor_->isIndex != 0 || Kind() != FIELDKIND_NORMAL) {
    message = u"字段不是脚本字段或者字段为索引字段，延迟计算设置失败";
    LogFieldRefusal(u"字段不是脚本字段，延迟计算设置失败", 1);
    return false;
  }
  // A delayed field must not feed other calculations: CDBRelFieldHash::Add throws when it meets
  // one as an input. A field that is already filed there is therefore refused here.
  if (!IsLeafInRelationCalc()) {
    message = u"该字段不是关联结算的叶子节点，延迟计算设置失败";
    LogFieldRefusal(message.c_str(), 1);
    return false;
  }
  bool allowed = true;
  // One unsuitable derived field blocks the whole family. The walk stops asking after it, so the
  // message and the log entry are those of the first field that failed.
  ForEachChildField(this, [&](CDBField* f) { allowed = allowed && f->CanSetDelayCalc(message); });
  return allowed;
}

bool CDBField::SetDelayCalc(WString& message) {
  CDBField* defining = OrginalField();
  if (!defining->CanSetDelayCalc(message)) return false;
  // Only the flag changes, with no cell width and no index involved, so the records are not
  // rewritten. It is set only after the whole family has passed the checks.
  defining->InnerSetDelayCalc();
  return true;
}

void CDBField::InnerSetDelayCalc() {
  descriptor_->delayCalc = 1;
  SetDataChanged();
  ForEachChildField(this, [](CDBField* f) { f->InnerSetDelayCalc(); });
}

}  // namespace qor
