/*
 * Keeps one field's script items in memory beside the chain of items stored in the database block.
 * The ring runs in the order of the stored next links, and newest_ and firstScriptAddr mark its
 * two ends, while the text and ID buckets only serve lookups. Loading follows the stored chain,
 * and each later change must update the stored links, the ring and the buckets together. An item's
 * ID, hash and links live in mapped storage, so an item is unlinked first, its object is destroyed
 * next, and its stored item is freed last.
 */
#include "field/fieldscriptset.h"

#include <cstring>
#include <set>

#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/pagestor/block.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"

namespace qor {

// ---- items ------------------------------------------------------------------------

CFieldScriptItem::CFieldScriptItem(CBlock* block, const FileAddress& address, FieldScriptItemStru* stru,
                                   std::unique_ptr<CDBFieldCalculator> calculator)
    : block_(block), address_(address), stru_(stru), calculator_(std::move(calculator)) {}

CFieldScriptItem::~CFieldScriptItem() {
  // Reset by hand because members are destroyed only after this body: the calculator goes while
  // the stored item is still mapped.
  calculator_.reset();
  block_->ReleaseData(address_, false);
}

void CFieldScriptItem::AddRefCount(int delta) {
  // Writes straight into the mapped item, so it must be marked changed afterwards. A count that
  // reaches zero deletes nothing here.
  stru_->refCount += delta;
  SetChanged();
}

void CFieldScriptItem::FileCalculator(CSchemaDatabase* db) {
  if (db != nullptr && calculator_ != nullptr && calculator_->Registration() == nullptr) {
    db->RegisterCalculator(calculator_.get());
  }
}

void CFieldScriptItem::UnfileCalculator() {
  if (calculator_ == nullptr) return;
  // The database comes from the calculator's own registration, so no caller has to supply it, and
  // an unfiled calculator is left alone.
  if (CSchemaDatabase* db = calculator_->Registration()) db->UnregisterCalculator(calculator_.get(), true);
}

void CFieldScriptItem::SetChanged() { block_->SetDataChanged(address_); }

WString CFieldScriptItem::Text() const { return ReadStoredText(block_, stru_->text); }

// ---- the set ----------------------------------------------------------------------

namespace {

std::unique_ptr<CDBFieldCalculator> CompileItem(CDBField* field, const WString& text, int64_t id) {
  // body points into text, which outlives the compilation. For "[]a+b" the two title characters
  // are skipped and "a+b" is compiled.
  const WChar* body = text.c_str();
  if (CFieldScriptSet::IsNullExpr(body)) body += CFieldScriptSet::NullExprTitleCount();
  CDBTable* table = field->Table();
  std::unique_ptr<CCompilerInfo> unit = CompileScript(body, table->Database(), table, field, START_CALC);
  return TakeScriptCalculator(unit.get(), field, id);
}

}  // namespace

CFieldScriptSet::CFieldScriptSet(CDBField* field, bool compile) : field_(field) {
  CBlock* block = field->Table()->DatabaseBlock();
  // Guards against a stored chain that loops: with A, B, A the second A fails to insert and the
  // load ends with two items.
  std::set<FileAddress> seen;
  for (FileAddress at = field->GetFieldStru()->firstScriptAddr; !at.IsNull();) {
    if (!seen.insert(at).second) break;
    int size = 0;
    char* data = block->GetData(at, &size);
    if (data == nullptr) break;
    // Too short to be read as an item. No object owns this mapping yet, so it is released here;
    // the items loaded before it stay.
    if (size < static_cast<int>(sizeof(FieldScriptItemStru))) {
      block->ReleaseData(at, false);
      break;
    }
    auto* stru = reinterpret_cast<FieldScriptItemStru*>(data);
    std::unique_ptr<CDBFieldCalculator> calculator;
    if (compile) {
      const WString text = ReadStoredText(block, stru->text);
      if (IsNullExpr(text.c_str())) nullExprScriptID_ = stru->scriptID;
      calculator = CompileItem(field, text, stru->scriptID);
    }
    // The item takes over the mapping from GetData and releases it in its destructor, which is why
    // stru can still be read for the next address below.
    auto* item = new CFieldScriptItem(block, at, stru, std::move(calculator));
    Link(item);
    at = stru->next;
  }
  // Relies on the last item of the chain having the highest ID, as no maximum is searched. A chain
  // with IDs 0, 1, 4 continues at 5, an empty one at 0.
  nextID_ = newest_ != nullptr ? newest_->ID() + 1 : 0;
}

CFieldScriptSet::~CFieldScriptSet() {
  if (newest_ == nullptr) return;
  CFieldScriptItem* item = newest_->ringNext_;
  // Cutting the ring after the newest item gives the loop a null to stop at; otherwise it would
  // come back to deleted items.
  newest_->ringNext_ = nullptr;
  while (item != nullptr) {
    CFieldScriptItem* next = item->ringNext_;
    delete item;
    item = next;
  }
}

int CFieldScriptSet::Bucket(int64_t key) {
  // The remainder takes the sign of the key, and hashes may be negative: -5 gives -5, which
  // becomes bucket 106.
  const int64_t m = key % kBuckets;
  return static_cast<int>(m < 0 ? m + kBuckets : m);
}

// Newest of the ring, head of both buckets.
void CFieldScriptSet::Link(CFieldScriptItem* item) {
  if (newest_ == nullptr) {
    // A lone item is its own neighbour on both sides, so the ring has no null links and later
    // insertions need no special case.
    item->ringPrev_ = item->ringNext_ = item;
  } else {
    CFieldScriptItem* oldest = newest_->ringNext_;
    item->ringPrev_ = newest_;
    item->ringNext_ = oldest;
    newest_->ringNext_ = item;
    oldest->ringPrev_ = item;
  }
  newest_ = item;
  ++count_;
  // A reference to the bucket slot, so the assignment below moves the head itself. The head keeps
  // a null hashPrev_, by which UnlinkChains recognises it.
  CFieldScriptItem*& text = textBuckets_[Bucket(item->Hash())];
  item->hashNext_ = text;
  if (text != nullptr) text->hashPrev_ = item;
  text = item;
  CFieldScriptItem*& id = idBuckets_[Bucket(item->ID())];
  item->idNext_ = id;
  if (id != nullptr) id->idPrev_ = item;
  id = item;
}

void CFieldScriptSet::UnlinkChains(CFieldScriptItem* item) {
  // Without a predecessor the item is the bucket's head and the slot must move on. The bucket is
  // worked out from the stored hash, so the stored item must still be mapped.
  if (item->hashPrev_ != nullptr) item->hashPrev_->hashNext_ = item->hashNext_;
  else textBuckets_[Bucket(item->Hash())] = item->hashNext_;
  if (item->hashNext_ != nullptr) item->hashNext_->hashPrev_ = item->hashPrev_;
  if (item->idPrev_ != nullptr) item->idPrev_->idNext_ = item->idNext_;
  else idBuckets_[Bucket(item->ID())] = item->idNext_;
  if (item->idNext_ != nullptr) item->idNext_->idPrev_ = item->idPrev_;
  item->hashPrev_ = item->hashNext_ = item->idPrev_ = item->idNext_ = nullptr;
}

CFieldScriptItem* CFieldScriptSet::Add(CBlock* block, const FileAddress& itemAddress, FieldScriptItemStru* item,
                                       std::unique_ptr<CDBFieldCalculator> calculator, bool nullExpression) {
  auto* added = new CFieldScriptItem(block, itemAddress, item, std::move(calculator));
  // The stored link is written before Link moves newest_. The new item's own next stays as the
  // caller stored it; a later load follows it until it finds a null address.
  if (newest_ != nullptr) {
    newest_->stru_->next = itemAddress;
    newest_->SetChanged();
  } else {
    field_->GetFieldStru()->firstScriptAddr = itemAddress;
    field_->SetDataChanged();
  }
  Link(added);
  if (nullExpression) nullExprScriptID_ = added->ID();
  return added;
}

// Text, spare item, object and stored item. A filed calculator takes its
// counts back while the fields it reads are still there.
void CFieldScriptSet::FreeStored(CFieldScriptItem* item) {
  item->UnfileCalculator();
  // Copied out first, because deleting the item releases the mapping that stru_ points into, and
  // the stored item itself can be freed only after that.
  CBlock* block = item->block_;
  const FileAddress address = item->address_;
  const FileAddress text = item->stru_->text;
  const FileAddress spare = item->stru_->spare;
  if (!text.IsNull()) block->Free(text);
  if (!spare.IsNull()) block->Free(spare);
  delete item;
  block->Free(address);
}

void CFieldScriptSet::Delete(CFieldScriptItem* item) {
  if (item == nullptr) return;
  if (item->ID() == nullExprScriptID_) nullExprScriptID_ = -1;
  UnlinkChains(item);
  // The stored chain is singly linked, so the link leading to the item must be rewritten:
  // firstScriptAddr for the oldest, otherwise the predecessor's next. With A, B, C, deleting B
  // points A at C, and deleting C ends the chain at B.
  CFieldScriptItem* oldest = newest_->ringNext_;
  if (item == oldest) {
    if (item == newest_) {
      newest_ = nullptr;
      field_->GetFieldStru()->firstScriptAddr = kNullFileAddress;
    } else {
      field_->GetFieldStru()->firstScriptAddr = item->stru_->next;
    }
    field_->SetDataChanged();
  } else {
    CFieldScriptItem* before = item->ringPrev_;
    if (item == newest_) {
      before->stru_->next = kNullFileAddress;
      newest_ = before;
    } else {
      before->stru_->next = item->stru_->next;
    }
    before->SetChanged();
  }
  // Skipped when the last item went, as it had only itself for a neighbour.
  if (newest_ != nullptr) {
    item->ringPrev_->ringNext_ = item->ringNext_;
    item->ringNext_->ringPrev_ = item->ringPrev_;
  }
  --count_;
  FreeStored(item);
}

void CFieldScriptSet::Clear() {
  // Unfiled while the set is whole: the counts they take back may have the
  // database count this field's items.
  ForEachItem([](CFieldScriptItem* item) { item->UnfileCalculator(); });
  // Every item goes, so the buckets are emptied at once instead of unlinking item by item.
  std::memset(textBuckets_, 0, sizeof textBuckets_);
  std::memset(idBuckets_, 0, sizeof idBuckets_);
  if (newest_ != nullptr) {
    CFieldScriptItem* item = newest_->ringNext_;
    newest_->ringNext_ = nullptr;
    while (item != nullptr) {
      CFieldScriptItem* next = item->ringNext_;
      FreeStored(item);
      item = next;
    }
  }
  newest_ = nullptr;
  count_ = 0;
  field_->GetFieldStru()->firstScriptAddr = kNullFileAddress;
  field_->SetDataChanged();
}

CFieldScriptItem* CFieldScriptSet::Find(int64_t scriptID) const {
  for (CFieldScriptItem* item = idBuckets_[Bucket(scriptID)]; item != nullptr; item = item->idNext_) {
    if (item->ID() == scriptID) return item;
  }
  return nullptr;
}

CFieldScriptItem* CFieldScriptSet::Find(int64_t hash, const WChar* text) const {
  if (text == nullptr) return nullptr;
  const size_t length = WStringView(text).size();
  // Different hashes can share a bucket and the hash is not compared here, so the text alone
  // decides.
  for (CFieldScriptItem* item = textBuckets_[Bucket(hash)]; item != nullptr; item = item->hashNext_) {
    int size = 0;
    const char* stored = item->block_->GetData(item->stru_->text, &size);
    if (stored == nullptr) continue;
    // The item may be longer than its text: the text ends at its terminator.
    const size_t room = static_cast<size_t>(size > 0 ? size : 0) / sizeof(WChar);
    // Room for the terminator is required too: "ab" needs at least three units. The loop compares
    // that unit as well, so a stored "abc" does not match "ab".
    bool same = room > length;
    for (size_t i = 0; same && i <= length; ++i) {
      WChar unit;
      // Copied byte by byte because the block hands out plain char data with no promise of
      // alignment for WChar.
      std::memcpy(&unit, stored + i * sizeof(WChar), sizeof unit);
      same = unit == text[i];
    }
    item->block_->ReleaseData(item->stru_->text, false);
    if (same) return item;
  }
  return nullptr;
}

}  // namespace qor
