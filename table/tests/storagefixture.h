// A paged file with a main block on a temporary folder, and tables made
// over it the way a database links them (derived tables first in their
// parent's list, records in the root table's block, the derivation tree
// rebuilt after every change). Reopen closes and opens the file again and
// builds every table anew from its stored descriptor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tablesorttree.h"
#include "tests/testutil/tempdir.h"

namespace vorntest {

// A record handle lent by a table for one scope.
class MappedRecord {
 public:
  MappedRecord(qor::CDBTable* table, const FileAddress& address)
      : record_(table->CreateRecordMap(address)) {}
  ~MappedRecord() {
    if (record_ != nullptr) record_->Free();
  }
  MappedRecord(const MappedRecord&) = delete;
  MappedRecord& operator=(const MappedRecord&) = delete;
  qor::CDBRecord* get() const { return record_; }
  qor::CDBRecord* operator->() const { return record_; }

 private:
  qor::CDBRecord* record_;
};

class StorageFixture {
 public:
  StorageFixture();
  ~StorageFixture();
  StorageFixture(const StorageFixture&) = delete;
  StorageFixture& operator=(const StorageFixture&) = delete;

  CFileManager* FileManager() const { return fm_.get(); }
  CBlock* Block() const { return block_.get(); }
  qor::CTableSortTree& SortTree() { return tree_; }
  const std::vector<qor::CDBTable*>& Tables() const { return tables_; }
  qor::CDBTable* Table(int index) const { return tables_[static_cast<size_t>(index)]; }
  int MaxTableID() const { return maxTableID_; }

  // Each returns the new table's position.
  int AddRootTable(const char16_t* name, qor::TableType type = qor::TABLETYPE_NORMAL);
  int AddDerivedTable(const char16_t* name, int parentIndex);
  // Appends a field descriptor to a table without records (and without
  // derived tables) and rebuilds the table objects; returns its index.
  int AddField(int tableIndex, const char16_t* name, qor::FieldType type);

  // Closes the file (committing the atom) and opens it again.
  void Reopen();
  // Destroys and rebuilds every table object from the stored descriptors.
  void ReloadTables();

 private:
  void OpenFile(bool create);
  void CloseFile();
  void LinkTables();

  TempDir dir_;
  std::unique_ptr<CFileManager> fm_;
  std::unique_ptr<CBlock> block_;
  int blockRootPage_ = -1;
  qor::CTableSortTree tree_{nullptr};
  std::vector<qor::CDBTable*> tables_;
  std::vector<FileAddress> addresses_;
  int maxTableID_ = -1;
};

}  // namespace vorntest
