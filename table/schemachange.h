// The bracket around a change of a table's schema, made on the stack.
//
// Every form opens file atoms (the main file, then a separate temporary
// file) and ends them in reverse order, also when the change throws. The
// full form also marks the database as needing compilation before the
// change and switches an enabled command log off for the change and on
// again afterwards (which empties it: a schema change cannot be undone). A
// table without a database has only its main file's atom.
#pragma once

#include "table/table.h"

namespace qor {

class SchemaChange {
 public:
  enum Kind { kAtomsOnly, kFull };
  SchemaChange(const TableStorage& storage, Kind kind);
  ~SchemaChange();
  SchemaChange(const SchemaChange&) = delete;
  SchemaChange& operator=(const SchemaChange&) = delete;

 private:
  CFileManager* main_ = nullptr;
  CFileManager* temp_ = nullptr;
  CSchemaDatabase* database_ = nullptr;
  bool logWasEnabled_ = false;
};

}  // namespace qor
