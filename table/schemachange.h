// The brackets around changes of a table's files, made on the stack.
//
// TableAtomScope opens the atoms of a table's files (the database's main
// file, then its separate temporary file; for a table on bare storage its
// own file manager) and ends them in reverse order, also when the change
// throws.
//
// SchemaChange holds one. The full form also marks the database as needing
// compilation before the change and switches an enabled command log off for
// the change and on again afterwards (which empties it: a schema change
// cannot be undone). End() answers whether the change reached the file; when
// its commit fails the database refuses further changes until it is
// reopened, and the reopened file has the schema from before.
#pragma once

#include "platform/pagestor/atomscope.h"
#include "table/table.h"

namespace qor {

class TableAtomScope : public AtomScope {
 public:
  explicit TableAtomScope(const TableStorage& storage);
};

// The database's own files as a table's storage.
TableStorage DatabaseStorage(CSchemaDatabase* database);

class SchemaChange {
 public:
  enum Kind { kAtomsOnly, kFull };
  SchemaChange(const TableStorage& storage, Kind kind);
  // The database's own change (tables, filter managers).
  SchemaChange(CSchemaDatabase* database, Kind kind);
  // Ends what End() has not ended (an exception, an early return).
  ~SchemaChange();
  SchemaChange(const SchemaChange&) = delete;
  SchemaChange& operator=(const SchemaChange&) = delete;

  // False when a file refuses: the change must not start.
  bool Began() const { return atoms_.Began(); }
  bool End();

 private:
  TableAtomScope atoms_;
  CSchemaDatabase* database_ = nullptr;
  bool logWasEnabled_ = false;
  bool ended_ = false;
  bool result_ = true;
};

}  // namespace qor
