// Descriptor widening of older files: the defaults of the fields each
// descriptor gained, and the map that carries old table descriptor
// addresses to new ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field/fieldstru.h"
#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"
#include "vorn/vorndef.h"

class CBlock;

namespace qor {

// A chained hash from FileAddress to a pointer-sized value; putting a key
// that is present replaces its value.
class FileAddressMap {
 public:
  static constexpr size_t kChains = 311;
  FileAddressMap() = default;
  ~FileAddressMap();
  FileAddressMap(const FileAddressMap&) = delete;
  FileAddressMap& operator=(const FileAddressMap&) = delete;

  void Put(const FileAddress& key, void* value);
  void* Find(const FileAddress& key) const;
  bool Has(const FileAddress& key) const;
  // |page * 4096 + offset| mod 311, in 32-bit arithmetic.
  static size_t Chain(const FileAddress& key);

 private:
  struct Node {
    FileAddress key;
    void* value;
    Node* next;
  };
  Node* chains_[kChains] = {};
};

// Each sets the fields a descriptor of oldSize bytes lacked. A widened root
// always needs compilation. False when the block refuses an item.
void UpdateDatabaseSchema(int oldSize, DatabaseStru* root);
bool UpdateTableSchema(int oldSize, TableStru* table, CBlock* block, int tableIndex);
void UpdateFieldSchema(int oldSize, FieldStru* field, int64_t idCounter, int fieldIndex);

}  // namespace qor
