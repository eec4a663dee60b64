// The database's rebuild-information hash: the entries by which relation
// views watch the fields their record sets depend on, filed by watched field
// in 1111 chains. The entries belong to the calculators that made them; the
// hash only links them, through each entry's own next.
//
// This is the least form the database needs to answer NeedDelaySetValue;
// the views and calculators that fill it come with the relationship engine,
// and until then it stays empty.
#pragma once

namespace qor {

class CDBField;

class CDBRelViewRebuildInfo {
 public:
  explicit CDBRelViewRebuildInfo(CDBField* field) : field_(field) {}
  virtual ~CDBRelViewRebuildInfo() = default;
  CDBRelViewRebuildInfo(const CDBRelViewRebuildInfo&) = delete;
  CDBRelViewRebuildInfo& operator=(const CDBRelViewRebuildInfo&) = delete;

  // The watched field: a change of it may change the view's records.
  CDBField* Field() const { return field_; }

  // The next entry of the same chain; kept by the hash.
  CDBRelViewRebuildInfo* next = nullptr;

 private:
  CDBField* field_;
};

class CDBRelViewRebuildInfoHash {
 public:
  static constexpr int kBucketCount = 1111;

  CDBRelViewRebuildInfoHash() = default;
  CDBRelViewRebuildInfoHash(const CDBRelViewRebuildInfoHash&) = delete;
  CDBRelViewRebuildInfoHash& operator=(const CDBRelViewRebuildInfoHash&) = delete;

  // The chain of a field: its address's low 31 bits modulo the chain count.
  static int GetIndex(const CDBField* field);
  // Puts the entry first in its watched field's chain.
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
