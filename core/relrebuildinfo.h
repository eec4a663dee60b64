// The database's rebuild-information hash: the entries by which relation
// views watch the fields their record sets depend on, filed by watched field
// in 1111 chains. The entries belong to the relation views that made them
// (field/scriptexec.h declares their base, the calculation engine the
// kinds); the hash only links them, through each entry's own next.
#pragma once

#include "field/scriptexec.h"

namespace qor {

class CDBField;

class CDBRelViewRebuildInfoHash {
 public:
  static constexpr int kBucketCount = 1111;
  static constexpr int m_BucketCount = kBucketCount;

  CDBRelViewRebuildInfoHash() = default;
  CDBRelViewRebuildInfoHash(const CDBRelViewRebuildInfoHash&) = delete;
  CDBRelViewRebuildInfoHash& operator=(const CDBRelViewRebuildInfoHash&) = delete;

  // The chain of a field: its address's low 31 bits modulo the chain count.
  static int GetIndex(const CDBField* field);
  // Puts the entry first in its watched field's chain. A delayed-calculation
  // field may feed no calculation: its entry is refused with the wide
  // delayed-field text, naming the view's calculated field.
  void Insert(CDBRelViewRebuildInfo* info);
  // Unlinks the entry; nothing when it is not filed.
  void Delete(CDBRelViewRebuildInfo* info);
  // The first and the next entry watching that field, in chain order.
  CDBRelViewRebuildInfo* First(const CDBField* field) const;
  CDBRelViewRebuildInfo* Next(const CDBRelViewRebuildInfo* info) const;

 private:
  CDBRelViewRebuildInfo* FirstFrom(CDBRelViewRebuildInfo* at, const CDBField* field) const;

  CDBRelViewRebuildInfo* chains_[kBucketCount] = {};
};

}  // namespace qor
