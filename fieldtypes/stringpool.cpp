/*
 * Keeps texts in numbered slots with use counts and saves or loads whole sets of such tables.
 * CStringPool picks a table by position and forwards to CStringHash, where three members must
 * agree: the slot array owns the nodes, the index maps a stored text to its slot, and the free
 * queue lists the slots without a node. Adding encodes the text through the strategy, looks it up,
 * and then counts up or takes a slot; the last release undoes that. Loading fills a separate
 * object and swaps it in at the end, so a load that returns false leaves the contents alone.
 */
#include "fieldtypes/stringpool.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/pagestor/filestream.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"

namespace qor {

namespace {

[[noreturn]] void ThrowSubscript() { throw std::out_of_range("invalid vector<T> subscript"); }

size_t TextLength(const char16_t* text) { return text != nullptr ? std::char_traits<char16_t>::length(text) : 0; }

// n counts units without the terminator, so the array has n + 1. With n = 0 the source is not read
// and the copy is an empty text, not null.
char16_t* CopyText(const char16_t* text, size_t n) {
  auto* copy = new char16_t[n + 1];
  if (n != 0) std::memcpy(copy, text, n * sizeof(char16_t));
  copy[n] = 0;
  return copy;
}

char16_t* CopyText(const char16_t* text) { return CopyText(text != nullptr ? text : u"", TextLength(text)); }

// The allocation rule of the whole table: debugger break when configured,
// then the failure goes on.
template <typename F>
auto Allocating(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// Pairs delete[] with the new[] of CopyText and of the strategies, so a TextPtr can hold a text
// from either until a node takes it over.
struct TextDeleter {
  void operator()(char16_t* p) const { delete[] p; }
};
using TextPtr = std::unique_ptr<char16_t[], TextDeleter>;

}  // namespace

// ---- strategies ------------------------------------------------------------------

char16_t* CSimpleStringStrategy::getDecodeString(const char16_t* text) { return CopyText(text); }

char16_t* CSimpleStringStrategy::getEncodeString(const char16_t* text) { return CopyText(text); }

int32_t CSimpleStringStrategy::length(const char16_t* text) const {
  return static_cast<int32_t>(TextLength(text));
}

// ---- CStringHash -------------------------------------------------------------------

size_t CStringHash::TextHash::operator()(const std::u16string& text) const {
  // Sum of (i + 1) * c[i], in unsigned arithmetic so that long texts wrap
  // instead of overflowing.
  uint64_t h = 0;
  // The weight makes order count: "ab" gives 1 * 97 + 2 * 98 = 293, "ba" gives 1 * 98 + 2 * 97 =
  // 292.
  for (size_t i = 0; i < text.size(); ++i) h += static_cast<uint64_t>(i + 1) * text[i];
  // Mixes the high bits of large sums into the low ones; a sum below 2^29, such as 293, comes out
  // unchanged.
  return static_cast<size_t>(h ^ (h >> 29));
}

CStringHash::CStringHash(CStringStrategy* strategy)
    : strategy_(strategy != nullptr ? strategy : new CSimpleStringStrategy()) {}

CStringHash::CStringHash(const CStringHash& other) { CopyFrom(other); }

CStringHash& CStringHash::operator=(const CStringHash& other) {
  if (this == &other) return *this;
  // The full copy is made before anything here changes, so a throw leaves this table as it was.
  // After the swaps the old nodes and strategy belong to copy and go with it.
  CStringHash copy(other);
  TakeSlotsOf(copy);
  std::swap(strategy_, copy.strategy_);
  return *this;
}

CStringHash::~CStringHash() {
  Clear();
  delete strategy_;
}

// The index and the queue hold positions in slots_, so the three move together. The other table
// then owns the former nodes and frees them in its destructor.
void CStringHash::TakeSlotsOf(CStringHash& other) {
  std::swap(slots_, other.slots_);
  std::swap(index_, other.index_);
  std::swap(free_, other.free_);
}

void CStringHash::Clear() {
  for (CStringNode* n : slots_) {
    if (n == nullptr) continue;
    delete[] n->text;
    delete n;
  }
  slots_.clear();
  index_.clear();
  free_.clear();
}

void CStringHash::CopyFrom(const CStringHash& other) {
  try {
    strategy_ = other.strategy_->clone();
    // With the room reserved, the push_back calls below do not reallocate, so a node fresh from
    // new cannot be lost to a throwing push_back.
    slots_.reserve(other.slots_.size());
    for (const CStringNode* n : other.slots_) {
      if (n == nullptr) {
        // Free slots are copied as nulls to keep every position; that is why the index and the
        // queue can be copied as they are below.
        slots_.push_back(nullptr);
        continue;
      }
      TextPtr text(CopyText(n->text));
      slots_.push_back(new CStringNode{text.get(), n->refCount});
      text.release();
    }
    index_ = other.index_;
    free_ = other.free_;
  } catch (...) {
    // This runs inside the copy constructor, whose destructor is not called after a throw, so the
    // nodes made so far and the cloned strategy must go here.
    Clear();
    delete strategy_;
    strategy_ = nullptr;
    throw;
  }
}

void CStringHash::CheckSlot(int32_t slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) ThrowSubscript();
}

CStringNode* CStringHash::node(int32_t slot) {
  CheckSlot(slot);
  return slots_[static_cast<size_t>(slot)];
}

// Expects the stored form, since the index keys are stored texts; indexOf and add encode before
// they call this.
int32_t CStringHash::innerIndexOf(const char16_t* stored) const {
  auto it = index_.find(std::u16string(stored != nullptr ? stored : u""));
  return it != index_.end() ? it->second : -1;
}

int32_t CStringHash::indexOf(const char16_t* text) {
  if (text == nullptr) return -1;
  TextPtr encoded(strategy_->getEncodeString(text));
  return innerIndexOf(encoded.get());
}

void CStringHash::add(int32_t& slot, const char16_t* text) {
  // Set first, so the caller holds -1 for an empty text and also when an allocation below throws.
  slot = -1;
  if (text == nullptr || text[0] == 0) return;
  Allocating([&] {
    TextPtr encoded(strategy_->getEncodeString(text));
    const int32_t found = innerIndexOf(encoded.get());
    if (found != -1) {
      ++slots_[static_cast<size_t>(found)]->refCount;
      slot = found;
      return;
    }
    std::u16string key(encoded.get());
    const bool reuse = !free_.empty();
    // The free slot is only looked at here and leaves the queue after the node is in place, so a
    // failure on the way needs no repair of the queue.
    const int32_t at = reuse ? free_.front() : static_cast<int32_t>(slots_.size());
    // A new position gets a null first; the node can then be stored later by a plain assignment
    // that cannot throw.
    if (!reuse) slots_.push_back(nullptr);
    try {
      index_.emplace(std::move(key), at);
    } catch (...) {
      if (!reuse) slots_.pop_back();
      throw;
    }
    // The nothrow form turns a failed allocation into a null, so the index entry and the new
    // position can be taken back before bad_alloc is raised.
    slots_[static_cast<size_t>(at)] = new (std::nothrow) CStringNode{encoded.get(), 1};
    if (slots_[static_cast<size_t>(at)] == nullptr) {
      // The key was moved into the index, so it is built again from the encoded text, which
      // encoded still owns.
      index_.erase(std::u16string(encoded.get()));
      if (!reuse) slots_.pop_back();
      throw std::bad_alloc();
    }
    encoded.release();
    if (reuse) free_.pop_front();
    slot = at;
  });
}

// current is passed by value, so one variable may serve as both slot and current. If slot 3 has a
// single user and the free queue is empty, a new text releases 3 and then gets 3 again. A null
// text just releases and gives -1.
void CStringHash::setString(int32_t& slot, const char16_t* text, int32_t current) {
  if (current != -1) {
    CStringNode* n = node(current);
    if (n != nullptr && text != nullptr) {
      TextPtr decoded(strategy_->getDecodeString(n->text));
      // The comparison is made on decoded text because the node holds the encoded form. An equal
      // text keeps the slot and leaves its count alone.
      if (std::u16string_view(decoded.get()) == std::u16string_view(text)) {
        slot = current;
        return;
      }
    }
  }
  unRef(current);
  add(slot, text);
}

void CStringHash::addRef(int32_t slot) {
  if (slot == -1) return;
  CStringNode* n = node(slot);
  if (n != nullptr) ++n->refCount;
}

void CStringHash::unRef(int32_t slot) {
  if (slot == -1) return;
  CStringNode* n = node(slot);
  if (n == nullptr) return;
  if (--n->refCount > 0) return;
  // The lookup needs the node's text, so it comes before the node is deleted.
  auto it = index_.find(std::u16string(n->text));
  // A loaded table may hold a text twice; only its own entry goes.
  if (it != index_.end() && it->second == slot) index_.erase(it);
  // The position stays as a null instead of being removed, which keeps the numbers of all later
  // slots valid for their users.
  slots_[static_cast<size_t>(slot)] = nullptr;
  delete[] n->text;
  delete n;
  free_.push_back(slot);
}

char16_t* CStringHash::getString(int32_t slot) {
  if (slot == -1) return nullptr;
  CStringNode* n = node(slot);
  if (n == nullptr) return nullptr;
  return Allocating([&] { return strategy_->getDecodeString(n->text); });
}

// Counts the units of the stored form without decoding; with CSimpleStringStrategy that is the
// length of the text itself.
int32_t CStringHash::length(int32_t slot) {
  if (slot == -1) return 0;
  CStringNode* n = node(slot);
  return n != nullptr ? static_cast<int32_t>(TextLength(n->text)) : 0;
}

// Takes ownership of the argument. Passing the strategy already in use returns early, as deleting
// it would leave a dangling pointer.
void CStringHash::setStrategy(CStringStrategy* strategy) {
  if (strategy == strategy_) return;
  delete strategy_;
  strategy_ = strategy != nullptr ? strategy : new CSimpleStringStrategy();
}

// Owns text from the first line, so a refused slot frees it. The slot number is the current array
// size, which means slots must be handed in in their saved order.
bool CStringHash::TakeLoadedSlot(int32_t refCount, char16_t* text) {
  TextPtr owned(text);
  const auto at = static_cast<int32_t>(slots_.size());
  if (refCount == 0) {
    slots_.push_back(nullptr);
    // The saved form has no queue order, so after a load the free slots are reused from the lowest
    // number up.
    free_.push_back(at);
    return true;
  }
  if (!index_.emplace(std::u16string(owned.get()), at).second) return false;
  slots_.push_back(nullptr);
  slots_.back() = new CStringNode{owned.release(), refCount};
  return true;
}

bool CStringHash::saveToStream(CFileStream& stream) const {
  bool ok = stream.WriteInt(count());
  for (const CStringNode* n : slots_) {
    if (n == nullptr) {
      // The write comes before && ok, so it is still made after an earlier failure, and that
      // failure stays in the result.
      ok = stream.WriteInt(0) && ok;
      continue;
    }
    ok = stream.WriteInt(n->refCount) && ok;
    ok = stream.WriteString(n->text) && ok;
  }
  return ok;
}

bool CStringHash::loadFromStream(CFileStream& stream) {
  CStringHash loaded(strategy_->clone());
  const int32_t n = stream.ReadInt();
  // Every slot takes at least its 4-byte count.
  const int64_t left = stream.GetLength() - stream.GetPosition();
  // The bound keeps a damaged count from reserving huge memory: with 40 bytes left, at most 10
  // slots are accepted.
  if (!stream.Good() || n < 0 || n > left / 4) return false;
  bool ok = Allocating([&] {
    loaded.slots_.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const int32_t refCount = stream.ReadInt();
      if (!stream.Good() || refCount < 0) return false;
      char16_t* text = nullptr;
      if (refCount != 0) {
        text = stream.ReadString();
        if (text == nullptr || !stream.Good()) {
          delete[] text;
          return false;
        }
      }
      if (!loaded.TakeLoadedSlot(refCount, text)) return false;
    }
    return true;
  });
  if (!ok) return false;
  // The strategy is not swapped: this table keeps its own and loaded frees the clone.
  TakeSlotsOf(loaded);
  return true;
}

int32_t CStringHash::dataSize() const {
  int64_t size = 4;
  // A used slot takes 4 bytes of count, 4 of length and 2 of terminator plus 2 per unit, so "ab"
  // takes 14. saveToData must write exactly this much.
  for (const CStringNode* n : slots_) size += n == nullptr ? 4 : 10 + 2 * static_cast<int64_t>(TextLength(n->text));
  return static_cast<int32_t>(size);
}

void CStringHash::saveToData(char*& cursor) const {
  utilon::Store<int32_t>(cursor, count());
  cursor += 4;
  for (const CStringNode* n : slots_) {
    if (n == nullptr) {
      utilon::Store<int32_t>(cursor, 0);
      cursor += 4;
      continue;
    }
    const size_t length = TextLength(n->text);
    utilon::Store<int32_t>(cursor, n->refCount);
    utilon::Store<int32_t>(cursor + 4, static_cast<int32_t>(length));
    std::memcpy(cursor + 8, n->text, (length + 1) * sizeof(char16_t));
    cursor += 10 + 2 * length;
  }
}

bool CStringHash::loadFromData(const char*& cursor, const char* end) {
  auto left = [&] { return static_cast<size_t>(end - cursor); };
  if (left() < 4) return false;
  const int32_t n = utilon::Load<int32_t>(cursor);
  const char* at = cursor + 4;
  // Subtracting 4 cannot wrap, because fewer than 4 bytes were turned away above.
  if (n < 0 || static_cast<size_t>(n) > (left() - 4) / 4) return false;
  CStringHash loaded(strategy_->clone());
  const bool ok = Allocating([&] {
    loaded.slots_.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      if (static_cast<size_t>(end - at) < 4) return false;
      const int32_t refCount = utilon::Load<int32_t>(at);
      at += 4;
      if (refCount < 0) return false;
      char16_t* text = nullptr;
      if (refCount != 0) {
        if (static_cast<size_t>(end - at) < 4) return false;
        const int32_t length = utilon::Load<int32_t>(at);
        at += 4;
        // Room is compared in units, so the length is not doubled before it is checked. A length
        // of 3 needs 4 units, that is 8 bytes.
        if (length < 0 || static_cast<size_t>(end - at) / 2 < static_cast<size_t>(length) + 1) return false;
        text = new char16_t[static_cast<size_t>(length) + 1];
        std::memcpy(text, at, static_cast<size_t>(length) * 2);
        // The terminator is written here instead of taken from the data, so the text ends even if
        // the stored unit is not zero.
        text[length] = 0;
        at += 2 * (static_cast<size_t>(length) + 1);
      }
      if (!loaded.TakeLoadedSlot(refCount, text)) return false;
    }
    return true;
  });
  if (!ok) return false;
  TakeSlotsOf(loaded);
  // The caller's cursor moves only on success; the next table of the pool is read from there.
  cursor = at;
  return true;
}

// ---- CStringPool --------------------------------------------------------------------

CStringPool::CStringPool() { init(1); }

CStringPool::CStringPool(const CStringPool& other) : changed_(other.changed_) {
  try {
    tables_.reserve(other.tables_.size());
    for (const CStringHash* t : other.tables_) tables_.push_back(new CStringHash(*t));
  } catch (...) {
    Clear();
    throw;
  }
}

CStringPool& CStringPool::operator=(const CStringPool& other) {
  if (this == &other) return *this;
  CStringPool copy(other);
  std::swap(tables_, copy.tables_);
  changed_ = other.changed_;
  return *this;
}

CStringPool::~CStringPool() { Clear(); }

void CStringPool::Clear() {
  for (CStringHash* t : tables_) delete t;
  tables_.clear();
}

// The new tables are complete before the old ones go, so a failed allocation of a table leaves the
// pool as it was. A count of 0 or less gives a pool without tables.
void CStringPool::init(int32_t count) {
  std::vector<CStringHash*> made;
  Allocating([&] {
    try {
      for (int32_t i = 0; i < count; ++i) made.push_back(new CStringHash());
    } catch (...) {
      for (CStringHash* t : made) delete t;
      throw;
    }
  });
  Clear();
  tables_ = std::move(made);
}

void CStringPool::CheckTable(int32_t table) const {
  if (table < 0 || static_cast<size_t>(table) >= tables_.size()) ThrowSubscript();
}

CStringHash* CStringPool::hash(int32_t table) {
  CheckTable(table);
  return tables_[static_cast<size_t>(table)];
}

void CStringPool::add(int32_t& slot, const char16_t* text, int32_t table) {
  // A wrong table number throws before the changed flag is set.
  CheckTable(table);
  changed_ = 1;
  tables_[static_cast<size_t>(table)]->add(slot, text);
}

void CStringPool::setString(int32_t& slot, const char16_t* text, int32_t current, int32_t table) {
  CheckTable(table);
  changed_ = 1;
  tables_[static_cast<size_t>(table)]->setString(slot, text, current);
}

void CStringPool::addRef(int32_t slot, int32_t table) {
  // A slot of -1 returns before the table number is looked at, while getString and indexOf check
  // the table first in every case.
  if (slot == -1) return;
  hash(table)->addRef(slot);
}

void CStringPool::unRef(int32_t slot, int32_t table) {
  if (slot == -1) return;
  CStringHash* t = hash(table);
  changed_ = 1;
  t->unRef(slot);
}

char16_t* CStringPool::getString(int32_t slot, int32_t table) { return hash(table)->getString(slot); }

int32_t CStringPool::length(int32_t slot, int32_t table) {
  if (slot == -1) return 0;
  return hash(table)->length(slot);
}

int32_t CStringPool::indexOf(const char16_t* text, int32_t table) { return hash(table)->indexOf(text); }

bool CStringPool::saveToStream(CFileStream& stream) {
  bool ok = stream.WriteInt(hashCount());
  for (const CStringHash* t : tables_) ok = t->saveToStream(stream) && ok;
  // The flag stays set after a failed write, so dataChanged() still reports unsaved edits.
  if (ok) changed_ = 0;
  return ok;
}

bool CStringPool::loadFromStream(CFileStream& stream) {
  const int32_t n = stream.ReadInt();
  const int64_t left = stream.GetLength() - stream.GetPosition();
  if (!stream.Good() || n < 0 || n > left / 4) return false;
  CStringPool loaded;
  loaded.init(n);
  for (CStringHash* t : loaded.tables_) {
    if (!t->loadFromStream(stream)) return false;
  }
  std::swap(tables_, loaded.tables_);
  return true;
}

int32_t CStringPool::dataSize() const {
  int64_t size = 4;
  for (const CStringHash* t : tables_) size += t->dataSize();
  return static_cast<int32_t>(size);
}

void CStringPool::saveToData(void* data, int32_t) {
  char* cursor = static_cast<char*>(data);
  utilon::Store<int32_t>(cursor, hashCount());
  cursor += 4;
  for (const CStringHash* t : tables_) t->saveToData(cursor);
  changed_ = 0;
}

bool CStringPool::loadFromData(const void* data) {
  // A whole form is trusted to be as long as it says.
  return loadFromData(data, static_cast<size_t>(INT32_MAX));
}

bool CStringPool::loadFromData(const void* data, size_t size) {
  if (data == nullptr || size < 4) return false;
  const char* cursor = static_cast<const char*>(data);
  const char* end = cursor + size;
  const int32_t n = utilon::Load<int32_t>(cursor);
  cursor += 4;
  // Each table takes at least its 4-byte slot count, so 12 bytes in all allow two tables at most.
  if (n < 0 || static_cast<size_t>(n) > (size - 4) / 4) return false;
  CStringPool loaded;
  loaded.init(n);
  for (CStringHash* t : loaded.tables_) {
    if (!t->loadFromData(cursor, end)) return false;
  }
  std::swap(tables_, loaded.tables_);
  return true;
}

}  // namespace qor
