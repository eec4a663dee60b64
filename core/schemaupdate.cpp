// Widening the descriptors of files of the fifth and sixth formats to the
// current sizes when they are opened, and the check of the item addresses
// that variable-length cells hold.
//
// Descriptors only ever grew at their end, so an older descriptor is a
// prefix of the current one: each moves to a new item of the current size
// and the fields it lacked get defaults. Everything runs in one atom of
// the main file, so a power cut leaves the old file.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/schemaupdate.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/indexkeys.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tabledesc.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

// Bounds counts and chain walks taken from the file, so a damaged count or a looped chain costs at
// most 65536 steps.
constexpr int kMaxChain = 1 << 16;
// The head of each page of a large block item: bytes left from this page
// on, and the next page.
constexpr int kLargeRemain = 4;
constexpr int kLargeNext = 12;

template <typename T>
void StoreAt(void* base, size_t offset, const T& value) {
  utilon::Store<T>(static_cast<char*>(base) + offset, value);
}

void NoAddress(void* base, size_t offset) { StoreAt<int32_t>(base, offset, -1); }

// One descriptor moved to a new item of the current size.
FileAddress MoveItem(CBlock* block, const FileAddress& old, int oldSize, int newSize) {
  // The old item stays held until its bytes are copied and is freed last. The caller gets the new
  // address and must re-point whatever still names the old one; a null result means the old item
  // is still in place.
  const char* from = block->GetData(old);
  if (from == nullptr) return kNullFileAddress;
  const FileAddress at = block->Alloc(newSize);
  char* to = at.IsNull() ? nullptr : block->GetData(at);
  if (to == nullptr) {
    block->ReleaseData(old, false);
    return kNullFileAddress;
  }
  // Clearing first makes the fields past oldSize start as zero, so a default of zero holds even
  // where no later step writes it.
  std::memset(to, 0, static_cast<size_t>(newSize));
  std::memcpy(to, from, static_cast<size_t>(std::min(oldSize, newSize)));
  block->ReleaseData(at, true);
  block->ReleaseData(old, false);
  block->Free(old);
  return at;
}

// The InnerID keys of each table ID below a tree header, read straight
// from the leaves (no key order is needed for counting).
void CountInnerIDKeys(CFileManager* fm, const FileAddress& header, std::map<int32_t, int>& counts,
                      std::map<int32_t, FileAddress>& firstRecord) {
  CBPTreePropWithTableID_ID prop(nullptr);
  CBPTree tree(fm, header, &prop);
  if (!tree.IsUsable()) return;
  std::set<int> seen;
  for (int page = tree.GetFirstLeafPage(); page >= 0 && seen.insert(page).second;) {
    CBPTreeNode* node = tree.GetNode(page);
    if (node == nullptr) return;
    for (int i = 0; i < node->KeyCount(); ++i) {
      const int32_t table = utilon::Load<int32_t>(node->GetKey(i));
      // In a leaf the record address of key i is child i + 1. The post-increment lets the first
      // key met for a table, and no later one, set firstRecord: three keys of table 2 give
      // counts[2] = 3 and the address that belongs to the first.
      if (counts[table]++ == 0) firstRecord[table] = node->GetChild(i + 1);
    }
    page = node->GetTitle()->next;
    tree.ReleaseNode(node);
  }
}

}  // namespace

// Stores one value for each key: a key put again gets the new value in its node, and a new key
// goes to the front of its chain. The map owns its nodes but not what the values point to.
void FileAddressMap::Put(const FileAddress& key, void* value) {
  Node*& chain = chains_[Chain(key)];
  for (Node* n = chain; n != nullptr; n = n->next) {
    if (n->key == key) {
      n->value = value;
      return;
    }
  }
  chain = new Node{key, value, chain};
}

// Gives null both for an absent key and for a key stored with a null value. Has tells the two
// apart, which WidenTables needs because it stores null values.
void* FileAddressMap::Find(const FileAddress& key) const {
  for (const Node* n = chains_[Chain(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool FileAddressMap::Has(const FileAddress& key) const {
  for (const Node* n = chains_[Chain(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return true;
  }
  return false;
}

FileAddressMap::~FileAddressMap() {
  for (Node*& chain : chains_) {
    while (chain != nullptr) {
      Node* gone = chain;
      chain = gone->next;
      delete gone;
    }
  }
}

size_t FileAddressMap::Chain(const FileAddress& key) {
  // The mix is done unsigned so that overflow wraps, then read as signed. Widening to 64 bits
  // before negating matters for the lowest 32-bit value, whose negation does not fit in 32. Page
  // -1 with offset 0 gives -4096, so the magnitude is 4096.
  const int32_t h = static_cast<int32_t>(static_cast<uint32_t>(key.page) * 4096U + static_cast<uint32_t>(key.offset));
  const int64_t magnitude = h < 0 ? -int64_t{h} : int64_t{h};
  return static_cast<size_t>(magnitude % kChains);
}

// ---- defaults of the added fields ---------------------------------------------

void UpdateDatabaseSchema(int oldSize, DatabaseStru* root) {
  // A size equal to the tested number means that the field was not there yet, hence the
  // less-or-equal tests. They are independent, not exclusive: an old size of 60 skips the tests up
  // to 56 and runs those from 60 on.
  if (oldSize <= 20) NoAddress(root, offsetof(DatabaseStru, relGraphRoot));
  if (oldSize <= 28) NoAddress(root, offsetof(DatabaseStru, viewStateSetHead));
  if (oldSize <= 36) root->scriptItemSize = 48;
  if (oldSize <= 44) {
    root->includeStruSize = 272;
    NoAddress(root, offsetof(DatabaseStru, firstInclude));
  }
  if (oldSize <= 52) root->macroStruSize = 272;
  if (oldSize <= 56) root->needCompile = 0;
  if (oldSize <= 60) root->triggerStruSize = 272;
  if (oldSize <= 64) {
    root->filterMgrStruSize = 280;
    root->filterManagerCount = 0;
    NoAddress(root, offsetof(DatabaseStru, firstFilterManager));
  }
  if (oldSize <= 80) root->sysIncludeVersion = -1;
  if (oldSize <= 84) root->reserved84 = 0;
  // Beyond the older forms: no pools, memory box indexes; the table IDs
  // are counted when the tables are widened.
  if (oldSize <= 88) NoAddress(root, offsetof(DatabaseStru, stringPoolRoot));
  if (oldSize <= 96) NoAddress(root, offsetof(DatabaseStru, coordPoolRoot));
  if (oldSize <= 104) root->maxTableID = root->tableCount - 1;
  if (oldSize <= 108) root->options.memoryBoxIndex = 1;
  root->needCompile = 1;
}

bool UpdateTableSchema(int oldSize, TableStru* t, CBlock* block, int tableIndex) {
  if (oldSize <= 280) {
    t->combIndexCount = 0;
    NoAddress(t, offsetof(TableStru, firstCombIndex));
  }
  if (oldSize <= 292) t->type = 0;
  // The index word is an item of its own that holds the table's place in the chain. Children name
  // their parent by the address of this word, so descriptors can move without touching them; an
  // index of -1 makes none.
  if (oldSize <= 296 && tableIndex != -1) {
    const FileAddress word = block->Alloc(4);
    char* data = word.IsNull() ? nullptr : block->GetData(word);
    if (data == nullptr) return false;
    utilon::Store<int32_t>(data, tableIndex);
    block->ReleaseData(word, true);
    t->indexWord = word;
  }
  if (oldSize <= 312) {
    NoAddress(t, offsetof(TableStru, parentIndexWord));
    NoAddress(t, offsetof(TableStru, updateCopy));
  }
  if (oldSize <= 320) {
    t->macroCount = 0;
    NoAddress(t, offsetof(TableStru, firstMacro));
  }
  if (oldSize <= 336) t->idCounter = -1;
  if (oldSize <= 352) {
    NoAddress(t, offsetof(TableStru, firstAfterAddTrigger));
    NoAddress(t, offsetof(TableStru, firstBeforeDeleteTrigger));
  }
  if (oldSize <= 360) NoAddress(t, offsetof(TableStru, descriptionName));
  return true;
}

void UpdateFieldSchema(int oldSize, FieldStru* f, int64_t idCounter, int fieldIndex) {
  if (oldSize <= 312) {
    NoAddress(f, offsetof(FieldStru, calculatorScript));
    NoAddress(f, offsetof(FieldStru, calculatorScript2));
  }
  if (oldSize <= 328) {
    f->isScriptField = 0;
    NoAddress(f, offsetof(FieldStru, firstScriptAddr));
    NoAddress(f, offsetof(FieldStru, scriptAddr2));
  }
  if (oldSize <= 348) f->transparentCalculatorScript = 1;
  if (oldSize <= 360) {
    NoAddress(f, offsetof(FieldStru, resolverScript));
    NoAddress(f, offsetof(FieldStru, resolverScript2));
  }
  if (oldSize <= 376) {
    NoAddress(f, offsetof(FieldStru, firstBeforeUpdateTrigger));
    NoAddress(f, offsetof(FieldStru, firstAfterUpdateTrigger));
  }
  if (oldSize <= 384) {
    // The first field carries the record IDs, so it takes over the table's counter and counts up
    // by itself; the rest get -1 and 0. This is why tables are widened before fields: the counter
    // has to be filled in already.
    f->maxID = fieldIndex == 0 ? idCounter : -1;
    f->autoIncrement = fieldIndex == 0 ? 1 : 0;
  }
  if (oldSize <= 396) f->quickMainRecord = 0;
  if (oldSize <= 400) f->aggregationForeignKey = 1;
  if (oldSize <= 404) {
    NoAddress(f, offsetof(FieldStru, defaultExpr));
    NoAddress(f, offsetof(FieldStru, nullExpr));
  }
  if (oldSize <= 420) {
    f->defaultExprInherited = 1;
    f->nullExprInherited = 1;
  }
  if (oldSize <= 428) f->indexExtend = 0;
  if (oldSize <= 432) NoAddress(f, offsetof(FieldStru, description));
  // Older forms kept no null bits and no second index root.
  if (oldSize <= 440) f->nullFlagIndex = -1;
  if (oldSize <= 444) NoAddress(f, offsetof(FieldStru, indexRoot2));
  if (oldSize <= 452) f->delayCalc = 0;
}

// ---- the widening -----------------------------------------------------------------

namespace {

// The state of one widening run. ReadChain must come first, since it fills tables; WidenTables
// then replaces the addresses in place, and the later steps reach the descriptors through them.
// The root page has to stay held by the caller as long as this is in use.
struct Widening {
  CFileManager* fm;
  CBlock* block;
  DatabaseRootPage* page;
  std::vector<FileAddress> tables;  // the table chain, in order

  DatabaseStru* Root() const { return &page->root; }

  // Lends the descriptor to fn and releases it afterwards, marked as changed when fn returns true.
  // The result tells just whether the descriptor could be read; steps that can fail inside fn
  // report through a captured flag. The pointer must not be used after fn returns.
  template <typename Fn>
  bool WithTable(const FileAddress& at, Fn&& fn) {
    auto* t = reinterpret_cast<TableStru*>(block->GetData(at));
    if (t == nullptr) return false;
    const bool changed = fn(t);
    block->ReleaseData(at, changed);
    return true;
  }

  bool ReadChain() {
    std::set<FileAddress> seen;
    FileAddress at = Root()->firstTable;
    for (int i = 0; i < std::clamp(Root()->tableCount, 0, kMaxChain) && !at.IsNull(); ++i) {
      if (!seen.insert(at).second) return false;
      tables.push_back(at);
      FileAddress next;
      if (!WithTable(at, [&](TableStru* t) {
            next = t->nextTable;
            return false;
          })) {
        return false;
      }
      at = next;
    }
    // A chain that ends early is refused: a count of 5 with a null link after the third table
    // gives 3 and so false.
    return static_cast<int>(tables.size()) == Root()->tableCount;
  }

  // The field descriptors of a table, in chain order.
  std::vector<FileAddress> Fields(const TableStru& t) {
    // Unlike ReadChain this reports no failure: a null link, a repeat or an unreadable item just
    // ends the list. The unreadable one is already in it, so callers must test GetData for each
    // address.
    std::vector<FileAddress> out;
    std::set<FileAddress> seen;
    FileAddress at = t.firstField;
    for (int i = 0; i < std::clamp(t.fieldCount, 0, kMaxChain) && !at.IsNull() && seen.insert(at).second; ++i) {
      out.push_back(at);
      const char* data = block->GetData(at);
      if (data == nullptr) break;
      // Loaded by offset alone, because the items may still have their older, shorter size when
      // WidenTables calls this.
      at = utilon::Load<FileAddress>(data + offsetof(FieldStru, next));
      block->ReleaseData(out.back(), false);
    }
    return out;
  }

  bool WidenTables(int oldSize) {
    FileAddressMap moved;
    // The first pass gives each table its new item and its defaults. Links cannot be set yet,
    // because a foreign key may name a table further down the chain that has no new address so
    // far.
    for (size_t i = 0; i < tables.size(); ++i) {
      const FileAddress at = MoveItem(block, tables[i], oldSize, kTableStruSize);
      if (at.IsNull()) return false;
      moved.Put(tables[i], nullptr);
      newAddress_[tables[i]] = at;
      tables[i] = at;
      if (!WithTable(at, [&](TableStru* t) {
            UpdateTableSchema(oldSize, t, block, static_cast<int>(i));
            return true;
          })) {
        return false;
      }
    }
    // The chain and the foreign keys follow the new addresses.
    Root()->firstTable = tables.empty() ? kNullFileAddress : tables[0];
    for (size_t i = 0; i < tables.size(); ++i) {
      bool ok = WithTable(tables[i], [&](TableStru* t) {
        t->nextTable = i + 1 < tables.size() ? tables[i + 1] : kNullFileAddress;
        for (const FileAddress& fieldAt : Fields(*t)) {
          auto* f = reinterpret_cast<FieldStru*>(block->GetData(fieldAt));
          if (f == nullptr) continue;
          // An address that names no moved table, such as the null one of a field without a
          // foreign key, stays as it is, and the item is released as unchanged.
          const bool known = moved.Has(f->mainTable);
          if (known) f->mainTable = newAddress_[f->mainTable];
          block->ReleaseData(fieldAt, known);
        }
        // Parents are found through their index words, which did not move.
        return true;
      });
      if (!ok) return false;
    }
    return true;
  }

  bool WidenFields(int oldSize) {
    for (const FileAddress& tableAt : tables) {
      bool ok = true;
      WithTable(tableAt, [&](TableStru* t) {
        // The whole list is taken before anything moves, because MoveItem frees the old items and
        // their next links go with them.
        const std::vector<FileAddress> fields = Fields(*t);
        FileAddress previous = kNullFileAddress;
        for (size_t j = 0; j < fields.size() && ok; ++j) {
          const FileAddress at = MoveItem(block, fields[j], oldSize, kFieldStruSize);
          auto* f = at.IsNull() ? nullptr : reinterpret_cast<FieldStru*>(block->GetData(at));
          if (f == nullptr) {
            ok = false;
            break;
          }
          UpdateFieldSchema(oldSize, f, t->idCounter, static_cast<int>(j));
          // The copied link still names an old item. It is cleared here and set when the following
          // field has moved, so the last field ends the chain.
          f->next = kNullFileAddress;
          block->ReleaseData(at, true);
          if (previous.IsNull()) {
            t->firstField = at;
          } else if (auto* p = reinterpret_cast<FieldStru*>(block->GetData(previous))) {
            p->next = at;
            block->ReleaseData(previous, true);
          }
          previous = at;
        }
        return true;
      });
      if (!ok) return false;
    }
    return true;
  }

  // Table IDs in chain order, null-bit lengths from the fields and record
  // counts from the InnerID indexes, for descriptors that had none. A
  // table whose first record carries another table ID is not guessed at.
  bool FillCounts(int oldSize) {
    if (oldSize > static_cast<int>(offsetof(TableStru, tableID))) return true;
    const auto absent = [oldSize](size_t offset) { return oldSize <= static_cast<int>(offset); };
    std::map<int32_t, int> counts;
    std::map<int32_t, FileAddress> firstRecord;
    // Index words link child and parent: a table's parent is the one whose indexWord equals its
    // parentIndexWord.
    std::map<FileAddress, size_t> byIndexWord;
    std::vector<FileAddress> parentWord(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      WithTable(tables[i], [&](TableStru* t) {
        byIndexWord[t->indexWord] = i;
        parentWord[i] = t->parentIndexWord;
        // One word is counted even without null bits. Bit 31 still fits in it; bit 32 needs a
        // second, which makes the length 8 bytes.
        int words = 1;
        for (const FileAddress& fieldAt : Fields(*t)) {
          if (const char* f = block->GetData(fieldAt)) {
            const int32_t bit = utilon::Load<int32_t>(f + offsetof(FieldStru, nullFlagIndex));
            if (bit >= 0) words = std::max(words, bit / 32 + 1);
            block->ReleaseData(fieldAt, false);
          }
        }
        if (absent(offsetof(TableStru, bitFlagLength))) t->bitFlagLength = 4 * words;
        if (absent(offsetof(TableStru, tableID))) t->tableID = static_cast<int32_t>(i);
        // The index of a root table's first field also holds the keys of the tables below it, told
        // apart by the table ID in each key, so tables with a parent are not read.
        if (t->parentIndexWord.IsNull() && !t->firstField.IsNull()) {
          CountInnerIDKeys(fm, CDBField::GetIndexTreeRootAddr(t->firstField, nullptr), counts, firstRecord);
        }
        return true;
      });
    }
    Root()->maxTableID = static_cast<int32_t>(tables.size()) - 1;
    // Keys of IDs no table has are records of no table.
    for (const auto& [id, n] : counts) {
      if (id < 0 || id >= static_cast<int32_t>(tables.size())) return false;
    }
    for (size_t i = 0; i < tables.size(); ++i) {
      const auto first = firstRecord.find(static_cast<int32_t>(i));
      if (first == firstRecord.end()) continue;
      // Records of a table without a block of its own live in the root's.
      size_t owner = i;
      // Climbs until it meets a table with its own block or without a parent. If C is under B, B
      // under A, and B has a block while C has none, the records of C are looked for in B's. The
      // guard ends a loop of parents.
      for (int guard = 0; guard < kMaxChain && !parentWord[owner].IsNull(); ++guard) {
        const auto p = byIndexWord.find(parentWord[owner]);
        if (p == byIndexWord.end()) break;
        bool own = false;
        WithTable(tables[owner], [&](TableStru* t) {
          own = t->blockRootPage != -1;
          return false;
        });
        if (own) break;
        owner = p->second;
      }
      int32_t blockRoot = -1;
      WithTable(tables[owner], [&](TableStru* t) {
        blockRoot = t->blockRootPage;
        return false;
      });
      CBlock records(fm, blockRoot);
      const char* bytes = records.GetData(first->second);
      if (bytes == nullptr) return false;
      // A record begins with its table ID. It must equal the place in the chain, or the IDs given
      // above would not fit the stored records.
      const int32_t id = utilon::Load<int32_t>(bytes);
      records.ReleaseData(first->second, false);
      if (id != static_cast<int32_t>(i)) return false;
    }
    for (size_t i = 0; i < tables.size(); ++i) {
      int total = counts[static_cast<int32_t>(i)];
      // Every table below this one adds its own records.
      for (size_t j = 0; j < tables.size(); ++j) {
        // If A has 2 records of its own, B under A has 3 and C under B has 4, the totals come to
        // 9, 7 and 4, while the instance counts stay 2, 3 and 4. The break after a match keeps a
        // table from being added twice.
        if (j == i) continue;
        size_t up = j;
        for (int guard = 0; guard < kMaxChain && !parentWord[up].IsNull(); ++guard) {
          const auto p = byIndexWord.find(parentWord[up]);
          if (p == byIndexWord.end()) break;
          up = p->second;
          if (up == i) {
            total += counts[static_cast<int32_t>(j)];
            break;
          }
        }
      }
      WithTable(tables[i], [&](TableStru* t) {
        if (absent(offsetof(TableStru, recordCount))) t->recordCount = total;
        if (absent(offsetof(TableStru, instanceRecordCount))) t->instanceRecordCount = counts[static_cast<int32_t>(i)];
        return true;
      });
    }
    return true;
  }

  // The per-cell script chains of files before version 7 lived in each
  // table's instance table; they move into the table's script fields.
  bool FoldInstanceTables(int oldFieldSize) {
    // Runs after WidenFields, so the table's own fields have the current size while those of the
    // instance table still have the old one; oldFieldSize serves the latter.
    for (const FileAddress& tableAt : tables) {
      bool ok = true;
      WithTable(tableAt, [&](TableStru* t) {
        if (t->updateCopy.IsNull()) return false;
        const FileAddress instanceAt = t->updateCopy;
        const char* instance = block->GetData(instanceAt);
        if (instance == nullptr) {
          ok = false;
          return false;
        }
        const auto instanceFirst = utilon::Load<FileAddress>(instance + offsetof(TableStru, firstField));
        const int instanceCount = utilon::Load<int32_t>(instance + offsetof(TableStru, fieldCount));
        block->ReleaseData(instanceAt, false);
        const std::vector<FileAddress> own = Fields(*t);
        // The instance table kept its older field size: it was not widened.
        std::vector<FileAddress> copies;
        {
          std::set<FileAddress> seen;
          FileAddress at = instanceFirst;
          for (int i = 0; i < std::clamp(instanceCount, 0, kMaxChain) && !at.IsNull() && seen.insert(at).second; ++i) {
            copies.push_back(at);
            const char* data = block->GetData(at);
            if (data == nullptr) break;
            at = utilon::Load<FileAddress>(data + offsetof(FieldStru, next));
            block->ReleaseData(copies.back(), false);
          }
        }
        for (size_t j = 0; j < own.size() && j < copies.size(); ++j) {
          auto* f = reinterpret_cast<FieldStru*>(block->GetData(own[j]));
          char* c = block->GetData(copies[j]);
          if (f != nullptr && c != nullptr && f->isScriptField != 0) {
            // A shorter copy has no second chain address, and reading it would run past the item.
            if (oldFieldSize > static_cast<int>(offsetof(FieldStru, scriptAddr2))) {
              f->firstScriptAddr = utilon::Load<FileAddress>(c + offsetof(FieldStru, firstScriptAddr));
              f->scriptAddr2 = utilon::Load<FileAddress>(c + offsetof(FieldStru, scriptAddr2));
              // Cleared in the copy, so that the chains have one owner from here on.
              NoAddress(c, offsetof(FieldStru, firstScriptAddr));
              NoAddress(c, offsetof(FieldStru, scriptAddr2));
            }
          }
          if (c != nullptr) block->ReleaseData(copies[j], true);
          if (f != nullptr) block->ReleaseData(own[j], true);
        }
        // Freed by the size they were written with, not the current one.
        for (const FileAddress& c : copies) {
          // Starts as zeros, so fields beyond the old size read as 0 rather than as bytes of
          // whatever follows the item.
          FieldStru old{};
          if (const char* data = block->GetData(c)) {
            std::memcpy(&old, data, static_cast<size_t>(std::min(oldFieldSize, kFieldStruSize)));
            block->ReleaseData(c, false);
          }
          if (oldFieldSize <= static_cast<int>(offsetof(FieldStru, firstSubField))) old.subFieldCount = 0;
          if (oldFieldSize > static_cast<int>(offsetof(FieldStru, firstSubField)) && old.subFieldCount > 0) {
            FreeFieldDescriptors(block, old.firstSubField, std::clamp(old.subFieldCount, 0, kMaxChain));
          }
          block->Free(c);
        }
        block->Free(instanceAt);
        // With the link gone, another run finds nothing to fold, and the freed item is no longer
        // named.
        t->updateCopy = kNullFileAddress;
        return true;
      });
      if (!ok) return false;
    }
    return true;
  }

  std::map<FileAddress, FileAddress> newAddress_;
};

}  // namespace

bool CDatabase::UpdateSchema() {
  auto* page = reinterpret_cast<DatabaseRootPage*>(fileManager_->GetCache(0, 1));
  if (page == nullptr) return false;
  // The version texts are compared byte by byte. Sizes are compared unsigned, so a negative one
  // counts as too large; in either case the page is released unchanged and nothing is widened.
  const bool tooNew = std::memcmp(page->version, kDBCurrentVersion, kDBVersionTextSize) > 0 ||
                      static_cast<uint32_t>(page->databaseStruSize) > kDatabaseStruSize ||
                      static_cast<uint32_t>(page->tableStruSize) > kTableStruSize ||
                      static_cast<uint32_t>(page->fieldStruSize) > kFieldStruSize;
  // The old sizes and the version test are taken now, because the steps below overwrite the page's
  // values while later steps still need the old ones.
  const int oldRoot = page->databaseStruSize;
  const int oldTable = page->tableStruSize;
  const int oldField = page->fieldStruSize;
  const bool fold = std::memcmp(page->version, kDBCurrentVersion, kDBVersionTextSize) < 0;
  if (tooNew || oldRoot < 0 || oldTable < 0 || oldField < 0) {
    fileManager_->ReleaseCache(0, 1, false);
    return false;
  }
  CBlock block(fileManager_.get(), page->root.rootPage);
  Widening w{fileManager_.get(), &block, page, {}, {}};
  bool ok = true;
  if (oldRoot != kDatabaseStruSize) {
    UpdateDatabaseSchema(oldRoot, &page->root);
    page->databaseStruSize = kDatabaseStruSize;
  }
  if (page->root.tableCount > 0) {
    ok = w.ReadChain();
    if (ok && oldTable != kTableStruSize) {
      ok = w.WidenTables(oldTable);
      page->tableStruSize = kTableStruSize;
    }
    if (ok && oldField != kFieldStruSize) {
      ok = w.WidenFields(oldField);
      page->fieldStruSize = kFieldStruSize;
    }
    // Null-bit numbers are read at an offset that an unwidened field may lack, so counting waits
    // for WidenFields. It still gets the old table size, which tells what was absent.
    if (ok) ok = w.FillCounts(oldTable);
    if (ok && fold) ok = w.FoldInstanceTables(oldField);
  }
  // The version is written whatever ok says; the result alone tells a finished widening from one
  // that broke off.
  std::memcpy(page->version, kDBCurrentVersion, kDBVersionTextSize);
  fileManager_->SetCacheChanged(0);
  fileManager_->ReleaseCache(0, 1, false);
  return ok;
}

// Looks at the records of each table and the variable-length cells in them. A record address
// outside the file ends the check at once; a bad cell is emptied and logged and the walk goes on.
// Both give false, so false can also mean that cells were emptied and the rest was checked.
bool CDatabase::CheckVarCellAddr() {
  bool sound = true;
  const auto inFile = [&](CFileManager* fm, int count, int page) {
    const int physical = fm->GetPageAddr(page);
    // With a count of 10, physical pages 256 to 265 pass.
    return physical >= 256 && physical < count + 256;
  };
  for (int ti = 0; ti < TableCount(); ++ti) {
    CDBTable* table = GetTable(ti);
    CFileAddressList list;
    table->GetAllInstanceRecords(&list);
    for (int n = 0; n < list.GetCount(); ++n) {
      const FileAddress at = list[n];
      if (!inFile(fileManager_.get(), fileManager_->GetPageCount(), at.page)) {
        CErrorReportLog::GetInstance()->SetTableErrorIntoFile(DBName(), table->Name(), table->Index(), at.page,
                                                              at.offset, u"该记录的地址在m_PageCaches数据中越界！", 1);
        return false;
      }
      RecordFreeGuard record(table->CreateRecordMap(at));
      if (record.get() == nullptr) continue;
      for (int fi = 1; fi < table->FieldCount(); ++fi) {
        CDBField* field = table->GetField(fi);
        if (field == nullptr || !field->IsVarLenField() || field->GetNull(record.get())) continue;
        char* cell = field->GetCellPtr(record.get());
        const auto item = utilon::Load<FileAddress>(cell);
        if (item.IsNull()) continue;
        // A negated offset names an item of the temporary file.
        const bool temp = item.offset < 0;
        CFileManager* fm = temp ? tempFileManager_ : fileManager_.get();
        if (fm == nullptr) fm = fileManager_.get();
        bool good = inFile(fm, fm->GetPageCount(), item.page);
        if (good && (temp ? -item.offset : item.offset) == 16) {
          // An item that starts at offset 16 spans pages: its chain is
          // checked while more than a page of it remains.
          const char* head = fm->GetCache(item.page, 1);
          if (head != nullptr) {
            int remaining = utilon::Load<int32_t>(head + kLargeRemain);
            int next = utilon::Load<int32_t>(head + kLargeNext);
            fm->ReleaseCache(item.page, 1, false);
            // If the item is two and a half payloads long, the loop tests two following pages: 2.5
            // and 1.5 are more than one payload, 0.5 is not. The guard ends a looped chain.
            for (int guard = 0; good && remaining > PAGESTOR_LARGE_PAYLOAD && guard < kMaxChain; ++guard) {
              good = inFile(fm, fm->GetPageCount(), next);
              remaining -= PAGESTOR_LARGE_PAYLOAD;
              if (!good) break;
              const char* p = fm->GetCache(next, 1);
              if (p == nullptr) break;
              const int page = next;
              next = utilon::Load<int32_t>(p + kLargeNext);
              fm->ReleaseCache(page, 1, false);
            }
          }
        }
        if (good) continue;
        // The null address goes straight into the record's bytes, so the record has to be marked
        // as changed for the new value to be kept.
        utilon::Store(cell, FileAddress{-1, 0});
        record->SetDataChanged();
        CErrorReportLog::GetInstance()->SetCellErrorIntoFile(DBName(), table->Name(), table->Index(), field->Name(),
                                                             fi, at.page, at.offset,
                                                             u"该单元格存放的数据地址不合法，已经将地址置空！", 1);
        sound = false;
      }
    }
  }
  return sound;
}

}  // namespace qor
