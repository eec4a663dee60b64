// Filter managers: named sets of equal-length data items kept in a
// database's main block. Equal data is stored once and counted; every item
// has an integer ID handed out through a directory page of ID pages.
//
// Ownership: the manager holds, for its whole life, the mapping of its
// stored descriptor (handed to the constructor), its directory page and
// every item; the destructor releases them and changes nothing stored.
// Thread use: one thread at a time, inside the database's edits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CDatabase;

#pragma pack(push, 4)
// The stored descriptor of one filter manager.
struct FilterMgrStru {
  char16_t name[128];       // at most 127 characters and a terminator
  FileAddress next;         // next descriptor of the database's chain
  int32_t filterSize;       // data bytes of every item
  int32_t dataPage;         // the ID directory page
  FileAddress newestItem;   // head of the item chain, newest first
};
#pragma pack(pop)
static_assert(sizeof(FilterMgrStru) == 280, "FilterMgrStru is stored: 280 bytes");

// The stored head of each item; the data follows it.
struct FilterItemHeader {
  FileAddress older;
  int32_t id;
  int32_t hash;
  int32_t refCount;
};
static_assert(sizeof(FilterItemHeader) == 20, "FilterItemHeader is stored: 20 bytes");

inline constexpr int kFilterIdEntries = 339;
inline constexpr int kFilterIdSlots = 509;
inline constexpr int kFilterMaxIds = kFilterIdEntries * kFilterIdSlots;
inline constexpr int kFilterBuckets = 11111;
// Item sizes beyond this are refused, so a damaged size cannot ask for huge items.
inline constexpr int kFilterMaxSize = 1 << 24;

class VORN_API CFilterManager {
 public:
  // A new stored descriptor with its directory page; a null address when
  // the name is null, the size is outside 0..kFilterMaxSize or the file refuses.
  static FileAddress NewFilterManager(CBlock* block, const WChar* name, int filterSize);
  // Deletes the directory page and frees the descriptor (items are not walked).
  static void FreeFilterManager(CBlock* block, const FileAddress& address);

  // stru is the block's mapping of the descriptor at address; the manager
  // takes over that mapping. Rebuilds the item list from the stored chain.
  CFilterManager(CBlock* block, const FileAddress& address, FilterMgrStru* stru,
                 CDatabase* database);
  ~CFilterManager();
  CFilterManager(const CFilterManager&) = delete;
  CFilterManager& operator=(const CFilterManager&) = delete;

  // Adds count references to data (FilterSize bytes); a new item when no
  // equal data is held. The ID, or -1 when every ID is in use.
  int Add(const void* data, int count, bool record);
  // Makes again an item known to be absent, under that ID with that count;
  // an ID in use is left as it is.
  void Add(const void* data, int id, int count, bool record);
  void AddRefCount(int id, int count, bool record);
  // Takes count references away; the item and its ID go at 0.
  void Delete(int id, int count, bool record);
  // Drops every item and ID; name and size stay.
  void Clear(bool record);
  int Find(const void* data) const;
  // The item's data while it exists; null for an unused ID.
  const char* GetData(int id) const;
  // The item's reference count; 0 for an unused ID.
  int RefCount(int id) const;

  const WChar* Name() const { return stru_->name; }
  int FilterSize() const { return stru_->filterSize; }
  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }
  FilterMgrStru* Stru() const { return stru_; }
  const FileAddress& Address() const { return address_; }
  CDatabase* Database() const { return database_; }
  int ItemCount() const { return itemCount_; }
  // Marks the descriptor written.
  void SetStruChanged();
  // False when the directory page could not be read or the size is damaged.
  bool IsValid() const { return directory_ != nullptr; }

  static int32_t CalcHash(const void* data, int size);

 private:
  struct Node {
    FileAddress at;
    char* item = nullptr;
    Node* newer = nullptr;
    Node* older = nullptr;
    Node* bucketNext = nullptr;
    FilterItemHeader* Header() const { return reinterpret_cast<FilterItemHeader*>(item); }
    char* Data() const { return item + sizeof(FilterItemHeader); }
  };

  void LoadItems();
  Node* FindNode(const void* data, int32_t hash) const;
  Node* NodeOfId(int id) const;
  // A new mapped item with its node linked as the newest; null on failure.
  Node* MakeItem(const void* data, int32_t hash, int id, int count);
  void UnlinkNode(Node* node);
  void FreeNode(Node* node);
  FileAddress SlotAddress(int id) const;
  int GenID(const FileAddress& item);
  bool GenID(int id, const FileAddress& item);
  void DeleteID(int id);
  int NewIdPage(int entry);
  void PushOpen(int entry);
  void RemoveOpen(int entry);
  bool OnOpenList(int entry) const;
  void DirectoryChanged();
  // Where a command recording the change would be made; the filter
  // commands are not built yet, so nothing is recorded.
  void RecordCommand(bool record, bool isDelete, int id, int count, const char* data) const;

  CBlock* block_;
  FileAddress address_;
  FilterMgrStru* stru_;
  char* directory_ = nullptr;
  CDatabase* database_;
  int32_t index_ = -1;
  Node* newest_ = nullptr;
  int itemCount_ = 0;
  std::vector<Node*> buckets_;
};

}  // namespace qor
