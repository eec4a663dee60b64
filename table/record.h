// A handle on one record's bytes in its table's record block.
//
// The bytes are mapped from construction to destruction. The table is the
// one the record belongs to (its table ID is the record's first int32).
// Thread use: one handle per thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/utilon/fileaddress.h"

class CBlock;

namespace qor {

class CDBTable;

class CDBRecord {
 public:
  // Maps the record; IsMapped() is false when the block refuses the address.
  CDBRecord(CDBTable* table, const FileAddress& address);
  ~CDBRecord();
  CDBRecord(const CDBRecord&) = delete;
  CDBRecord& operator=(const CDBRecord&) = delete;

  CDBTable* Table() const { return table_; }
  const FileAddress& Address() const { return address_; }
  bool IsMapped() const { return data_ != nullptr; }
  char* Data() const { return data_; }
  int32_t TableID() const {
    int32_t id;
    std::memcpy(&id, data_, sizeof id);
    return id;
  }
  // The record block of the handle's table.
  CBlock* Block() const;
  // The temporary calculation file's block (the main block when none).
  CBlock* TempBlock() const;
  // Written bytes reach the file with the current atom.
  void SetDataChanged();

 private:
  CDBTable* table_;
  FileAddress address_;
  char* data_ = nullptr;
};

// Raw cell access: records hold values at any byte offset.
template <typename T>
inline T LoadCell(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
inline void StoreCell(char* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace qor
