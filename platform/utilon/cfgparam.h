// Numbered configuration items.
//
// CCfgParamManager holds the process-wide items that the library reads; all
// are 0 (and the text of item 9 empty) until a host or a test sets them.
// CLocalCfgParamManager is a separate set of the same items that a database
// object keeps for its host; the library never reads it.
//
// Thread use: numbers are read and set atomically from any thread. The text
// of CFG_WRITETHROUGH_DBNAMES is guarded by a lock; GetCfgText returns a copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

enum EnCfgItemID : int {
  CFG_CHECK_STREAM_FIELDS = 0,       // check stream fields after open, undo, redo and close
  CFG_PRECHECK_SCRIPT_TEXT = 1,      // validate script texts before they are stored
  CFG_FOREIGN_KEY_CHECK_LEVEL = 2,   // default foreign-key check level of a new database object
  CFG_RESERVED_3 = 3,                // not used by the library
  CFG_DEBUG_BREAK = 4,               // break into the debugger after logged errors; bit 2: not after temporary-file errors
  CFG_CHECK_VARLEN_PAGES = 5,        // validate stored pages of variable-length cells
  CFG_BEFORE_FILE_READ = 6,          // read before the library's own file reads; no effect
  CFG_RECORD_MAP_STATISTICS = 7,     // per-table record-map statistics (databases without record cache)
  CFG_REPORT_DERIVED_VIEW_ARG = 8,   // report a derived view passed in place of its declared parameter
  CFG_WRITETHROUGH_DBNAMES = 9,      // '&'-separated names of databases opened write-through (text)
  CFG_CHECK_REFCOUNT_BEFORE_DEL = 10,// check reference counts before cached pages are deleted
  CFG_CMDLOG_COMPRESS_LEVEL = 11,    // command-log compression level 0..3
  CFG_CHECK_ON_ADD_RECORD = 12,      // foreign-key and unique checks on AddRecord when 1
  CFG_STRICT_TABLE_ID = 13,          // strict table-ID checks when 1
};

inline constexpr int kCfgItemCount = 14;
inline constexpr size_t kCfgTextLimit = 32767;

// One set of items. Items outside 0..13 read as 0 and cannot be set.
class CCfgParamSet {
 public:
  CCfgParamSet() = default;
  // Copies take the items as they are at the moment of the copy.
  CCfgParamSet(const CCfgParamSet& other);
  CCfgParamSet& operator=(const CCfgParamSet& other);

  // The number of an item. For CFG_WRITETHROUGH_DBNAMES: the address of the
  // stored NUL-terminated UTF-16 text, 0 when it is empty; the address stays
  // valid until the text is set again.
  // Inline: the field reads ask for an item once per cell read.
  uint64_t GetCfgValue(int item) const {
    if (item < 0 || item >= kCfgItemCount) return 0;
    if (item == CFG_WRITETHROUGH_DBNAMES) return TextAddress();
    return values_[static_cast<size_t>(item)].load();
  }
  // false for an item outside 0..13. For CFG_WRITETHROUGH_DBNAMES the value
  // is the address of a NUL-terminated UTF-16 text (0 for none), which is
  // copied (at most kCfgTextLimit units).
  bool SetCfgValue(int item, uint64_t value);

  // Text items (only CFG_WRITETHROUGH_DBNAMES): the text, empty for others.
  std::u16string GetCfgText(int item) const;
  bool SetCfgText(int item, std::u16string_view text);

  // All items back to 0 and the text empty.
  void Reset();

 private:
  uint64_t TextAddress() const;

  std::array<std::atomic<uint64_t>, kCfgItemCount> values_{};
  mutable std::mutex textMutex_;
  std::u16string writeThroughNames_;
};

// The process-wide items.
class CCfgParamManager {
 public:
  static CCfgParamSet* GetInstance();
  static uint64_t GetCfgValue(int item) { return GetInstance()->GetCfgValue(item); }
  static bool SetCfgValue(int item, uint64_t value) { return GetInstance()->SetCfgValue(item, value); }
  static std::u16string GetCfgText(int item) { return GetInstance()->GetCfgText(item); }
  static bool SetCfgText(int item, std::u16string_view text) {
    return GetInstance()->SetCfgText(item, text);
  }
};

// A database object's own copy of the items, for its host.
class CLocalCfgParamManager : public CCfgParamSet {};

// Sets a process-wide item for one scope and restores the old value (tests).
class CScopedCfgValue {
 public:
  CScopedCfgValue(int item, uint64_t value)
      : item_(item), old_(CCfgParamManager::GetCfgValue(item)) {
    CCfgParamManager::SetCfgValue(item, value);
  }
  ~CScopedCfgValue() { CCfgParamManager::SetCfgValue(item_, old_); }
  CScopedCfgValue(const CScopedCfgValue&) = delete;
  CScopedCfgValue& operator=(const CScopedCfgValue&) = delete;
 private:
  int item_;
  uint64_t old_;
};
