// Items, hashing and the two-level ID directory of a filter manager.
#include "display/filtermanager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"

namespace qor {

using utilon::Load;
using utilon::Store;

namespace {

// Directory page: header words, then 12-byte entries {page, prev, next}.
constexpr int kDirOpenHead = 8;
// Heads a chain of entries that were handed out before but have no ID page now. It runs through
// the next word, the same word the open list uses, so an entry may be on one of the two at a time.
constexpr int kDirReleasedHead = 12;
// Entries from this number up have not been handed out yet.
constexpr int kDirHanded = 16;
constexpr int kDirEntries = 20;
// ID page: header words, then 8-byte slots (item addresses).
constexpr int kIdEntry = 4;
constexpr int kIdUsed = 8;
// Chains free slots below the lowest mark through the second word of each slot.
constexpr int kIdFreeHead = 12;
// First slot not yet reached. Slots below it are in use or on the free chain.
constexpr int kIdLowest = 16;
constexpr int kIdSlots = 20;

// Word 0 is the page, 1 the previous and 2 the next entry. EntryAt(2, 1) is 20 + 24 + 4 = 48.
int EntryAt(int entry, int word) { return kDirEntries + 12 * entry + 4 * word; }
int SlotAt(int slot) { return kIdSlots + 8 * slot; }
// The end mark -1 fails this test, and so does an out-of-range number read from the page, so list
// walks stop at either.
bool GoodEntry(int e) { return e >= 0 && e < kFilterIdEntries; }
bool GoodSlot(int s) { return s >= 0 && s < kFilterIdSlots; }

// One ID page held for a scope.
class IdPage {
 public:
  // A negative page gives a null image, so callers can pass an entry's page word without checking
  // it first, but must test get() before use.
  IdPage(CFileManager* fm, int page) : fm_(fm), page_(page), image_(page >= 0 ? fm->GetCache(page) : nullptr) {}
  ~IdPage() {
    if (image_ == nullptr) return;
    // The page is marked while it is still held; after the release this object has no claim on it.
    if (changed_) fm_->SetCacheChanged(page_);
    fm_->ReleaseCache(page_);
  }
  IdPage(const IdPage&) = delete;
  IdPage& operator=(const IdPage&) = delete;
  char* get() const { return image_; }
  void Changed() { changed_ = true; }

 private:
  CFileManager* fm_;
  int page_;
  char* image_;
  bool changed_ = false;
};

}  // namespace

// Multiplies by 7 and adds each byte as a signed value, wrapping in 32 bits, then drops the sign
// bit. Bytes 1, 2 give 1 * 7 + 2 = 9; a single 0xFF counts as -1 and gives 0x7FFFFFFF. The result
// is stored in the items, so a changed formula would no longer find those already written.
int32_t CFilterManager::CalcHash(const void* data, int size) {
  const auto* bytes = static_cast<const signed char*>(data);
  uint32_t h = 0;
  for (int i = 0; i < size; ++i) h = h * 7u + static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
  return static_cast<int32_t>(h & 0x7FFFFFFFu);
}

// Takes the directory page first, then the record, and gives back what it already holds when a
// later step fails. The null address reports bad arguments or a failed allocation.
FileAddress CFilterManager::NewFilterManager(CBlock* block, const WChar* name, int filterSize) {
  if (block == nullptr || name == nullptr || filterSize < 0 || filterSize > kFilterMaxSize) {
    return kNullFileAddress;
  }
  CFileManager* fm = block->GetFileManager();
  const int page = fm->NewPage();
  if (page < 0) return kNullFileAddress;
  const FileAddress at = block->Alloc(static_cast<int>(sizeof(FilterMgrStru)));
  if (at.IsNull()) {
    fm->DeletePage(page);
    return kNullFileAddress;
  }
  char* image = block->GetData(at);
  if (image == nullptr) {
    block->Free(at);
    fm->DeletePage(page);
    return kNullFileAddress;
  }
  FilterMgrStru stru{};
  size_t n = 0;
  // Copies at most 127 characters and cuts a longer name; the rest of the field stays zero from
  // the initialisation.
  while (n < 127 && name[n] != 0) {
    stru.name[n] = name[n];
    ++n;
  }
  stru.next = kNullFileAddress;
  stru.filterSize = filterSize;
  stru.dataPage = page;
  stru.newestItem = kNullFileAddress;
  Store(image, stru);
  block->ReleaseData(at, true);

  IdPage dir(fm, page);
  if (dir.get() != nullptr) {
    Store<int32_t>(dir.get() + 4, -1);
    Store<int32_t>(dir.get() + kDirOpenHead, -1);
    Store<int32_t>(dir.get() + kDirReleasedHead, -1);
    Store<int32_t>(dir.get() + kDirHanded, 0);
    for (int e = 0; e < kFilterIdEntries; ++e) {
      // No page and no neighbours, the state in which GenID expects a fresh entry.
      for (int w = 0; w < 3; ++w) Store<int32_t>(dir.get() + EntryAt(e, w), -1);
    }
    dir.Changed();
  }
  return at;
}

void CFilterManager::FreeFilterManager(CBlock* block, const FileAddress& address) {
  if (block == nullptr || address.IsNull()) return;
  const char* image = block->GetData(address);
  if (image == nullptr) return;
  // Copied out because the page number is needed after the record has been released.
  const auto stru = Load<FilterMgrStru>(image);
  block->ReleaseData(address, false);
  if (stru.dataPage >= 0) block->GetFileManager()->DeletePage(stru.dataPage);
  block->Free(address);
}

// Takes over the caller's hold on the record, which the destructor releases. With a bad size or
// page, directory_ stays null, and Add and Find then return at once.
CFilterManager::CFilterManager(CBlock* block, const FileAddress& address, FilterMgrStru* stru,
                               CDatabase* database)
    : block_(block), address_(address), stru_(stru), database_(database),
      buckets_(kFilterBuckets, nullptr) {
  if (stru_->filterSize < 0 || stru_->filterSize > kFilterMaxSize || stru_->dataPage < 0) return;
  directory_ = block_->GetFileManager()->GetCache(stru_->dataPage);
  if (directory_ != nullptr) LoadItems();
}

// Lets go of the items held since LoadItems or MakeItem. Nothing is marked changed here, since the
// methods that write do that at the time of the write.
CFilterManager::~CFilterManager() {
  Node* node = newest_;
  while (node != nullptr) {
    Node* older = node->older;
    block_->ReleaseData(node->at, false);
    delete node;
    node = older;
  }
  if (directory_ != nullptr) block_->GetFileManager()->ReleaseCache(stru_->dataPage);
  block_->ReleaseData(address_, false);
}

void CFilterManager::SetStruChanged() { block_->SetDataChanged(address_); }

void CFilterManager::DirectoryChanged() { block_->GetFileManager()->SetCacheChanged(stru_->dataPage); }

// Rebuilds the node list and the hash buckets from the stored chain, which runs from newest to
// oldest. Each accepted item stays mapped for as long as its node lives.
void CFilterManager::LoadItems() {
  const int need = static_cast<int>(sizeof(FilterItemHeader)) + stru_->filterSize;
  // Stops a chain that loops back to an item already loaded.
  std::set<FileAddress> seen;
  Node* last = nullptr;
  FileAddress at = stru_->newestItem;
  // A damaged chain ends at the first item that cannot be an item of ours.
  while (!at.IsNull() && itemCount_ < kFilterMaxIds && seen.insert(at).second) {
    // The size is tested before the item is touched, as header and data are later read at their
    // full length.
    if (block_->Size(at) < need) break;
    char* item = block_->GetData(at);
    if (item == nullptr) break;
    Node* node = new Node;
    node->at = at;
    node->item = item;
    node->newer = last;
    if (last != nullptr) {
      last->older = node;
    } else {
      newest_ = node;
    }
    last = node;
    ++itemCount_;
    const int bucket = static_cast<int>(static_cast<uint32_t>(node->Header()->hash) % kFilterBuckets);
    node->bucketNext = buckets_[static_cast<size_t>(bucket)];
    buckets_[static_cast<size_t>(bucket)] = node;
    at = node->Header()->older;
  }
  // Whatever lies beyond a break is no longer part of the manager.
  if (last != nullptr && !last->Header()->older.IsNull()) {
    // Cuts the stored chain where the node list ends. UnlinkNode copies these stored links, so the
    // two must agree.
    last->Header()->older = kNullFileAddress;
    block_->SetDataChanged(last->at);
  } else if (last == nullptr && !stru_->newestItem.IsNull()) {
    // Even the first item was refused, so the stored chain becomes empty.
    stru_->newestItem = kNullFileAddress;
    SetStruChanged();
  }
}

CFilterManager::Node* CFilterManager::FindNode(const void* data, int32_t hash) const {
  const int bucket = static_cast<int>(static_cast<uint32_t>(hash) % kFilterBuckets);
  for (Node* n = buckets_[static_cast<size_t>(bucket)]; n != nullptr; n = n->bucketNext) {
    // The cheap hash test comes first, but only the byte comparison decides, as different data can
    // share a hash. It covers filterSize bytes, so padding inside the data counts too.
    if (n->Header()->hash == hash &&
        std::memcmp(n->Data(), data, static_cast<size_t>(stru_->filterSize)) == 0) {
      return n;
    }
  }
  return nullptr;
}

// Splits an ID into directory entry and slot: the ID kFilterIdSlots + 3 means entry 1, slot 3. An
// ID out of range or an entry without a page gives the null address.
FileAddress CFilterManager::SlotAddress(int id) const {
  if (directory_ == nullptr || id < 0 || id >= kFilterMaxIds) return kNullFileAddress;
  const int entry = id / kFilterIdSlots;
  IdPage page(block_->GetFileManager(), Load<int32_t>(directory_ + EntryAt(entry, 0)));
  if (page.get() == nullptr) return kNullFileAddress;
  return Load<FileAddress>(page.get() + SlotAt(id % kFilterIdSlots));
}

CFilterManager::Node* CFilterManager::NodeOfId(int id) const {
  const FileAddress at = SlotAddress(id);
  if (at.IsNull()) return nullptr;
  // Every item stays mapped, so the stored hash leads to its node.
  const char* item = block_->GetData(at);
  if (item == nullptr) return nullptr;
  // The header is copied, so this extra hold on the item can end before the search.
  const auto head = Load<FilterItemHeader>(item);
  block_->ReleaseData(at, false);
  const int bucket = static_cast<int>(static_cast<uint32_t>(head.hash) % kFilterBuckets);
  for (Node* n = buckets_[static_cast<size_t>(bucket)]; n != nullptr; n = n->bucketNext) {
    // The ID in the item must agree with the slot that led here; otherwise the ID counts as
    // unknown.
    if (n->at == at) return n->Header()->id == id ? n : nullptr;
  }
  return nullptr;
}

// Allocates and fills an item, then links it as the newest in the stored chain, the node list and
// its bucket. The ID directory is left to the caller, which must take the item out again if no ID
// can be had.
CFilterManager::Node* CFilterManager::MakeItem(const void* data, int32_t hash, int id, int count) {
  const int size = static_cast<int>(sizeof(FilterItemHeader)) + stru_->filterSize;
  const FileAddress at = block_->Alloc(size);
  if (at.IsNull()) return nullptr;
  char* item = block_->GetData(at);
  if (item == nullptr) {
    block_->Free(at);
    return nullptr;
  }
  Node* node = nullptr;
  try {
    node = new Node;
  } catch (const std::bad_alloc&) {
    // No node owns the item yet, so it is released and freed here before the exception goes on.
    block_->ReleaseData(at, false);
    block_->Free(at);
    BreakIfConfigured();
    throw;
  }
  node->at = at;
  node->item = item;
  // Reads the old newestItem as the link to the older item, so this must come before that field is
  // replaced below.
  Store(item, FilterItemHeader{stru_->newestItem, id, hash, count});
  std::memcpy(node->Data(), data, static_cast<size_t>(stru_->filterSize));
  block_->SetDataChanged(at);
  node->older = newest_;
  if (newest_ != nullptr) newest_->newer = node;
  newest_ = node;
  stru_->newestItem = at;
  SetStruChanged();
  const int bucket = static_cast<int>(static_cast<uint32_t>(hash) % kFilterBuckets);
  node->bucketNext = buckets_[static_cast<size_t>(bucket)];
  buckets_[static_cast<size_t>(bucket)] = node;
  ++itemCount_;
  return node;
}

// Takes the node out of the node list, the stored chain and its bucket. With C, B, A from newest
// to oldest, removing B makes both links of C point to A. The header is read here, so FreeNode
// must come afterwards.
void CFilterManager::UnlinkNode(Node* node) {
  if (node->newer == nullptr) {
    newest_ = node->older;
    stru_->newestItem = node->Header()->older;
    SetStruChanged();
  } else {
    node->newer->older = node->older;
    node->newer->Header()->older = node->Header()->older;
    block_->SetDataChanged(node->newer->at);
  }
  if (node->older != nullptr) node->older->newer = node->newer;
  const int bucket = static_cast<int>(static_cast<uint32_t>(node->Header()->hash) % kFilterBuckets);
  // Follows the address of the link rather than the node, so the head of a bucket and a later node
  // are removed in the same way.
  Node** link = &buckets_[static_cast<size_t>(bucket)];
  while (*link != nullptr && *link != node) link = &(*link)->bucketNext;
  if (*link == node) *link = node->bucketNext;
  --itemCount_;
}

// Ends the hold on the item before freeing it. The node must already be unlinked, or the caller
// must reset the lists as Clear does.
void CFilterManager::FreeNode(Node* node) {
  block_->ReleaseData(node->at, false);
  block_->Free(node->at);
  delete node;
}

void CFilterManager::RecordCommand(bool /*record*/, bool /*isDelete*/, int /*id*/, int /*count*/,
                                   const char* /*data*/) const {}

// Returns the ID of equal data if there is some, else makes a new item. Adding the same bytes
// twice with count 2 gives one ID with a reference count of 4. The result is -1 when no item or ID
// can be had.
int CFilterManager::Add(const void* data, int count, bool record) {
  if (directory_ == nullptr || data == nullptr) return -1;
  const int32_t hash = CalcHash(data, stru_->filterSize);
  Node* node = FindNode(data, hash);
  if (node != nullptr) {
    RecordCommand(record, false, node->Header()->id, count, nullptr);
  } else {
    // GenID stores the item's address, so the item is made first with a placeholder ID. Its count
    // starts at 0 because the shared line below adds it.
    node = MakeItem(data, hash, -1, 0);
    if (node == nullptr) return -1;
    const int id = GenID(node->at);
    if (id < 0) {
      // Every ID is in use: the item may not stay without one.
      UnlinkNode(node);
      FreeNode(node);
      return -1;
    }
    node->Header()->id = id;
    RecordCommand(record, false, id, count, node->Data());
  }
  node->Header()->refCount += count;
  block_->SetDataChanged(node->at);
  return node->Header()->id;
}

// Stores the data under an ID chosen by the caller, without looking for equal data under another
// ID. The count goes in with MakeItem, so it is not added again afterwards.
void CFilterManager::Add(const void* data, int id, int count, bool record) {
  if (directory_ == nullptr || data == nullptr || id < 0 || id >= kFilterMaxIds) return;
  if (!SlotAddress(id).IsNull()) return;  // the ID is taken: nothing is overwritten
  Node* node = MakeItem(data, CalcHash(data, stru_->filterSize), id, count);
  if (node == nullptr) return;
  if (!GenID(id, node->at)) {
    UnlinkNode(node);
    FreeNode(node);
    return;
  }
  RecordCommand(record, false, id, count, node->Data());
}

// The item stays even if the sum falls to zero or below; Delete is where that is tested.
void CFilterManager::AddRefCount(int id, int count, bool record) {
  Node* node = NodeOfId(id);
  if (node == nullptr) return;
  node->Header()->refCount += count;
  block_->SetDataChanged(node->at);
  RecordCommand(record, false, id, count, nullptr);
}

// Frees the item and its ID once the count is no longer positive. From 3, deleting 2 leaves 1 and
// keeps the item; deleting 1 more removes it.
void CFilterManager::Delete(int id, int count, bool record) {
  Node* node = NodeOfId(id);
  if (node == nullptr) return;
  node->Header()->refCount -= count;
  if (node->Header()->refCount > 0) {
    RecordCommand(record, true, id, count, nullptr);
    block_->SetDataChanged(node->at);
    return;
  }
  RecordCommand(record, true, id, count, node->Data());
  UnlinkNode(node);
  FreeNode(node);
  DeleteID(id);
}

void CFilterManager::Clear(bool /*record*/) {
  Node* node = newest_;
  while (node != nullptr) {
    Node* older = node->older;
    // The ID is read from the item, so it is given back before FreeNode. UnlinkNode is not needed,
    // as the list, buckets and stored head are reset together below.
    DeleteID(node->Header()->id);
    FreeNode(node);
    node = older;
  }
  newest_ = nullptr;
  itemCount_ = 0;
  for (Node*& head : buckets_) head = nullptr;
  stru_->newestItem = kNullFileAddress;
  SetStruChanged();
}

int CFilterManager::Find(const void* data) const {
  if (directory_ == nullptr || data == nullptr) return -1;
  const Node* node = FindNode(data, CalcHash(data, stru_->filterSize));
  return node != nullptr ? node->Header()->id : -1;
}

// The pointer leads into the mapped item, so it must not be used after the item is deleted, the
// manager cleared or destroyed.
const char* CFilterManager::GetData(int id) const {
  const Node* node = NodeOfId(id);
  return node != nullptr ? node->Data() : nullptr;
}

int CFilterManager::RefCount(int id) const {
  const Node* node = NodeOfId(id);
  return node != nullptr ? node->Header()->refCount : 0;
}

// ---------------------------------------------------------------------------
// The ID directory

bool CFilterManager::OnOpenList(int entry) const {
  // The head has no previous entry, so it needs its own test. For this to hold, entries off the
  // list must keep -1 as their previous word.
  return Load<int32_t>(directory_ + kDirOpenHead) == entry || Load<int32_t>(directory_ + EntryAt(entry, 1)) >= 0;
}

// The entry must not be on a list already, since its links are overwritten. With head 3, pushing 5
// makes 5 the head, 3 its next, and 5 the previous of 3.
void CFilterManager::PushOpen(int entry) {
  const int head = Load<int32_t>(directory_ + kDirOpenHead);
  Store<int32_t>(directory_ + EntryAt(entry, 1), -1);
  Store<int32_t>(directory_ + EntryAt(entry, 2), head);
  if (GoodEntry(head)) Store<int32_t>(directory_ + EntryAt(head, 1), entry);
  Store<int32_t>(directory_ + kDirOpenHead, entry);
  DirectoryChanged();
}

void CFilterManager::RemoveOpen(int entry) {
  // An entry off the open list may use its next word for the released chain, which the code below
  // would overwrite.
  if (!OnOpenList(entry)) return;
  const int prev = Load<int32_t>(directory_ + EntryAt(entry, 1));
  const int next = Load<int32_t>(directory_ + EntryAt(entry, 2));
  if (GoodEntry(prev)) {
    Store<int32_t>(directory_ + EntryAt(prev, 2), next);
  } else {
    Store<int32_t>(directory_ + kDirOpenHead, GoodEntry(next) ? next : -1);
  }
  if (GoodEntry(next)) Store<int32_t>(directory_ + EntryAt(next, 1), GoodEntry(prev) ? prev : -1);
  Store<int32_t>(directory_ + EntryAt(entry, 1), -1);
  Store<int32_t>(directory_ + EntryAt(entry, 2), -1);
  DirectoryChanged();
}

// Sets up an empty ID page and enters it in the directory. The entry's list links are not touched;
// both callers follow with PushOpen.
int CFilterManager::NewIdPage(int entry) {
  CFileManager* fm = block_->GetFileManager();
  const int page = fm->NewPage();
  if (page < 0) return -1;
  IdPage image(fm, page);
  if (image.get() == nullptr) {
    fm->DeletePage(page);
    return -1;
  }
  Store<int32_t>(image.get() + kIdEntry, entry);
  Store<int32_t>(image.get() + kIdUsed, 0);
  Store<int32_t>(image.get() + kIdFreeHead, -1);
  Store<int32_t>(image.get() + kIdLowest, 0);
  for (int s = 0; s < kFilterIdSlots; ++s) Store(image.get() + SlotAt(s), kNullFileAddress);
  image.Changed();
  Store<int32_t>(directory_ + EntryAt(entry, 0), page);
  DirectoryChanged();
  return page;
}

// Picks an entry with room from the open list, then a released one, then the next one not handed
// out. In a fresh directory the first calls give entry 0 with slots 0 and 1, so IDs 0 and 1.
int CFilterManager::GenID(const FileAddress& item) {
  int entry = Load<int32_t>(directory_ + kDirOpenHead);
  if (!GoodEntry(entry)) {
    const int released = Load<int32_t>(directory_ + kDirReleasedHead);
    const int handed = Load<int32_t>(directory_ + kDirHanded);
    if (GoodEntry(released)) {
      entry = released;
      const int next = Load<int32_t>(directory_ + EntryAt(entry, 2));
      Store<int32_t>(directory_ + kDirReleasedHead, GoodEntry(next) ? next : -1);
    } else if (handed >= 0 && handed < kFilterIdEntries) {
      entry = handed;
      Store<int32_t>(directory_ + kDirHanded, handed + 1);
    } else {
      return -1;
    }
    if (NewIdPage(entry) < 0) return -1;
    PushOpen(entry);
  }
  IdPage page(block_->GetFileManager(), Load<int32_t>(directory_ + EntryAt(entry, 0)));
  if (page.get() == nullptr) return -1;
  char* p = page.get();
  const int used = Load<int32_t>(p + kIdUsed);
  // The page will be full after this ID.
  if (used >= kFilterIdSlots - 1) RemoveOpen(entry);
  int slot = Load<int32_t>(p + kIdFreeHead);
  if (GoodSlot(slot)) {
    // The link lies inside the slot, so it is read before the item address overwrites it.
    Store<int32_t>(p + kIdFreeHead, Load<int32_t>(p + SlotAt(slot) + 4));
  } else {
    slot = Load<int32_t>(p + kIdLowest);
    if (!GoodSlot(slot)) return -1;
    Store<int32_t>(p + kIdLowest, slot + 1);
  }
  Store<int32_t>(p + kIdUsed, used + 1);
  Store(p + SlotAt(slot), item);
  page.Changed();
  return entry * kFilterIdSlots + slot;
}

// Claims a given ID and keeps the lists as if its entry and slot had been reached in the usual
// way. The result is false if the slot is taken or its page cannot be had.
bool CFilterManager::GenID(int id, const FileAddress& item) {
  const int entry = id / kFilterIdSlots;
  const int slot = id % kFilterIdSlots;
  if (Load<int32_t>(directory_ + EntryAt(entry, 0)) < 0) {
    const int handed = Load<int32_t>(directory_ + kDirHanded);
    if (entry >= handed) {
      // Entries passed over wait on the released chain.
      for (int e = std::max(handed, 0); e < entry; ++e) {
        Store<int32_t>(directory_ + EntryAt(e, 0), -1);
        Store<int32_t>(directory_ + EntryAt(e, 1), -1);
        Store<int32_t>(directory_ + EntryAt(e, 2), Load<int32_t>(directory_ + kDirReleasedHead));
        Store<int32_t>(directory_ + kDirReleasedHead, e);
      }
      Store<int32_t>(directory_ + kDirHanded, entry + 1);
    } else {
      // Take the entry off the released chain.
      int prev = -1;
      int at = Load<int32_t>(directory_ + kDirReleasedHead);
      // The step limit ends the walk even if the stored chain loops.
      for (int steps = 0; GoodEntry(at) && at != entry && steps < kFilterIdEntries; ++steps) {
        prev = at;
        at = Load<int32_t>(directory_ + EntryAt(at, 2));
      }
      if (at == entry) {
        const int next = Load<int32_t>(directory_ + EntryAt(entry, 2));
        if (GoodEntry(prev)) {
          Store<int32_t>(directory_ + EntryAt(prev, 2), next);
        } else {
          Store<int32_t>(directory_ + kDirReleasedHead, next);
        }
      }
    }
    DirectoryChanged();
    if (NewIdPage(entry) < 0) return false;
    PushOpen(entry);
  }
  IdPage page(block_->GetFileManager(), Load<int32_t>(directory_ + EntryAt(entry, 0)));
  if (page.get() == nullptr) return false;
  char* p = page.get();
  // Tested before the page is changed, so a refused ID leaves its slots and counters as they were.
  if (!Load<FileAddress>(p + SlotAt(slot)).IsNull()) return false;
  const int lowest = Load<int32_t>(p + kIdLowest);
  if (slot >= lowest) {
    // Slots passed over join the free chain.
    for (int s = std::max(lowest, 0); s < slot; ++s) {
      Store<int32_t>(p + SlotAt(s) + 4, Load<int32_t>(p + kIdFreeHead));
      Store<int32_t>(p + kIdFreeHead, s);
    }
    Store<int32_t>(p + kIdLowest, slot + 1);
  } else {
    // A free slot below the lowest mark should be on the free chain. It is taken off, or the other
    // GenID could hand it out a second time.
    int prev = -1;
    int at = Load<int32_t>(p + kIdFreeHead);
    for (int steps = 0; GoodSlot(at) && at != slot && steps < kFilterIdSlots; ++steps) {
      prev = at;
      at = Load<int32_t>(p + SlotAt(at) + 4);
    }
    if (at == slot) {
      const int next = Load<int32_t>(p + SlotAt(slot) + 4);
      if (GoodSlot(prev)) {
        Store<int32_t>(p + SlotAt(prev) + 4, next);
      } else {
        Store<int32_t>(p + kIdFreeHead, next);
      }
    }
  }
  const int used = Load<int32_t>(p + kIdUsed) + 1;
  Store<int32_t>(p + kIdUsed, used);
  // Here used already includes the new ID, so the limit is one higher than in the other GenID;
  // both drop the entry when its page fills.
  if (used >= kFilterIdSlots) RemoveOpen(entry);
  // Comes after the chain work, as the address overwrites the link word read above.
  Store(p + SlotAt(slot), item);
  page.Changed();
  return true;
}

void CFilterManager::DeleteID(int id) {
  if (directory_ == nullptr || id < 0 || id >= kFilterMaxIds) return;
  const int entry = id / kFilterIdSlots;
  const int slot = id % kFilterIdSlots;
  const int pageNo = Load<int32_t>(directory_ + EntryAt(entry, 0));
  int used = 0;
  {
    // The inner scope ends this hold on the page before DeletePage is called below.
    IdPage page(block_->GetFileManager(), pageNo);
    char* p = page.get();
    if (p == nullptr) return;
    // A slot that is already empty is left alone. Freeing it twice would lower the count again and
    // could chain the slot to itself.
    if (Load<FileAddress>(p + SlotAt(slot)).IsNull()) return;
    // The second word links to the former free head, so the chain needs no room of its own. The
    // slot checks count on IsNull taking such a value as empty.
    const FileAddress freed{-1, Load<int32_t>(p + kIdFreeHead)};
    Store(p + SlotAt(slot), freed);
    Store<int32_t>(p + kIdFreeHead, slot);
    used = Load<int32_t>(p + kIdUsed) - 1;
    Store<int32_t>(p + kIdUsed, used);
    page.Changed();
  }
  if (used > 0) return;
  // Must come before the next word is reused for the released chain, because RemoveOpen reads and
  // clears it. An entry whose page was once full may already be off the open list, and then this
  // does nothing.
  RemoveOpen(entry);
  Store<int32_t>(directory_ + EntryAt(entry, 0), -1);
  Store<int32_t>(directory_ + EntryAt(entry, 2), Load<int32_t>(directory_ + kDirReleasedHead));
  Store<int32_t>(directory_ + kDirReleasedHead, entry);
  DirectoryChanged();
  block_->GetFileManager()->DeletePage(pageNo);
}

}  // namespace qor
