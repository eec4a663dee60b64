/*
 * Keeps a small paged database in a temporary folder and rebuilds its table objects from stored
 * descriptors. Adding a table writes a descriptor and remembers its address; adding a field
 * extends a stored chain; both then delete the table objects and construct them again. A table's
 * position in addresses_ is also its index in tables_. Pointers to tables, fields or descriptors
 * obtained before such a change are therefore dead after it.
 */
#include "table/tests/storagefixture.h"

#include <cstring>
#include <stdexcept>

#include "field/field.h"
#include "field/fieldstru.h"
#include "table/bitflagmanager.h"
#include "table/tabledesc.h"
#include "table/tablelinks.h"

namespace vorntest {

StorageFixture::StorageFixture() { OpenFile(true); }

StorageFixture::~StorageFixture() { CloseFile(); }

void StorageFixture::OpenFile(bool create) {
  fm_ = std::make_unique<CFileManager>(256, 1048576, 8192, 100);
  const std::u16string path = dir_.wfile("tables.vrd");
  const std::u16string protection = dir_.wfile("tables.vrp");
  const bool ok = create ? fm_->New(path.c_str(), protection.c_str(), 256)
                         : fm_->Open(path.c_str(), protection.c_str());
  if (!ok) throw std::runtime_error("paged file not opened");
  fm_->BeginAtom();
  // The root page number is obtained at creation and kept in the member, so a later open can find
  // the block again.
  if (create) blockRootPage_ = CBlock::NewBlockRootPage(fm_.get());
  block_ = std::make_unique<CBlock>(fm_.get(), blockRootPage_);
}

// Tables go first because they were given the block and the file manager, then the block, then the
// manager. The atom is ended before the file is closed.
void StorageFixture::CloseFile() {
  for (qor::CDBTable* t : tables_) delete t;
  tables_.clear();
  block_.reset();
  if (fm_ != nullptr) {
    fm_->EndAtom();
    fm_->Close();
  }
  fm_.reset();
}

void StorageFixture::Reopen() {
  CloseFile();
  OpenFile(false);
  ReloadTables();
}

void StorageFixture::ReloadTables() {
  for (qor::CDBTable* t : tables_) delete t;
  tables_.clear();
  qor::TableStorage storage;
  storage.fileManager = fm_.get();
  storage.block = block_.get();
  storage.sortTree = &tree_;
  storage.dbName = u"fixture";
  for (const FileAddress& a : addresses_) tables_.push_back(new qor::CDBTable(storage, a));
  LinkTables();
}

void StorageFixture::LinkTables() {
  qor::BuildTableRelationships(tables_, block_.get(), &tree_, maxTableID_);
}

int StorageFixture::AddRootTable(const char16_t* name, qor::TableType type) {
  const int index = static_cast<int>(addresses_.size());
  // maxTableID_ starts at -1, so the first table gets ID 0 and index 0, and the next one ID 1 and
  // index 1.
  const FileAddress a =
      qor::NewRootTableStru(fm_.get(), block_.get(), name, type, index, ++maxTableID_);
  if (a.IsNull()) throw std::runtime_error("table descriptor not written");
  addresses_.push_back(a);
  ReloadTables();
  return index;
}

int StorageFixture::AddDerivedTable(const char16_t* name, int parentIndex) {
  const int index = static_cast<int>(addresses_.size());
  qor::CDBTable* parent = Table(parentIndex);
  const FileAddress a = qor::NewDerivedTableStru(block_.get(), name, index, -1,
                                                 parent->GetTableStru(), ++maxTableID_);
  if (a.IsNull()) throw std::runtime_error("derived descriptor not written");
  char* data = block_->GetData(a);
  // The link to the parent is written straight into the stored descriptor, as no table object
  // exists for it until ReloadTables.
  reinterpret_cast<qor::TableStru*>(data)->parentIndexWord = parent->GetTableStru()->indexWord;
  block_->ReleaseData(a, true);
  addresses_.push_back(a);
  ReloadTables();
  return index;
}

int StorageFixture::AddField(int tableIndex, const char16_t* name, qor::FieldType type) {
  qor::CDBTable* table = Table(tableIndex);
  qor::TableStru* t = table->GetTableStru();
  // Types without a null bit keep -1 as their flag index.
  int bit = -1;
  if (qor::FieldTypeHasNullBit(type)) {
    int oldLength = 0;
    int grown = 0;
    bit = table->BitFlagManager()->AllocFlag(oldLength, grown);
    // AllocFlag reports by how much the flag area had to grow, which is zero while the existing
    // space still has room for the bit.
    t->bitFlagLength += grown;
  }
  qor::FieldStru stru;
  // The field is placed where the flags begin now. In a fresh root table that is offset 12, so a
  // first int field takes offset 12.
  qor::InitNewFieldStru(&stru, name, type, table->BitFlagOffset(), bit);
  const FileAddress a = block_->Alloc(qor::kFieldStruSize);
  char* data = block_->GetData(a);
  std::memcpy(data, &stru, sizeof stru);
  block_->ReleaseData(a, true);
  // The inner ID field means that a table has at least one field, so there is a last one to link
  // from.
  qor::CDBField* last = table->GetField(table->FieldCount() - 1);
  last->GetFieldStru()->next = a;
  last->SetDataChanged();
  // Read before the increment: with one existing field the new one gets index 1.
  const int index = t->fieldCount;
  t->fieldCount += 1;
  table->SetDataChanged();
  ReloadTables();
  return index;
}

}  // namespace vorntest
