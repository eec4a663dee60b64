// The dependency search of a changed cell: the calculated cells that read
// it through the relation fields filed under its field. Each relation field
// is walked back from the changed record to the records of the view it
// starts from, whose view then names the calculated records. Nothing is
// stored per cell; the search reads the database's relation-field hash.
#pragma once

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CFileAddressList;

namespace qor {

class CDBField;
class CDBFieldCalculator;
class CDBRecord;
class CDBRelFieldHash;

// Receives each dependent cell, in the order found, with the calculator
// that computes it.
class VORN_API CDependentSink {
 public:
  virtual void Add(const FileAddress& address, int tableIndex, int fieldIndex, CDBFieldCalculator* calculator) = 0;

 protected:
  ~CDependentSink() = default;
};

// Reports the cells that read field of the record at address through the
// relation fields of hash. The two lists are scratch buffers used from
// their current lengths on and left at those lengths, so a search started
// inside another one never disturbs it. held, when given, is the caller's
// mapped record at address: a view of the record itself then needs no map.
VORN_API void SearchDependents(CDBRelFieldHash* hash, CDBField* field, const FileAddress& address,
                               CFileAddressList& list0, CFileAddressList& list1, CDependentSink& sink,
                               CDBRecord* held = nullptr);

}  // namespace qor
