// Base of the fields whose cell holds the FileAddress of a stored item:
// geometry and stream values. Page -1 marks a null cell; a negative offset
// names an item of the temporary calculation file's block.
#pragma once

#include "field/field.h"

namespace qor {

class CDBVarLenField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  // Frees the cell's item (nothing for page -1); the cell keeps its bytes.
  void FreeData(CDBRecord* record) override;
  bool IsVarLenField() override { return true; }
  bool DirectGetNull(CDBRecord* record) override;
  // Frees the item and writes page -1.
  void DirectSetNull(CDBRecord* record) override;

 protected:
  FileAddress CellAddress(CDBRecord* record) const;
  // The block that holds the item the cell names.
  CBlock* ItemBlock(CDBRecord* record, const FileAddress& cell) const;
};

}  // namespace qor
