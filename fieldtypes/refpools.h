// The database's two pools of shared values: texts and coordinate systems.
// Text and coordinate-system cells (and variant texts) hold an int32 ID; a
// pool keeps each distinct value once, with a count of the cells that hold
// its ID, as one chain of items in the main block in the order the values
// were added, rooted in a slot of the root structure on page 0.
//
// Thread use: every call takes the pool's reader-writer lock (reads shared,
// changes exclusive), so fields of one database may use a pool at once.
// Values are handed out as copies: an entry can go as soon as the lock is
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "field/cellvalues.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "vorn/vornexport.h"

class CBlock;
class CFileManager;
class CFileStream;

namespace qor {

// A text entry: ID, reference count, the item holding the text with its
// terminator, the next entry of the chain ({-1, 0} for the last).
struct RefStringDBObjectStru {
  int32_t id;
  int32_t refCount;
  FileAddress text;
  FileAddress next;
};
static_assert(sizeof(RefStringDBObjectStru) == 24);

// A coordinate-system entry: ID, reference count, origin then the X, Y and Z
// axes, the next entry of the chain.
struct RefCoorDBObjectStru {
  int32_t id;
  int32_t refCount;
  double values[12];
  FileAddress next;
};
static_assert(sizeof(RefCoorDBObjectStru) == 112);
static_assert(offsetof(RefCoorDBObjectStru, next) == 104);

// Sum of (i + 1) * c[i] over the characters, each product a wrapping 32-bit
// signed product, masked to 63 bits.
VORN_API uint64_t RefStringHash(std::u16string_view text);
// The integer part of a * 2^63 * e^-ceil(ln a), a = |origin y + x + z + the
// X and Y axes' components|; 2^63 for 0 and a fixed value when a is not
// finite or the result does not fit (such systems are never shared).
VORN_API uint64_t RefCoordHash(const CCoord3<double>& c);
// What an ID the pool lacks reads as: origin (NaN, 0, 0) and the unit axes.
VORN_API CCoord3<double> DefaultPoolCoord();

// Told each item of a pool as it is saved: address, bytes, kind.
using PoolItemCounter = std::function<void(const FileAddress&, int, int)>;

namespace poolimpl {
struct VORN_API StringTraits;
struct VORN_API CoordTraits;
}  // namespace poolimpl

// The common pool over stored items; Traits gives the value and its item.
template <typename Traits>
class VORN_API CRefDBObjectPool {
 public:
  using Value = typename Traits::Value;

  // root: the slot of the root structure (on the mapped page 0) holding the
  // first item; dbName names the database in error reports.
  CRefDBObjectPool(FileAddress* root, CBlock* block, CFileManager* fileManager, std::u16string dbName);
  ~CRefDBObjectPool();
  CRefDBObjectPool(const CRefDBObjectPool&) = delete;
  CRefDBObjectPool& operator=(const CRefDBObjectPool&) = delete;

  // Reads the stored chain. A chain that leaves the block, loops or holds
  // a damaged item ends there; a repeated ID is reported and skipped. New
  // values then get the largest stored ID + 1.
  void load();

  // The cell's new ID for value (nullopt: no value, -1) given its old ID:
  // an unchanged value keeps oldID; otherwise the new value is shared or
  // added and oldID loses a reference. False when the block refused an
  // item: nothing changed and *id is oldID.
  bool set(int32_t* id, const std::optional<Value>& value, int32_t oldID);
  // Nothing for -1 or an ID the pool lacks; false when the count could not
  // be written back. unRef removes the entry at 0.
  bool addRef(int32_t id);
  bool unRef(int32_t id);

  std::optional<Value> get(int32_t id) const;
  int32_t indexOf(const Value& value) const;
  int32_t refCount(int32_t id) const;  // 0 for an ID the pool lacks
  int32_t lastID() const;
  int size() const;

  // Entries (ID, reference count) as the stored chain links them, walked
  // from the root slot in the file (bounded and loop-checked).
  std::vector<std::pair<int32_t, int32_t>> storedChain() const;

  // Compact stream: int32 count, then per entry int32 ID, int32 count and
  // the value (a text as CFileStream::WriteString writes it, a coordinate
  // system as its 96 bytes). Loading appends each entry with its stored ID
  // and count as a new item and leaves the last ID as it was.
  bool saveToStream(CFileStream& out, const PoolItemCounter& counter) const;
  bool loadFromStream(CFileStream& in);

 private:
  struct Entry;
  Entry* findLocked(const Value& value, uint64_t hash) const;
  Entry* addLocked(const Value& value, int32_t id, int32_t count, bool* stored);
  bool unRefLocked(Entry* entry);
  bool writeBack(Entry* entry);
  void removeLocked(Entry* entry);
  void registerEntry(std::unique_ptr<Entry> entry);
  void modifyRootAddr(const FileAddress& address);
  void report(const char16_t* message) const;

  FileAddress* root_;
  CBlock* block_;
  CFileManager* fm_;
  std::u16string dbName_;
  mutable CReadWriteLocker lock_;
  std::unordered_map<int32_t, std::unique_ptr<Entry>> byID_;
  std::unordered_map<uint64_t, std::vector<Entry*>> byHash_;
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
  int32_t lastID_ = -1;
};

namespace poolimpl {
struct VORN_API StringTraits {
  using Value = std::u16string;
};
struct VORN_API CoordTraits {
  using Value = CCoord3<double>;
};
}  // namespace poolimpl

extern template class CRefDBObjectPool<poolimpl::StringTraits>;
extern template class CRefDBObjectPool<poolimpl::CoordTraits>;

class VORN_API CRefStringDBObjectPool : public CRefDBObjectPool<poolimpl::StringTraits> {
 public:
  using CRefDBObjectPool::CRefDBObjectPool;

  std::optional<std::u16string> getString(int32_t id) const { return get(id); }
  int32_t length(int32_t id) const;
  // No text (null) makes the result -1; an empty text is a value.
  bool setString(int32_t* id, const char16_t* text, int32_t oldID);
};

class VORN_API CRefCoorDBObjectPool : public CRefDBObjectPool<poolimpl::CoordTraits> {
 public:
  using CRefDBObjectPool::CRefDBObjectPool;

  CCoord3<double> getCoor(int32_t id) const;
  bool setCoor(int32_t* id, const CCoord3<double>& value, int32_t oldID) { return set(id, value, oldID); }
};

}  // namespace qor
