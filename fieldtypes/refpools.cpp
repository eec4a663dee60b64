/*
 * Keeps each distinct text or coordinate system once in the main block, with a reference count,
 * and mirrors the stored chain in memory. load() walks the chain from the root slot and builds an
 * ID map that owns the entries, a hash index, and a linked list in chain order. set() takes a
 * reference on the new value before it drops the old one, and changes go to the stored items as
 * they are made. Public calls take lock_ themselves, while the *Locked helpers expect the caller
 * to hold it. Kind supplies what differs between the two value types.
 */
#include "fieldtypes/refpools.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <set>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/filestream.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"

namespace qor {

// The position factor makes order count: "ab" gives 1*97 + 2*98 = 293 and "ba" gives 292.
// Different texts can still collide, as "ca" also gives 99 + 2*97 = 293, so findLocked compares
// the values too.
uint64_t RefStringHash(std::u16string_view text) {
  int64_t sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The product wraps as a 32-bit signed product would, without the
    // undefined overflow.
    const uint32_t product = static_cast<uint32_t>(i + 1) * static_cast<uint32_t>(text[i]);
    // The product is sign-extended before it is added, so a large one lowers the sum: 0xFFFF as
    // the 40000th character gives 2621400000, which wraps to -1673567296.
    sum = static_cast<int64_t>(static_cast<uint64_t>(sum) +
                               static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product))));
  }
  // Clearing the top bit turns a negative sum into a large positive one; -1 becomes
  // 0x7FFFFFFFFFFFFFFF.
  return static_cast<uint64_t>(sum) & 0x7FFFFFFFFFFFFFFFULL;
}

// The Z axis is left out of the sum, so systems that differ only there share a bucket and are told
// apart by Same.
uint64_t RefCoordHash(const CCoord3<double>& c) {
  const double s = c.origin.y + c.origin.x + c.origin.z + c.xAxis.x + c.xAxis.y + c.xAxis.z + c.yAxis.x +
                   c.yAxis.y + c.yAxis.z;
  const double a = std::fabs(s);
  constexpr double kTwo63 = 9223372036854775808.0;
  // Zero needs its own result because its logarithm is minus infinity. Components that cancel out
  // land here too, not only an all-zero system.
  if (a == 0.0) return 1ULL << 63;
  // Such systems are never shared (a NaN compares unequal), so one bucket
  // serves them all.
  constexpr uint64_t kNotFinite = 0;
  if (!std::isfinite(a)) return kNotFinite;
  // The exponential brings a into the range above 1/e up to 1, so h lies between about 0.37 * 2^63
  // and 2^63. For a system at the origin with unit axes a is 2, ceil(ln 2) is 1, and h is 2/e,
  // about 0.736, times 2^63.
  const double h = a * kTwo63 * std::exp(-std::ceil(std::log(a)));
  // A very large or very small finite sum can overflow to infinity in the scaling. The test must
  // come before the cast, because converting a double that does not fit the integer type is
  // undefined.
  if (!(h >= 0.0) || !(h < 18446744073709551616.0)) return kNotFinite;
  return static_cast<uint64_t>(h);
}

CCoord3<double> DefaultPoolCoord() {
  CCoord3<double> c;
  // NaN compares unequal even to itself, so a caller has to recognise this result with a NaN test,
  // not with ==.
  c.origin = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
  c.xAxis = {1.0, 0.0, 0.0};
  c.yAxis = {0.0, 1.0, 0.0};
  c.zAxis = {0.0, 0.0, 1.0};
  return c;
}

namespace {

// Page -1 means "no item": it ends a chain, marks an empty root slot, and stands for the absent
// text item of a coordinate entry. The tests here look at the page alone.
constexpr FileAddress kEnd{-1, 0};

// What differs between the two pools: the value's hash and equality, and
// the layout of its stored item.
template <typename Value>
struct Kind;

// The item is 24 bytes: ID at 0, count at 4, text address at 8, next at 16. The text itself sits
// in a separate item.
template <>
struct Kind<std::u16string> {
  static constexpr int kItemSize = sizeof(RefStringDBObjectStru);
  static constexpr int kNextOffset = offsetof(RefStringDBObjectStru, next);
  static constexpr int kCounterKind = 8;
  static constexpr const char16_t* kName = u"字符串池";
  static uint64_t Hash(const std::u16string& v) { return RefStringHash(v); }
  // Values that the pool's order holds equivalent, and among them the equal ones.
  static bool Equivalent(const std::u16string& a, const std::u16string& b) { return a == b; }
  static bool Same(const std::u16string& a, const std::u16string& b) { return a == b; }
};

// The value is stored inline: ID at 0, count at 4, twelve doubles at 8, next at 104, 112 bytes in
// all.
template <>
struct Kind<CCoord3<double>> {
  static constexpr int kItemSize = sizeof(RefCoorDBObjectStru);
  static constexpr int kNextOffset = offsetof(RefCoorDBObjectStru, next);
  static constexpr int kCounterKind = 7;
  static constexpr const char16_t* kName = u"坐标系池";
  static uint64_t Hash(const CCoord3<double>& v) { return RefCoordHash(v); }
  // The origins' bytes order the entries: +0.0 and -0.0 are two origins.
  static bool Equivalent(const CCoord3<double>& a, const CCoord3<double>& b) {
    return std::memcmp(&a.origin, &b.origin, sizeof a.origin) == 0;
  }
  // Reads the system as twelve consecutive doubles from origin.x on, so the layout of CCoord3 must
  // stay packed in that order. A NaN in any of them makes the result false, even for a system
  // compared with itself.
  static bool Same(const CCoord3<double>& a, const CCoord3<double>& b) {
    const double* x = &a.origin.x;
    const double* y = &b.origin.x;
    for (int i = 0; i < 12; ++i) {
      if (!(x[i] == y[i])) return false;
    }
    return true;
  }
};

// Copies the item out and cuts it at the first terminator, so an item larger than its text is
// fine. *ok is false for an invalid address, an item that cannot be fetched, or one without a
// terminator.
std::u16string ReadText(CBlock* block, const FileAddress& at, bool* ok) {
  int size = 0;
  const char* bytes = block->IsValidAddress(at) ? block->GetData(at, &size) : nullptr;
  if (bytes == nullptr) {
    *ok = false;
    return {};
  }
  std::u16string text(static_cast<size_t>(size / 2), u'\0');
  std::memcpy(text.data(), bytes, text.size() * sizeof(char16_t));
  block->ReleaseData(at, false, false);
  const size_t end = text.find(u'\0');
  *ok = end != std::u16string::npos;
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

}  // namespace

// The in-memory side of one stored item. next repeats the file's link and may lead to an item that
// load() skipped, while nextEntry leads to the next registered entry.
template <typename Traits>
struct CRefDBObjectPool<Traits>::Entry {
  int32_t id = -1;
  int32_t count = 0;
  FileAddress addr = kEnd;
  FileAddress next = kEnd;  // as stored
  FileAddress text = kEnd;  // text pools: the item of the text
  Entry* prev = nullptr;
  Entry* nextEntry = nullptr;
  Value value{};
  uint64_t hash = 0;
};

// Reads nothing from the block; the pool stays empty until load() or an add.
template <typename Traits>
CRefDBObjectPool<Traits>::CRefDBObjectPool(FileAddress* root, CBlock* block, CFileManager* fileManager,
                                           std::u16string dbName)
    : root_(root), block_(block), fm_(fileManager), dbName_(std::move(dbName)) {}

// Defined here because destroying the unique_ptr map needs the complete Entry type.
template <typename Traits>
CRefDBObjectPool<Traits>::~CRefDBObjectPool() = default;

template <typename Traits>
void CRefDBObjectPool<Traits>::report(const char16_t* message) const {
  std::u16string text = Kind<Value>::kName;
  text += message;
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_.c_str(), text.c_str(), 0);
}

// byID_ takes ownership; byHash_ and the list hold plain pointers. The hash must already be set
// and the ID must not be in byID_, or the new entry would be destroyed while those pointers still
// refer to it.
template <typename Traits>
void CRefDBObjectPool<Traits>::registerEntry(std::unique_ptr<Entry> entry) {
  Entry* e = entry.get();
  byHash_[e->hash].push_back(e);
  byID_.emplace(e->id, std::move(entry));
  e->prev = last_;
  e->nextEntry = nullptr;
  if (last_ != nullptr) last_->nextEntry = e;
  else first_ = e;
  last_ = e;
}

// May be called again, since it drops the old state first. A loop or a bad item address ends the
// walk, while a bad text item or ID skips just that entry and the walk goes on along its next
// link.
template <typename Traits>
void CRefDBObjectPool<Traits>::load() {
  CWriteLockGuard guard(lock_);
  byID_.clear();
  byHash_.clear();
  first_ = last_ = nullptr;
  lastID_ = -1;
  if (root_ == nullptr || block_ == nullptr) return;
  std::set<FileAddress> seen;
  FileAddress at = *root_;
  while (at.page != -1) {
    if (!seen.insert(at).second) {
      report(u"的链出现循环！\n");
      break;
    }
    if (!block_->IsValidAddress(at) || block_->Size(at) < Kind<Value>::kItemSize) {
      report(u"的链地址错误！\n");
      break;
    }
    const char* bytes = block_->GetData(at);
    if (bytes == nullptr) {
      report(u"的链地址错误！\n");
      break;
    }
    auto entry = std::make_unique<Entry>();
    entry->addr = at;
    entry->id = utilon::Load<int32_t>(bytes);
    entry->count = utilon::Load<int32_t>(bytes + 4);
    entry->next = utilon::Load<FileAddress>(bytes + Kind<Value>::kNextOffset);
    bool ok = true;
    if constexpr (std::is_same_v<Value, std::u16string>) {
      entry->text = utilon::Load<FileAddress>(bytes + 8);
      // The entry's item is released before its text item is fetched; the address was already
      // copied out.
      block_->ReleaseData(at, false, false);
      entry->value = ReadText(block_, entry->text, &ok);
    } else {
      entry->value = utilon::Load<CCoord3<double>>(bytes + 8);
      block_->ReleaseData(at, false, false);
    }
    // Copied now because entry may be moved away before the walk steps on.
    const FileAddress next = entry->next;
    if (!ok) {
      report(u"的文本项错误！\n");
    } else if (entry->id < 0 || byID_.count(entry->id) != 0) {
      report(u"的ID重复或无效！\n");
    } else {
      entry->hash = Kind<Value>::Hash(entry->value);
      // Stored IDs need not rise along the chain: 0, 5, 2 leaves lastID_ at 5, and the next new
      // value gets 6.
      if (entry->id > lastID_) lastID_ = entry->id;
      registerEntry(std::move(entry));
    }
    at = next;
  }
}

// The caller holds lock_. Both tests matter for coordinates: origins 0.0 and -0.0 pass Same but
// differ in bytes, so they get separate entries.
template <typename Traits>
typename CRefDBObjectPool<Traits>::Entry* CRefDBObjectPool<Traits>::findLocked(const Value& value,
                                                                                uint64_t hash) const {
  const auto bucket = byHash_.find(hash);
  if (bucket == byHash_.end()) return nullptr;
  for (Entry* e : bucket->second) {
    if (Kind<Value>::Equivalent(e->value, value) && Kind<Value>::Same(e->value, value)) return e;
  }
  return nullptr;
}

// The root slot lies on mapped page 0, so that page is marked changed, and only when the address
// really differs.
template <typename Traits>
void CRefDBObjectPool<Traits>::modifyRootAddr(const FileAddress& address) {
  if (*root_ == address) return;
  *root_ = address;
  fm_->SetCacheChanged(0);
}

// Rewrites the ID, count and next link, leaving the value or text address between them alone.
// False means the item could not be fetched and the file is as before, so callers that adjusted a
// count take it back.
template <typename Traits>
bool CRefDBObjectPool<Traits>::writeBack(Entry* e) {
  char* bytes = block_->GetData(e->addr);
  if (bytes == nullptr) return false;
  utilon::Store<int32_t>(bytes, e->id);
  utilon::Store<int32_t>(bytes + 4, e->count);
  utilon::Store(bytes + Kind<Value>::kNextOffset, e->next);
  block_->ReleaseData(e->addr, true, false);
  block_->SetDataChanged(e->addr);
  return true;
}

// Allocates the text item, then the entry's item, and links it last, so a refusal can free what
// was taken before the chain refers to it. It neither looks for an equal value nor advances
// lastID_; both are up to the caller.
template <typename Traits>
typename CRefDBObjectPool<Traits>::Entry* CRefDBObjectPool<Traits>::addLocked(const Value& value, int32_t id,
                                                                               int32_t count, bool* stored) {
  *stored = false;
  if (block_ == nullptr || root_ == nullptr) return nullptr;
  std::unique_ptr<Entry> e;
  try {
    e = std::make_unique<Entry>();
    e->value = value;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  e->id = id;
  e->count = count;
  e->hash = Kind<Value>::Hash(value);
  if constexpr (std::is_same_v<Value, std::u16string>) {
    const int bytes = static_cast<int>((value.size() + 1) * sizeof(char16_t));
    // Keeps the byte count within int: the longest accepted text, 1073741822 characters, needs
    // 2147483646 bytes with its terminator.
    if (value.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 2 - 1)) return nullptr;
    e->text = block_->Alloc(bytes);
    char* data = e->text.page != -1 ? block_->GetData(e->text) : nullptr;
    if (data == nullptr) {
      if (e->text.page != -1) block_->Free(e->text);
      return nullptr;
    }
    std::memcpy(data, value.data(), value.size() * sizeof(char16_t));
    utilon::Store<char16_t>(data + value.size() * sizeof(char16_t), u'\0');
    block_->ReleaseData(e->text, true, false);
  }
  e->addr = block_->Alloc(Kind<Value>::kItemSize);
  char* item = e->addr.page != -1 ? block_->GetData(e->addr) : nullptr;
  if (item == nullptr) {
    if (e->addr.page != -1) block_->Free(e->addr);
    if (e->text.page != -1) block_->Free(e->text);
    return nullptr;
  }
  utilon::Store<int32_t>(item, id);
  utilon::Store<int32_t>(item + 4, count);
  if constexpr (std::is_same_v<Value, std::u16string>) {
    utilon::Store(item + 8, e->text);
  } else {
    utilon::Store(item + 8, value);
  }
  // The new item ends the chain before anything links to it, so the chain is terminated once it is
  // reachable.
  utilon::Store(item + Kind<Value>::kNextOffset, kEnd);
  block_->ReleaseData(e->addr, true, false);
  block_->SetDataChanged(e->addr);
  // Linked at the chain's end.
  if (last_ != nullptr) {
    // Kept so that a failed write of the predecessor can restore its link in memory before the new
    // items are freed.
    const FileAddress before = last_->next;
    last_->next = e->addr;
    if (!writeBack(last_)) {
      last_->next = before;
      block_->Free(e->addr);
      if (e->text.page != -1) block_->Free(e->text);
      return nullptr;
    }
  } else {
    modifyRootAddr(e->addr);
  }
  Entry* made = e.get();
  registerEntry(std::move(e));
  *stored = true;
  return made;
}

// Destroys e, so the caller must not touch it afterwards.
template <typename Traits>
void CRefDBObjectPool<Traits>::removeLocked(Entry* e) {
  // Unlinked in the file first, then in memory.
  Entry* prev = e->prev;
  Entry* next = e->nextEntry;
  // Taken from the list, not from e->next, so items that load() skipped after e drop out of the
  // chain with it.
  const FileAddress after = next != nullptr ? next->addr : kEnd;
  if (prev == nullptr) {
    modifyRootAddr(after);
  } else {
    prev->next = after;
    writeBack(prev);
  }
  if (prev != nullptr) prev->nextEntry = next;
  else first_ = next;
  if (next != nullptr) next->prev = prev;
  else last_ = prev;
  if (e->text.page != -1) block_->Free(e->text);
  block_->Free(e->addr);
  bool indexed = false;
  const auto bucket = byHash_.find(e->hash);
  if (bucket != byHash_.end()) {
    auto& list = bucket->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == e) {
        list.erase(it);
        indexed = true;
        break;
      }
    }
    if (list.empty()) byHash_.erase(bucket);
  }
  // Frees the entry, which is why the hash index and the list had to let go of it first.
  byID_.erase(e->id);
  if (!indexed) throw "cant find CRefObject";
}

// A count of 1 removes the entry, and so does a stored count of 0 or less. After true, e may be
// gone.
template <typename Traits>
bool CRefDBObjectPool<Traits>::unRefLocked(Entry* e) {
  if (e->count - 1 <= 0) {
    removeLocked(e);
    return true;
  }
  --e->count;
  if (writeBack(e)) return true;
  ++e->count;
  return false;
}

// For example, a cell holding ID 3 (count 2) gets a new text while lastID_ is 7: the text is added
// as ID 8 with count 1, ID 3 drops to count 1, and *id becomes 8.
template <typename Traits>
bool CRefDBObjectPool<Traits>::set(int32_t* id, const std::optional<Value>& value, int32_t oldID) {
  CWriteLockGuard guard(lock_);
  *id = oldID;
  const auto oldAt = byID_.find(oldID);
  // An old ID the pool lacks is treated like -1: there is no reference to drop.
  Entry* old = oldID != -1 && oldAt != byID_.end() ? oldAt->second.get() : nullptr;
  if (!value.has_value()) {
    if (old != nullptr && !unRefLocked(old)) return false;
    *id = -1;
    return true;
  }
  // Only Same is asked here, so writing -0.0 over an origin of 0.0 keeps the old ID. A system with
  // a NaN never counts as unchanged.
  if (old != nullptr && Kind<Value>::Same(old->value, *value)) return true;
  // The new value is taken before the old one is let go, so a refused item
  // leaves both as they were.
  Entry* found = findLocked(*value, Kind<Value>::Hash(*value));
  if (found != nullptr) {
    ++found->count;
    if (!writeBack(found)) {
      --found->count;
      return false;
    }
  } else {
    // IDs are handed out upwards and not wrapped, so once the largest int32 is used new values are
    // refused, though existing ones can still be shared.
    if (lastID_ == std::numeric_limits<int32_t>::max()) return false;
    bool stored = false;
    found = addLocked(*value, lastID_ + 1, 1, &stored);
    if (!stored) return false;
    // Advanced only after the item is stored, so a refused add uses up no ID.
    ++lastID_;
  }
  const int32_t made = found->id;
  // old and found are different entries here, because Same has already failed for old; dropping
  // old cannot remove the value just taken.
  if (old != nullptr) unRefLocked(old);
  *id = made;
  return true;
}

template <typename Traits>
bool CRefDBObjectPool<Traits>::addRef(int32_t id) {
  CWriteLockGuard guard(lock_);
  const auto at = byID_.find(id);
  if (id == -1 || at == byID_.end()) return true;
  Entry* e = at->second.get();
  ++e->count;
  if (writeBack(e)) return true;
  --e->count;
  return false;
}

template <typename Traits>
bool CRefDBObjectPool<Traits>::unRef(int32_t id) {
  CWriteLockGuard guard(lock_);
  const auto at = byID_.find(id);
  if (id == -1 || at == byID_.end()) return true;
  return unRefLocked(at->second.get());
}

template <typename Traits>
std::optional<typename Traits::Value> CRefDBObjectPool<Traits>::get(int32_t id) const {
  CReadLockGuard guard(lock_);
  const auto at = byID_.find(id);
  if (id == -1 || at == byID_.end()) return std::nullopt;
  return at->second->value;
}

// Takes no reference, so the ID can go stale once the lock is released. A system with a NaN gives
// -1 even if it is stored.
template <typename Traits>
int32_t CRefDBObjectPool<Traits>::indexOf(const Value& value) const {
  CReadLockGuard guard(lock_);
  const Entry* e = findLocked(value, Kind<Value>::Hash(value));
  return e != nullptr ? e->id : -1;
}

template <typename Traits>
int32_t CRefDBObjectPool<Traits>::refCount(int32_t id) const {
  CReadLockGuard guard(lock_);
  const auto at = byID_.find(id);
  return at != byID_.end() ? at->second->count : 0;
}

template <typename Traits>
int32_t CRefDBObjectPool<Traits>::lastID() const {
  CReadLockGuard guard(lock_);
  return lastID_;
}

template <typename Traits>
int CRefDBObjectPool<Traits>::size() const {
  CReadLockGuard guard(lock_);
  return static_cast<int>(byID_.size());
}

// Reads the file, not the in-memory entries, so it also lists items that load() skipped, and it
// stops quietly at the first one it cannot read.
template <typename Traits>
std::vector<std::pair<int32_t, int32_t>> CRefDBObjectPool<Traits>::storedChain() const {
  CReadLockGuard guard(lock_);
  std::vector<std::pair<int32_t, int32_t>> chain;
  if (root_ == nullptr || block_ == nullptr) return chain;
  std::set<FileAddress> seen;
  for (FileAddress at = *root_; at.page != -1 && seen.insert(at).second;) {
    if (!block_->IsValidAddress(at) || block_->Size(at) < Kind<Value>::kItemSize) break;
    const char* bytes = block_->GetData(at);
    if (bytes == nullptr) break;
    chain.emplace_back(utilon::Load<int32_t>(bytes), utilon::Load<int32_t>(bytes + 4));
    const FileAddress next = utilon::Load<FileAddress>(bytes + Kind<Value>::kNextOffset);
    block_->ReleaseData(at, false, false);
    at = next;
  }
  return chain;
}

template <typename Traits>
bool CRefDBObjectPool<Traits>::saveToStream(CFileStream& out, const PoolItemCounter& counter) const {
  CReadLockGuard guard(lock_);
  // By ID, which readers do not depend on.
  std::map<int32_t, const Entry*> ordered;
  for (const auto& [id, e] : byID_) ordered.emplace(id, e.get());
  bool ok = out.WriteInt(static_cast<int>(ordered.size()));
  // After a failed write the remaining writes are skipped, but counter is still told about each
  // item.
  for (const auto& [id, e] : ordered) {
    ok = ok && out.WriteInt(e->id) && out.WriteInt(e->count);
    if constexpr (std::is_same_v<Value, std::u16string>) {
      ok = ok && out.WriteString(e->value.c_str());
      if (counter) {
        counter(e->addr, Kind<Value>::kItemSize, Kind<Value>::kCounterKind);
        counter(e->text, static_cast<int>(2 * e->value.size()), Kind<Value>::kCounterKind);
      }
    } else {
      ok = ok && out.Write(&e->value, static_cast<int>(sizeof e->value));
      if (counter) counter(e->addr, Kind<Value>::kItemSize, Kind<Value>::kCounterKind);
    }
  }
  return ok;
}

// Adds to what the pool already holds. On false, the entries added before the failure stay.
template <typename Traits>
bool CRefDBObjectPool<Traits>::loadFromStream(CFileStream& in) {
  CWriteLockGuard guard(lock_);
  const int count = in.ReadInt();
  if (!in.Good() || count < 0) return false;
  for (int i = 0; i < count; ++i) {
    const int32_t id = in.ReadInt();
    const int32_t refs = in.ReadInt();
    Value value{};
    if constexpr (std::is_same_v<Value, std::u16string>) {
      std::unique_ptr<char16_t[]> text(in.ReadString());
      if (text != nullptr) value = text.get();
    } else {
      if (in.Read(&value, static_cast<int>(sizeof value)) != static_cast<int>(sizeof value)) return false;
    }
    if (!in.Good()) return false;
    // Checked after the whole entry is read, so skipping it leaves the stream at the start of the
    // next one.
    if (id < 0 || byID_.count(id) != 0) {
      report(u"的ID重复或无效！\n");
      continue;
    }
    bool stored = false;
    // Goes past set() to keep the stored ID and count; an equal value already in the pool is not
    // merged.
    addLocked(value, id, refs, &stored);
    if (!stored) return false;
  }
  return true;
}

// Counted in char16_t units without the terminator. 0 stands for an empty text as well as for an
// ID the pool lacks.
int32_t CRefStringDBObjectPool::length(int32_t id) const {
  const auto text = get(id);
  return text.has_value() ? static_cast<int32_t>(text->size()) : 0;
}

bool CRefStringDBObjectPool::setString(int32_t* id, const char16_t* text, int32_t oldID) {
  if (text == nullptr) return set(id, std::nullopt, oldID);
  return set(id, std::u16string(text), oldID);
}

CCoord3<double> CRefCoorDBObjectPool::getCoor(int32_t id) const {
  const auto c = get(id);
  return c.has_value() ? *c : DefaultPoolCoord();
}

// The member templates are defined only in this source file, so other code links against these two
// instantiations. Another value type would need its own Kind and a line here.
template class CRefDBObjectPool<poolimpl::StringTraits>;
template class CRefDBObjectPool<poolimpl::CoordTraits>;

}  // namespace qor
