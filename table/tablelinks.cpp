#include "table/tablelinks.h"

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

// The parent position stored in a table's parent index word; -1 for none or
// a position outside the array.
int ParentPosition(CDBTable* table, CBlock* block, int count) {
  const FileAddress word = table->GetTableStru()->parentIndexWord;
  if (word.IsNull()) return -1;
  const char* data = block->GetData(word);
  if (data == nullptr) return -1;
  const auto position = utilon::Load<int32_t>(data);
  block->ReleaseData(word, false);
  return position >= 0 && position < count ? position : -1;
}

CDBTable* TableAt(const std::vector<CDBTable*>& tables, const FileAddress& descriptor) {
  if (descriptor.IsNull()) return nullptr;
  for (CDBTable* t : tables) {
    if (t->DescriptorAddress() == descriptor) return t;
  }
  return nullptr;
}

// A table without a block of its own takes its parent's, after the parent
// has taken its own; depth bounds a damaged parent chain that loops.
void BuildRecordBlock(CDBTable* table, int depth) {
  if (table->HasOwnBlock() || table->ParentTable() == nullptr || depth <= 0) return;
  BuildRecordBlock(table->ParentTable(), depth - 1);
  table->ShareRecordBlock(table->ParentTable()->RecordBlock());
}

}  // namespace

void BuildTableRelationships(const std::vector<CDBTable*>& tables, CBlock* mainBlock,
                             CTableSortTree* sortTree, int maxTableID) {
  const int count = static_cast<int>(tables.size());
  for (CDBTable* t : tables) {
    t->ClearDerivation();
    t->SetFirstReferencingForeignKey(nullptr);
    for (int i = 0; i < t->FieldCount(); ++i) {
      CDBField* f = t->GetField(i);
      if (f == nullptr) break;
      f->SetMainTable(nullptr);
      f->SetNextReferencingField(nullptr);
    }
  }
  for (CDBTable* t : tables) {
    const int parent = ParentPosition(t, mainBlock, count);
    if (parent >= 0 && tables[static_cast<size_t>(parent)] != t) {
      t->LinkDerivation(tables[static_cast<size_t>(parent)]);
    }
  }
  // Fields reach their family's defining field through a cache; it follows
  // the new links before any reader searches.
  for (CDBTable* t : tables) {
    for (int i = 0; i < t->FieldCount(); ++i) {
      if (CDBField* f = t->GetField(i)) f->LinkOrginalField();
    }
  }
  for (CDBTable* t : tables) {
    const int inherited = t->ParentTable() != nullptr ? t->ParentTable()->FieldCount() : 0;
    for (int i = 1; i < t->FieldCount(); ++i) {
      CDBField* f = t->GetField(i);
      if (f == nullptr) break;
      if (f->Kind() != FIELDKIND_FOREIGNKEY) continue;
      CDBTable* main = TableAt(tables, f->GetFieldStru()->mainTable);
      f->SetMainTable(main);
      if (main == nullptr || i < inherited) continue;
      f->SetNextReferencingField(main->FirstReferencingForeignKey());
      main->SetFirstReferencingForeignKey(f);
    }
  }
  for (CDBTable* t : tables) BuildRecordBlock(t, count);
  if (sortTree != nullptr) sortTree->reBuild(tables, maxTableID);
}

}  // namespace qor
