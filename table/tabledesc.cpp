/*
 * Builds the stored descriptor of a table as linked items in a block, and takes chains of field
 * descriptors apart again. A build fills a TableStru in memory, allocates the items it points to
 * and writes the TableStru last, so a returned address leads to a finished descriptor. Allocated
 * items are registered with an Undo, which frees them on any early return unless the build has
 * been committed. Derived tables copy the field and combined-index chains of their source but
 * share its expressions, and the inherited flags set during the copy tell the freeing code to
 * leave those alone.
 */
#include "table/tabledesc.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "field/cellscripts.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "table/scriptstru.h"

namespace qor {

namespace {

// Where a combined-index descriptor keeps its chain link and tree root.
constexpr size_t kCombIndexNextOffset = 8;
constexpr size_t kCombIndexTreeRootOffset = 16;

// The table index lives in its own four-byte item, not in the TableStru, so several descriptors
// can point to the same word. If the item cannot be opened it is freed here, and the caller sees
// only a null address.
FileAddress NewIndexWord(CBlock* block, int tableIndex) {
  const FileAddress word = block->Alloc(4);
  if (word.IsNull()) return word;
  char* data = block->GetData(word);
  if (data == nullptr) {
    block->Free(word);
    return kNullFileAddress;
  }
  utilon::Store<int32_t>(data, tableIndex);
  block->ReleaseData(word, true);
  return word;
}

void InitTableStru(TableStru* t, const WChar* name, TableType type, int tableID) {
  // Clears padding and members not set below, so no stray memory reaches the file. Addresses then
  // need an explicit null, because page 0 is not the "none" value; page -1 is.
  std::memset(static_cast<void*>(t), 0, sizeof(TableStru));
  CopyBoundedName(t->name, name);
  t->blockRootPage = -1;
  // Counts the InnerID field that a root table starts with. A derived table overwrites it with the
  // source's count.
  t->fieldCount = 1;
  t->firstField = kNullFileAddress;
  t->nextTable = kNullFileAddress;
  t->combIndexCount = 0;
  t->firstCombIndex = kNullFileAddress;
  t->type = type;
  t->indexWord = kNullFileAddress;
  t->parentIndexWord = kNullFileAddress;
  t->updateCopy = kNullFileAddress;
  t->macroCount = 0;
  t->firstMacro = kNullFileAddress;
  t->idCounter = -1;
  t->firstAfterAddTrigger = kNullFileAddress;
  t->firstBeforeDeleteTrigger = kNullFileAddress;
  t->descriptionName = kNullFileAddress;
  // Length in bytes: NewRecord clears this much of a record at its flag offset. A derived table
  // takes the source's length instead.
  t->bitFlagLength = 4;
  t->recordCount = 0;
  t->instanceRecordCount = 0;
  t->tableID = tableID;
}

// Keeps what a failed build allocated, to free it.
struct Undo {
  // Not owned; it must outlive this object, because the destructor frees through it.
  CBlock* block;
  std::vector<FileAddress> items;
  bool committed = false;
  ~Undo() {
    if (committed) return;
    for (const FileAddress& a : items) block->Free(a);
  }
  // Returns the address unchanged so that it can wrap an allocation in place. A null address is
  // not stored, so the destructor has only real items to free.
  FileAddress Keep(FileAddress a) {
    if (!a.IsNull()) items.push_back(a);
    return a;
  }
};

bool WriteFieldStru(CBlock* block, const FileAddress& address, const FieldStru& value) {
  char* data = block->GetData(address);
  if (data == nullptr) return false;
  utilon::Store(data, value);
  // The last argument is true after a write and false after a read, here and in the other helpers.
  block->ReleaseData(address, true);
  return true;
}

bool ReadFieldStru(CBlock* block, const FileAddress& address, FieldStru* out) {
  const char* data = block->GetData(address);
  if (data == nullptr) return false;
  *out = utilon::Load<FieldStru>(data);
  block->ReleaseData(address, false);
  return true;
}

bool WriteTableStru(CBlock* block, const FileAddress& address, const TableStru& value) {
  char* data = block->GetData(address);
  if (data == nullptr) return false;
  utilon::Store(data, value);
  block->ReleaseData(address, true);
  return true;
}

// A copy of text slot: page -1 stays none; a refused copy fails the build.
bool CopyText(Undo& undo, const FileAddress& from, FileAddress* to) {
  *to = kNullFileAddress;
  if (from.IsNull()) return true;
  *to = undo.Keep(CopyStoredItem(undo.block, from));
  return !to->IsNull();
}

// Copies exactly fieldCount descriptors in order. An item's address is known only after its
// allocation, so each predecessor is written a second time with its link. For A, B, C the writes
// are A, B, A with next B, C, B with next C.
bool CopyFieldChain(Undo& undo, const TableStru* source, TableStru* target) {
  CBlock* block = undo.block;
  std::set<FileAddress> seen;
  FileAddress from = source->firstField;
  FileAddress previous = kNullFileAddress;
  FieldStru previousStru{};
  for (int i = 0; i < source->fieldCount; ++i) {
    FieldStru parent{};
    // A chain shorter than the count, a loop or an unreadable item fails the whole build, so the
    // stored count and the copied chain cannot disagree.
    if (from.IsNull() || !seen.insert(from).second || !ReadFieldStru(block, from, &parent)) {
      return false;
    }
    FieldStru copy{};
    // Offset and null flag index stay those of the parent, so a cell lies at the same place in
    // records of both tables. Members not assigned below, such as sub-fields and triggers, keep
    // what InitNewFieldStru gave them.
    InitNewFieldStru(&copy, parent.name, static_cast<FieldType>(parent.type), parent.offset,
                     parent.nullFlagIndex);
    copy.kind = parent.kind;
    copy.width = parent.width;
    copy.isIndex = parent.isIndex;
    copy.isDuplicate = parent.isDuplicate;
    copy.mainTable = parent.mainTable;
    copy.autoIncrement = parent.autoIncrement;
    copy.quickMainRecord = parent.quickMainRecord;
    copy.aggregationForeignKey = parent.aggregationForeignKey;
    copy.indexExtend = parent.indexExtend;
    copy.defaultExpr = parent.defaultExpr;  // the parent's texts, not owned
    copy.nullExpr = parent.nullExpr;
    // Marks the expression texts as the parent's. FreeFieldDescriptors checks these flags; with 0
    // here, freeing the derived table would free texts the parent still uses.
    copy.defaultExprInherited = 1;
    copy.nullExprInherited = 1;
    copy.delayCalc = parent.delayCalc;
    copy.isScriptField = parent.isScriptField;
    if (!CopyText(undo, parent.calculatorScript2, &copy.calculatorScript2) ||
        !CopyText(undo, parent.calculatorScript, &copy.calculatorScript) ||
        !CopyText(undo, parent.resolverScript2, &copy.resolverScript2) ||
        !CopyText(undo, parent.resolverScript, &copy.resolverScript)) {
      return false;
    }
    const FileAddress address = undo.Keep(block->Alloc(kFieldStruSize));
    if (address.IsNull() || !WriteFieldStru(block, address, copy)) return false;
    if (previous.IsNull()) {
      target->firstField = address;
    } else {
      // The predecessor is kept in memory, so linking it needs one write and no read.
      previousStru.next = address;
      if (!WriteFieldStru(block, previous, previousStru)) return false;
    }
    previous = address;
    previousStru = copy;
    from = parent.next;
  }
  return true;
}

// Copies the stored items whole and then patches their links, unlike the field chain, which is
// rebuilt member by member.
bool CopyCombIndexChain(Undo& undo, const TableStru* source, TableStru* target) {
  CBlock* block = undo.block;
  target->firstCombIndex = kNullFileAddress;
  std::set<FileAddress> seen;
  FileAddress from = source->firstCombIndex;
  FileAddress previous = kNullFileAddress;
  for (int i = 0; i < source->combIndexCount; ++i) {
    if (from.IsNull() || !seen.insert(from).second) return false;
    const FileAddress copy = undo.Keep(CopyStoredItem(block, from));
    if (copy.IsNull()) return false;
    char* data = block->GetData(copy);
    if (data == nullptr) return false;
    // The copy still holds the source's link at this point. It must be read before the next store
    // overwrites its page, or the walk would end after one item.
    const auto next = utilon::Load<FileAddress>(data + kCombIndexNextOffset);
    // Only the page words are written; the offset halves stay as copied.
    utilon::Store<int32_t>(data + kCombIndexNextOffset, -1);
    // Without this the copy would point at the source's tree, and both tables would work on the
    // same index nodes.
    utilon::Store<int32_t>(data + kCombIndexTreeRootOffset, -1);
    block->ReleaseData(copy, true);
    if (previous.IsNull()) {
      target->firstCombIndex = copy;
    } else {
      char* prev = block->GetData(previous);
      if (prev == nullptr) return false;
      // Here the full address is stored, page and offset, replacing the half-cleared link left
      // when the predecessor was copied.
      utilon::Store(prev + kCombIndexNextOffset, copy);
      block->ReleaseData(previous, true);
    }
    previous = copy;
    from = next;
  }
  return true;
}

}  // namespace

FileAddress NewRootTableStru(CFileManager* fileManager, CBlock* block, const WChar* name,
                             TableType type, int tableIndex, int tableID) {
  // Declared first so that each early return below frees what was made up to then.
  Undo undo{block, {}};
  TableStru table;
  InitTableStru(&table, name, type, tableID);
  FieldStru innerID;
  InitInnerIDFieldStru(&innerID);
  const FileAddress fieldAddress = undo.Keep(block->Alloc(kFieldStruSize));
  if (fieldAddress.IsNull() || !WriteFieldStru(block, fieldAddress, innerID)) {
    return kNullFileAddress;
  }
  table.firstField = fieldAddress;
  table.indexWord = undo.Keep(NewIndexWord(block, tableIndex));
  if (table.indexWord.IsNull()) return kNullFileAddress;
  const FileAddress address = undo.Keep(block->Alloc(kTableStruSize));
  if (address.IsNull()) return kNullFileAddress;
  // The record block's root page comes last: it cannot be given back here.
  table.blockRootPage = CBlock::NewBlockRootPage(fileManager);
  if (table.blockRootPage < 0 || !WriteTableStru(block, address, table)) {
    // The page comes from the file manager, not the block, so Undo does not know it and it has to
    // be deleted by hand.
    if (table.blockRootPage >= 0) fileManager->DeletePage(table.blockRootPage);
    return kNullFileAddress;
  }
  // Set only after the last step that can fail; from here the items belong to the stored
  // descriptor.
  undo.committed = true;
  return address;
}

FileAddress NewDerivedTableStru(CBlock* block, const WChar* name, int tableIndex,
                                int blockRootPage, const TableStru* source, int tableID) {
  Undo undo{block, {}};
  TableStru table;
  InitTableStru(&table, name, static_cast<TableType>(source->type), tableID);
  table.blockRootPage = blockRootPage;
  // The counts are taken over before the chains are copied. Both copies fail if the source's chain
  // is shorter than its count, so the counts hold for any descriptor that gets written.
  table.fieldCount = source->fieldCount;
  table.bitFlagLength = source->bitFlagLength;
  table.combIndexCount = source->combIndexCount;
  if (!CopyFieldChain(undo, source, &table) || !CopyCombIndexChain(undo, source, &table)) {
    return kNullFileAddress;
  }
  if (tableIndex == -1) {
    // The shared word is deliberately not given to Undo: it belongs to the source, and a failure
    // further down must not free it.
    table.indexWord = source->indexWord;
  } else {
    table.indexWord = undo.Keep(NewIndexWord(block, tableIndex));
    if (table.indexWord.IsNull()) return kNullFileAddress;
  }
  const FileAddress address = undo.Keep(block->Alloc(kTableStruSize));
  if (address.IsNull() || !WriteTableStru(block, address, table)) return kNullFileAddress;
  undo.committed = true;
  return address;
}

namespace {

// The per-cell script items of a field, with their texts. A loop or an
// unreadable item ends the walk: what follows it stays allocated.
void FreeCellScriptItems(CBlock* block, FileAddress at) {
  // Remembers visited addresses so that a looped chain ends instead of freeing the same item
  // twice.
  std::set<FileAddress> seen;
  while (!at.IsNull() && seen.insert(at).second) {
    int size = 0;
    const char* data = block->GetData(at, &size);
    if (data == nullptr) return;
    // An item smaller than the structure cannot be copied out without reading past its end, so the
    // walk stops and leaves it in place.
    if (size < static_cast<int>(sizeof(FieldScriptItemStru))) {
      block->ReleaseData(at, false);
      return;
    }
    FieldScriptItemStru item;
    // Copied out because the item is freed before its texts' successor link is used.
    std::memcpy(&item, data, sizeof item);
    block->ReleaseData(at, false);
    for (const FileAddress& owned : {item.text, item.spare}) {
      if (!owned.IsNull()) block->Free(owned);
    }
    block->Free(at);
    at = item.next;
  }
}

}  // namespace

// Ends at the first of these: count reached, null link, depth used up, or an address seen before.
// An unreadable descriptor also stops it, leaving the rest of the chain allocated.
void FreeFieldDescriptors(CBlock* block, FileAddress at, int count, int depth) {
  constexpr int kMaxChain = 1 << 16;
  std::set<FileAddress> seen;
  for (int i = 0; i < count && !at.IsNull() && depth > 0 && seen.insert(at).second; ++i) {
    FieldStru stru{};
    if (!ReadFieldStru(block, at, &stru)) return;
    // The stored count may be damaged, so it is bounded: -3 becomes 0 and 100000 becomes 65536.
    // Nested descriptors go first, while their parent still exists. With depth 1 the nested call
    // gets 0 and frees nothing.
    FreeFieldDescriptors(block, stru.firstSubField, std::clamp(stru.subFieldCount, 0, kMaxChain),
                         depth - 1);
    for (const FileAddress& text : {stru.calculatorScript, stru.calculatorScript2, stru.resolverScript,
                                    stru.resolverScript2, stru.description}) {
      if (!text.IsNull()) block->Free(text);
    }
    // Only the table that owns an expression frees its text; a derived table's copy carries the
    // flag 1 and skips it.
    if (stru.defaultExprInherited == 0 && !stru.defaultExpr.IsNull()) block->Free(stru.defaultExpr);
    if (stru.nullExprInherited == 0 && !stru.nullExpr.IsNull()) block->Free(stru.nullExpr);
    // Descriptors written before the chain existed are too short to hold it.
    constexpr int kChainEnd = static_cast<int>(offsetof(FieldStru, firstScriptAddr) + sizeof(FileAddress));
    if (stru.isScriptField != 0 && block->Size(at) >= kChainEnd) FreeCellScriptItems(block, stru.firstScriptAddr);
    for (const FileAddress& head : {stru.firstBeforeUpdateTrigger, stru.firstAfterUpdateTrigger}) {
      for (const FileAddress& trigger : ScriptStruChain(block, head, kMaxChain)) FreeScriptStru(block, trigger);
    }
    // The descriptor goes after the items it refers to. The next link comes from the copy in
    // memory, since the stored one is gone by then.
    block->Free(at);
    at = stru.next;
  }
}

}  // namespace qor
