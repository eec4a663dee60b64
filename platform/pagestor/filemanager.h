// Paged file manager: a database file of 4096-byte pages addressed by logical
// page number, with a protection file that makes every outermost atom reach
// the file whole or not at all (a redo journal), and a page cache that a main
// and a temporary file may share.
//
// Thread use: one thread opens, closes and changes a file. Page reads
// (GetCache/ReleaseCache) may come from several threads at once: hits share
// one reader-writer lock and releases take none, so readers of cached pages
// do not wait on each other; misses take the cache manager's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/vornexport.h"

// Page size of every paged file.
inline constexpr int PAGESTOR_PAGE_SIZE = 4096;
// Number of segment-table pages of a file.
inline constexpr int DEF_SEGTABLE_NUM = 256;
// Entries of one segment-table page and slots of one segment page.
inline constexpr int PAGESTOR_SEGTABLE_ENTRIES = 340;
inline constexpr int PAGESTOR_SEG_SLOTS = 1020;
// Logical pages addressed by one segment-table page.
inline constexpr int PAGESTOR_PAGES_PER_SEGTABLE = PAGESTOR_SEGTABLE_ENTRIES * PAGESTOR_SEG_SLOTS;

// The database GUID as NUL-terminated 8-bit text, stored with the file pair.
struct FileGuid {
  char text[64];
};
static_assert(sizeof(FileGuid) == 64, "FileGuid is stored: 64 bytes");

// Bytes 16..35 of the file header.
struct FileTitle {
  int32_t FileCount;          // pages after the header page
  int32_t PageCount;          // pages in use, physical 0..PageCount-1
  int32_t SegCount;           // segment pages, physical 256..255+SegCount
  int32_t StartSegTablePage;  // segment-table pages in use
  int32_t FirstSegTablePage;  // first segment-table page with a segment that has free slots, -1 none
};
static_assert(sizeof(FileTitle) == 20, "FileTitle is stored: 20 bytes");

// How a file is opened.
enum EnFileMode {
  FILEMODE_NORMAL = 0,    // read-write; read-only when the file cannot be written
  FILEMODE_READONLY = 1,  // never writes either file
};

// When committed changes become durable.
enum FlushControlStatus {
  FLUSHCONTROL_ATOM = 0,   // at every outermost EndAtom (default)
  FLUSHCONTROL_FLUSH = 1,  // only at Flush/Close: a crash returns to the last Flush
};

// Error codes written by New, Open, Upgrade and the match checks (GetLastError).
enum PagestorError {
  PAGESTOR_OK = 0,
  PAGESTOR_ERR_NOFILE = -101,      // the database file does not exist
  PAGESTOR_ERR_OPEN = -102,        // a file could not be opened or created
  PAGESTOR_ERR_IO = -103,          // a read, write or sync failed
  PAGESTOR_ERR_HEADER = -104,      // the header page is damaged or of another format
  PAGESTOR_ERR_SIZE = -105,        // the file is shorter than its header says
  PAGESTOR_ERR_SEGTABLE = -106,    // segment tables or segment pages are damaged
  PAGESTOR_ERR_PROTECTION = -107,  // the protection file does not belong to the file
  PAGESTOR_ERR_JOURNAL = -108,     // the protection file's journal is damaged
  PAGESTOR_ERR_GUID = -109,        // the file's GUID differs from the one given
  PAGESTOR_ERR_TIME = -110,        // the temporary file's time stamp differs
  PAGESTOR_ERR_STATE = -111,       // call not allowed in this state
  PAGESTOR_ERR_FULL = -112,        // no more logical pages
  PAGESTOR_ERR_DISKFULL = -113,    // a write found no space left on the disk
};

class CCacheManager;
class CMemoryCache;
class CCacheObserver;

// A cached page as GetCacheToReady hands it out; data is the 4096-byte image.
struct CPageCache {
  char* data = nullptr;
  int page = -1;        // logical page
  int usedCount = 0;    // holders of the page
  bool changed = false; // written since the last commit
};

// Shared page cache: frames of pages of every file manager attached to it.
// Pages that nobody holds are evicted when the cache is over its capacity.
class VORN_API CCacheManager {
 public:
  explicit CCacheManager(int cachePages = 65536);
  ~CCacheManager();
  CCacheManager(const CCacheManager&) = delete;
  CCacheManager& operator=(const CCacheManager&) = delete;

  int GetCapacity() const;
  void SetCapacity(int pages);
  // Pages held in memory for all files.
  int GetCachedPageCount() const;
  // Drops every page that nobody holds and that needs no writing.
  void ClearFreeMemory();

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

class VORN_API CFileManager {
 public:
  // cachePages: capacity of a cache of its own; journalLimit: protection-file
  // bytes after which committed pages are copied into the file (at least
  // 64 KB); memoryLimitKB: budget of the memory caches (see memorycache.h);
  // memoryBlocks: percent of that budget kept when they are trimmed.
  CFileManager(int cachePages, int journalLimit, int memoryLimitKB, int memoryBlocks);
  // Journal limit for a database: commits cost one sync each and the images
  // are copied into the file about every 64 MiB, which keeps the journal's
  // in-memory index near 16,000 pages (about 1 MiB) and a replay short.
  static constexpr int kDefaultJournalLimit = 64 << 20;
  // Over a cache shared with other files; the cache outlives this object.
  explicit CFileManager(CCacheManager* sharedCache);
  virtual ~CFileManager();
  CFileManager(const CFileManager&) = delete;
  CFileManager& operator=(const CFileManager&) = delete;

  // Creates the file pair (replacing existing files) with `pages` pages
  // (256 when fewer) and the GUID and time stamp given. No page is in use.
  bool New(const char16_t* path, const char16_t* protectionPath, int pages = 256,
           const FileGuid* guid = nullptr, uint32_t time = 0);
  // Opens a file pair, first bringing the file to its last committed state
  // from the protection file. Without a protection path the file is opened
  // unprotected. guid: when regenerateGuid and it holds text, the file takes
  // that GUID; otherwise it receives the file's GUID. time: when not 0 and
  // the file is writable, stored as the file's time stamp. hasTempFile and
  // openFlag are accepted for callers and not used.
  bool Open(const char16_t* path, const char16_t* protectionPath, bool hasTempFile = false,
            FileGuid* guid = nullptr, uint32_t time = 0, EnFileMode mode = FILEMODE_NORMAL,
            bool openFlag = false, bool regenerateGuid = false);
  // Opens a file read-only for inspection (checker, repairer), without its
  // protection file: header, segment tables and segment pages as the file
  // holds them, even when Open would refuse them, bounded only so far that
  // every read stays inside the file and inside each page. Nothing is
  // written to the file. False for a file that is missing, shorter than its
  // header page or of another kind.
  bool OpenInspect(const char16_t* path);
  // Brings a file pair of an older format to the current one. The current
  // format needs nothing; a missing or foreign file fails with a code.
  static bool Upgrade(const char16_t* path, const char16_t* protectionPath, const FileGuid* guid,
                      bool hasTempFile, int* errorCode);
  // Whether the protection file belongs to the file (a missing protection
  // file belongs unless the file was left incomplete).
  static bool IsMatch1(const char16_t* path, const char16_t* protectionPath, int* errorCode);
  // Whether the temporary file belongs to the database file (GUID and time stamp).
  static bool IsMatch2(const char16_t* path, const char16_t* tempPath, int* errorCode);
  // Seconds-based time stamp for New, Open and WriteTime.
  static uint32_t GetTime();

  // Commits what changed outside atoms, copies the committed state into the
  // file and closes. An atom still open is dropped, not committed. Pages
  // still held by callers are dropped. False when something could not be
  // written: what was not committed before is then lost.
  bool Close();
  // Closes the files without writing anything; uncommitted changes are lost,
  // committed ones stay in the protection file for the next open.
  void CloseFileHandle();
  // Makes every committed change durable and copies it into the file. Inside
  // an atom only what was committed before it is written.
  bool Flush();
  // Stores a new time stamp in the file (written through at once outside atoms).
  bool WriteTime(uint32_t time);
  uint32_t GetFileTime() const;

  bool IsOpen() const;
  bool isReadOnly() const;
  // False when the file was found left incomplete without a journal to repair it.
  bool isDataComplete() const;
  // No atom is open, nothing failed, and no change of a failed commit waits.
  bool IsTransactionComplete() const;
  const std::u16string& GetPath() const;
  const std::u16string& GetProtectionPath() const;
  int GetPageCount() const;  // PageCount: physical pages in use
  CCacheManager* GetCacheManager() const;
  int GetLastError() const;
  const FileGuid& GetGuid() const;

  // Atoms nest; when the outermost ends, its changes are committed together.
  // BeginAtom answers false while the manager refuses (IsFailed).
  //
  // The outermost EndAtom answers true once the commit record is synced:
  // the atom is durable, even when the checkpoint that may follow fails
  // (the manager then refuses). It answers false, with GetLastError
  // PAGESTOR_ERR_IO or PAGESTOR_ERR_DISKFULL, when the commit could not be
  // written: nothing of the atom is durable, its changes stay in memory as
  // uncommitted changes and go out with the next commit that succeeds, and
  // the manager stays usable. A nested EndAtom only counts.
  bool BeginAtom();
  bool EndAtom();
  int GetAtomDepth() const;
  // The manager refuses every further atom, page and commit after a fault it
  // cannot roll back in memory (a failed checkpoint, a failed page read
  // inside an atom) until it is closed; reopening gives exactly the atoms
  // whose EndAtom answered true.
  bool IsFailed() const;
  // Puts the manager into that refusing state: for an owner whose memory went
  // ahead of the file in a way it cannot take back.
  void Refuse();

  // A fresh logical page, zeroed but for its title; -1 on failure.
  int NewPage();
  bool DeletePage(int page);
  // Physical page of a logical page, -1 when not in use.
  int GetPageAddr(int page) const;
  // Pages held in memory by this file's cache manager.
  int GetTotalExternalPage() const;

  void SetWriteThrough(bool on);  // before New/Open: every write reaches the disk
  void SetJournalLimit(int bytes);  // at least 64 KB, as in the constructor
  void SetFlushControlStatus(FlushControlStatus status);
  FlushControlStatus GetFlushControlStatus() const;
  void SetCheckAtomCountWhenFlush(bool on);  // Flush refuses inside an atom
  void SetCheckRefCountBeforeDel(bool on);   // DeletePage refuses a held page
  void ClearFreeMemory();
  // Off by default; on: a page in use that cannot be read makes GetCache
  // throw the narrow text "pagestor: page cannot be read".
  void InnerSetThrowException(bool on);

  // 4096-byte image of a logical page, held until released; nullptr when the
  // page is not in use or cannot be read. The mode is accepted and not used.
  char* GetCache(int page, int mode = 1);
  void ReleaseCache(int page, int mode = 1, bool flag = false);
  void ReleaseChangedCache(int page, int mode = 1, bool flag = false);
  // Marks a page written; its image is committed with the current atom.
  void SetCacheChanged(int page);
  // Like GetCache; the record's data is the image. Release with ReleasePage
  // (or ReleaseCache). A hit takes one shared lock and no file-manager lock.
  CPageCache* GetCacheToReady(int page, int mode = 1);
  // Gives back a page held through GetCacheToReady without looking it up
  // again and without a lock; changed: it was written (that takes the lock).
  // cold: the caller is done with it for now (a search passing through a
  // leaf), so an unchanged page goes before everything released normally.
  void ReleasePage(CPageCache* held, bool changed, bool cold = false);
  // SetCacheChanged for a page held through GetCacheToReady, without
  // looking it up; a page whose change is listed already takes no lock.
  void SetPageChanged(CPageCache* held);

  // Raw write into the file's header page (repair of header fields), through
  // to the disk; the header in memory follows.
  bool WriteFileData(int64_t offset, const void* data, int size);
  int64_t RealFileSize() const;

  // Layout as the open file holds it (checker, logger).
  FileTitle GetFileTitle() const;
  int GetSegTableCount() const;  // int32 at header byte 40
  bool GetDBCompleteFlag() const;
  // Image of segment-table page t (0..255), nullptr when not open.
  const char* GetSegTablePage(int t) const;
  // Image of a segment page by physical page (256..255+SegCount), else nullptr.
  const char* GetSegPage(int physicalPage) const;
  // Holders of the cached page at a physical page (0 when not cached).
  int GetPageUsedCount(int physicalPage) const;

  // Memory caches (see memorycache.h).
  bool GetMemory(CMemoryCache* cache, int size, int mode = 1, bool zero = true);
  bool DeleteMemory(CMemoryCache* cache, bool notify = true, bool force = true);
  bool RegisterMemoryCacheObserver(CMemoryCache* cache, CCacheObserver* observer);
  bool UnregisterMemoryCacheObserver(CMemoryCache* cache, CCacheObserver* observer);
  // Text summary of cached pages and memory caches.
  std::u16string GetMemoryInfo(bool detail) const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};
