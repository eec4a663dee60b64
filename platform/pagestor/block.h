// A block: variable-size items in the pages of a paged file, addressed by
// FileAddress. Items of up to 4068 bytes share slot pages of equal slots
// (address {page, 28 + i * slot size}); longer items are large blocks, a chain
// of whole pages with 4080 payload bytes each (address {first page, 16}).
// The block's root page records, per slot size, the slot pages with free slots.
//
// Thread use: changes come from one thread; GetData/ReleaseData and the
// cache-object calls may come from several threads (the block locks).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pagestor/cacheobject.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

inline constexpr int PAGESTOR_SLOT_HEADER = 28;
inline constexpr int PAGESTOR_MAX_SLOT_ITEM = PAGESTOR_PAGE_SIZE - PAGESTOR_SLOT_HEADER;  // 4068
inline constexpr int PAGESTOR_LARGE_HEADER = 16;
inline constexpr int PAGESTOR_LARGE_PAYLOAD = PAGESTOR_PAGE_SIZE - PAGESTOR_LARGE_HEADER;  // 4080

class VORN_API CBlock {
 public:
  // Over an existing root page (from NewBlockRootPage). The file manager
  // outlives the block. A root page that does not hold a block root makes
  // every operation fail.
  CBlock(CFileManager* fm, int rootPage);
  virtual ~CBlock();
  CBlock(const CBlock&) = delete;
  CBlock& operator=(const CBlock&) = delete;

  // Makes a new root page; -1 on failure.
  static int NewBlockRootPage(CFileManager* fm);

  bool IsValid() const;
  int GetRootPage() const { return rootPage_; }
  CFileManager* GetFileManager() { return fm_; }

  // A new item of NormalSize(size) bytes (contents zero); {-1, 0} on failure.
  FileAddress Alloc(int size);
  // An item of the new size holding the old bytes that fit; the old address
  // when it can stay, else a new one (the old item is freed). A null address
  // allocates. {-1, 0} on failure, the old item kept.
  FileAddress Realloc(FileAddress addr, int size);
  void Free(FileAddress addr);
  // Allocated bytes of an item; 0 for an invalid address.
  int Size(FileAddress addr);
  // Bytes an item of `size` takes; equal to Size of such an item.
  static int NormalSize(int size);
  // Whether an address points at an item of this block's kind of page.
  bool IsValidAddress(FileAddress addr);

  // The item's bytes, valid until the matching ReleaseData; calls nest.
  // nullptr for an invalid address or an unreadable page.
  char* GetData(FileAddress addr);
  // The same, and *size the item's byte count (as Size gives it).
  char* GetData(FileAddress addr, int* size);
  // changed: the bytes were written. flag: accepted, not used.
  void ReleaseData(FileAddress addr, bool changed, bool flag = false);
  // A slot item (up to 4068 bytes) held through its page: no block lock and
  // no second page lookup at release. Null for large items and bad
  // addresses; *size (when given) the item's byte count. Give it back with
  // ReleaseSlotData; SetSlotDataChanged marks it written while held.
  char* GetSlotData(FileAddress addr, CPageCache** held, int* size = nullptr);
  // cold: as CFileManager::ReleasePage.
  void ReleaseSlotData(CPageCache* held, bool changed, bool cold = false);
  void SetSlotDataChanged(CPageCache* held);
  // Written bytes of a held item reach the file with the current atom.
  void SetDataChanged(FileAddress addr);

  // The one object cached for an item; made with create and loaded through
  // Read when there is none (nullptr when create gives none). Users are
  // counted through the object's owner (CCacheObjectOwner::IncUsedCount);
  // an object nobody uses may be handed to free(object, true) later.
  CBlockCacheObject* GetCacheObject(FileAddress addr, CreateCacheObjectFunc create,
                                    FreeCacheObjectFunc free);
  // The last user of an object let go; the block keeps it for later readers
  // and may drop it. A detached object (no owner) is left alone.
  void ReleaseCacheObject(CBlockCacheObject* object);
  // Drops the item's object: deleted when unused, else detached from the block.
  void FreeCacheObject(FileAddress addr);
  // Drops every unused cached object.
  void ClearCacheObjects();
  int GetCacheObjectCount() const;

  // Stores a cached object into its item; see CBlockCacheObject::SetChanged.
  FileAddress StoreCacheObject(CBlockCacheObject* object);

  struct ObjectEntry;
  struct LargeBuffer;

 private:
  struct SlotInfo;
  bool ReadRoot();
  int ClassOf(int size) const;
  FileAddress AllocSlot(int cls);
  FileAddress AllocLarge(int size);
  void FreeSlot(FileAddress addr);
  void FreeLarge(FileAddress addr);
  int LargeLength(int page);
  bool ReadLargeChain(int page, std::vector<int>* pages, int* length);
  bool WriteBackLarge(FileAddress addr, LargeBuffer* buf);
  bool ResizeLargeInPlace(FileAddress addr, int size);
  bool CheckSlotAddress(FileAddress addr, const char* image, int* slotSize);
  bool SlotPageSound(int page, const char* image, int slotSize);
  void UnlinkSlotPage(int cls, int page, char* image);
  void LinkSlotPage(int cls, int page, char* image);
  void DropObject(ObjectEntry* entry);

  CFileManager* fm_;
  int rootPage_;
  bool valid_ = false;
  mutable std::recursive_mutex mutex_;
  std::map<FileAddress, std::unique_ptr<LargeBuffer>> large_;
  std::map<FileAddress, std::unique_ptr<ObjectEntry>> objects_;
};
