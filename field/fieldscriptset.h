// The per-cell scripts of one script field: one item per distinct text,
// shared by every cell of the field's own table that carries it, with a
// reference count and one compiled calculator. Items are found by text
// (bucket of the text hash) and by ID, each through 111 buckets.
//
// Thread use: the editing thread. Calculation workers only run the items'
// calculators; items are never attached or released during a calculation.
#pragma once

#include <cstdint>
#include <memory>

#include "field/cellscripts.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CDBField;
class CDBFieldCalculator;
class CSchemaDatabase;

class VORN_API CFieldScriptItem {
  friend class CFieldScriptSet;

 public:
  // Keeps the stored item mapped until destroyed; owns the calculator.
  CFieldScriptItem(CBlock* block, const FileAddress& address, FieldScriptItemStru* stru,
                   std::unique_ptr<CDBFieldCalculator> calculator);
  ~CFieldScriptItem();
  CFieldScriptItem(const CFieldScriptItem&) = delete;
  CFieldScriptItem& operator=(const CFieldScriptItem&) = delete;

  int64_t ID() const { return stru_->scriptID; }
  int64_t Hash() const { return stru_->hash; }
  int64_t RefCount() const { return stru_->refCount; }
  const FileAddress& TextAddress() const { return stru_->text; }
  const FileAddress& Address() const { return address_; }
  const FieldScriptItemStru* Stru() const { return stru_; }
  CDBFieldCalculator* Calculator() const { return calculator_.get(); }
  // Deletes the calculator, as for a text whose calculator the database
  // refused; the item stays, computing nothing.
  void DropCalculator() { calculator_.reset(); }
  // Files the calculator in the database's relation bookkeeping unless it
  // is filed already; the database's refusal (the delayed-field text)
  // passes through with nothing filed.
  void FileCalculator(CSchemaDatabase* db);
  // Takes a filed calculator out of the bookkeeping again, counts included.
  void UnfileCalculator();
  void AddRefCount(int delta);
  void SetChanged();
  // The stored text, empty when it cannot be read.
  WString Text() const;

 private:
  CBlock* block_;
  FileAddress address_;
  FieldScriptItemStru* stru_;
  std::unique_ptr<CDBFieldCalculator> calculator_;
  CFieldScriptItem* ringPrev_ = nullptr;
  CFieldScriptItem* ringNext_ = nullptr;
  CFieldScriptItem* hashPrev_ = nullptr;
  CFieldScriptItem* hashNext_ = nullptr;
  CFieldScriptItem* idPrev_ = nullptr;
  CFieldScriptItem* idNext_ = nullptr;
};

class VORN_API CFieldScriptSet {
 public:
  static constexpr int kBuckets = 111;

  // Loads the field's stored chain. With compile each text becomes its
  // item's calculator (a text starting with "[]" is the null expression:
  // compiled without it, and its ID is remembered); without, no text is
  // read. The chain is cut at an unreadable item or a repeated address.
  CFieldScriptSet(CDBField* field, bool compile);
  // Frees the objects; the stored items stay.
  ~CFieldScriptSet();
  CFieldScriptSet(const CFieldScriptSet&) = delete;
  CFieldScriptSet& operator=(const CFieldScriptSet&) = delete;

  // Appends a stored item (mapped, owned from now on) as the newest.
  CFieldScriptItem* Add(CBlock* block, const FileAddress& itemAddress, FieldScriptItemStru* item,
                        std::unique_ptr<CDBFieldCalculator> calculator, bool nullExpression);
  // Unlinks the item from the set and the stored chain and frees its text,
  // spare item and stored item; a filed calculator is unfiled first.
  void Delete(CFieldScriptItem* item);
  // Deletes every item as Delete does; the next ID and the null-expression
  // ID stay.
  void Clear();
  int Count() const { return count_; }
  CFieldScriptItem* Find(int64_t scriptID) const;
  // The item whose stored text equals text, looked for in hash's bucket.
  CFieldScriptItem* Find(int64_t hash, const WChar* text) const;
  int64_t AllocID() { return nextID_++; }
  int64_t NextID() const { return nextID_; }
  int64_t NullExprScriptID() const { return nullExprScriptID_; }
  // The newest item; its ring successor is the oldest. Null when empty.
  CFieldScriptItem* Newest() const { return newest_; }
  static CFieldScriptItem* RingNext(const CFieldScriptItem* item) { return item->ringNext_; }
  // Calls f(item) for every item, oldest first.
  template <typename F>
  void ForEachItem(F f) const {
    if (newest_ == nullptr) return;
    CFieldScriptItem* item = newest_->ringNext_;
    for (int i = 0; i < count_; ++i, item = item->ringNext_) f(item);
  }

  static int64_t CalcScriptHash(const WChar* text) { return qor::CalcScriptHash(text); }
  static const WChar* NullExprTitle() { return u"[]"; }
  static int NullExprTitleCount() { return 2; }
  static bool IsNullExpr(const WChar* text) { return text != nullptr && text[0] == u'[' && text[1] == u']'; }

 private:
  static int Bucket(int64_t key);
  void Link(CFieldScriptItem* item);
  void UnlinkChains(CFieldScriptItem* item);
  void FreeStored(CFieldScriptItem* item);

  CDBField* field_;
  CFieldScriptItem* newest_ = nullptr;
  int count_ = 0;
  int64_t nextID_ = 0;
  int64_t nullExprScriptID_ = -1;
  CFieldScriptItem* textBuckets_[kBuckets] = {};
  CFieldScriptItem* idBuckets_[kBuckets] = {};
};

}  // namespace qor
