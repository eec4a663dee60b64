// Debug texts of records and fields, and the registry of live handles that
// guards the entry points taking raw pointers.
#include "table/debugtext.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/basix/stringtrans.h"
#include "table/livehandles.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

// An open-addressing set of pointers with their kinds: handles are made on
// hot roads (record caches, pooled maps), so the set allocates only when it
// grows, never per handle. Removed slots are tombstones until a rehash.
class Registry {
 public:
  // A pointer holds one kind at a time: noting it again as alive only overwrites the kind, and
  // live_ stays as it is. On removal the kind is ignored, and a pointer that is not in the set is
  // passed over.
  void Set(const void* object, LiveHandleKind kind, bool alive) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!alive) {
      Slot* slot = Lookup(object);
      if (slot != nullptr) {
        // Emptying the slot to null would end Lookup early for entries that had probed past it.
        // The dead slot still counts in used_, since it still lengthens probe runs.
        slot->object = Tombstone();
        --live_;
      }
      return;
    }
    if (Slot* slot = Lookup(object)) {
      slot->kind = kind;
      return;
    }
    // Live and dead slots together fill at most half the table, so a null slot remains to end
    // every probe loop. With 64 slots, the 32nd used slot still fits (64 > 64 fails) and the next
    // one grows first (66 > 64). An empty table grows here too, before Place can mask with a size
    // of 0. This must precede Place, because Grow moves the slots.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    Slot& slot = Place(object);
    // A reused tombstone is already counted in used_.
    if (slot.object == nullptr) ++used_;
    slot = {object, kind};
    ++live_;
  }
  bool Has(const void* object, LiveHandleKind kind) {
    std::lock_guard<std::mutex> hold(lock_);
    const Slot* slot = Lookup(object);
    return slot != nullptr && slot->kind == kind;
  }

 private:
  struct Slot {
    const void* object = nullptr;
    LiveHandleKind kind = LiveHandleKind::kField;
  };
  static const void* Tombstone() { return reinterpret_cast<const void*>(uintptr_t{1}); }
  // The mask stands in for a modulo, so the slot count must stay a power of two. The shifts bring
  // high address bits down into the low bits that the mask keeps.
  size_t Hash(const void* object) const {
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<size_t>(v) & (slots_.size() - 1);
  }
  Slot* Lookup(const void* object) {
    // Null and the tombstone value mark slots, so looking them up would match a marker instead of
    // an entry.
    if (slots_.empty() || object == nullptr || object == Tombstone()) return nullptr;
    for (size_t i = Hash(object);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.object == object) return &slot;
      if (slot.object == nullptr) return nullptr;
    }
  }
  // The first free or dead slot of object's probe run.
  Slot& Place(const void* object) {
    // Does not look for an existing entry; the caller must know that object is absent, or the set
    // would hold it twice.
    for (size_t i = Hash(object);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.object == nullptr || slot.object == Tombstone()) return slot;
    }
  }
  // Sizes by live entries alone, leaving at most a quarter of the slots filled. With 32 live, 33 *
  // 4 = 132 gives 256 slots; with 10 live among many dead, 44 gives 64, so a rehash may keep or
  // shrink the size.
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    size_t size = 64;
    while (size < (live_ + 1) * 4) size *= 2;
    slots_.assign(size, Slot{});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.object == nullptr || slot.object == Tombstone()) continue;
      Place(slot.object) = slot;
      ++used_;
    }
  }

  std::mutex lock_;
  std::vector<Slot> slots_;
  size_t used_ = 0;  // live and dead slots
  size_t live_ = 0;
};

Registry& Handles() {
  static Registry* registry = new Registry;  // outlives every static handle
  return *registry;
}

CDBField* LiveField(int64_t value) {
  auto* field = reinterpret_cast<CDBField*>(static_cast<uintptr_t>(value));
  // The registry compares the pointer value only, so a stale number is rejected without being
  // dereferenced.
  return value != 0 && IsLiveHandle(field, LiveHandleKind::kField) ? field : nullptr;
}

// A record handle that is bound to a record (a freed pooled handle waits
// unbound on its table's free list).
CDBRecord* LiveRecord(int64_t value) {
  auto* record = reinterpret_cast<CDBRecord*>(static_cast<uintptr_t>(value));
  // This check must come before Table() and Data(), which read the object itself.
  if (value == 0 || !IsLiveHandle(record, LiveHandleKind::kRecord)) return nullptr;
  return record->Table() != nullptr && record->Data() != nullptr ? record : nullptr;
}

// The low 32 bits fill the first member and the high 32 the second: 0x0000001000000002 gives {2,
// 16}.
FileAddress AddressOf(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  return FileAddress{static_cast<int32_t>(static_cast<uint32_t>(bits)),
                     static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))};
}

}  // namespace

void NoteLiveHandle(const void* object, LiveHandleKind kind, bool alive) {
  Handles().Set(object, kind, alive);
}

bool IsLiveHandle(const void* object, LiveHandleKind kind) { return Handles().Has(object, kind); }

// Without a table no field is listed and the text is just the braces.
const char* CDBRecord::toString() {
  std::string s = "{\n";
  CDBTable* table = table_;
  const int count = table != nullptr ? table->FieldCount() : 0;
  for (int i = 0; i < count; ++i) {
    CDBField* field = table->GetField(i);
    if (field == nullptr) continue;
    s += "\tname:" + YStdStringTrans::WstringToString(field->Name()) + ",type:" +
         std::to_string(static_cast<int>(field->Type())) + ",isScriptField:";
    if (field->CellShowsScript(this)) {
      s += "true," + field->CellScriptTextForDebug(this);
    } else {
      s += "false,value:" + field->CellValueText(this, false);
    }
    s += "\n";
  }
  s += "}";
  return CDBField::HandOutText(s);
}

}  // namespace qor

using qor::CDBField;
using qor::CDBRecord;

extern "C" {

const char* RecordToString(int64_t record) {
  CDBRecord* r = qor::LiveRecord(record);
  return r != nullptr ? r->toString() : nullptr;
}

const char* FieldToString(int64_t field) {
  CDBField* f = qor::LiveField(field);
  return f != nullptr ? f->ToString() : nullptr;
}

// Only unpacks the number; no table is consulted, so negative parts are printed as well.
const char* RecordAddrToString(int64_t address) {
  const FileAddress a = qor::AddressOf(address);
  return CDBField::HandOutText("{\npage:" + std::to_string(a.page) +
                               ", offset:" + std::to_string(a.offset) + "\n}");
}

const char* FieldRecordToString(int64_t field, int64_t record) {
  CDBField* f = qor::LiveField(field);
  CDBRecord* r = qor::LiveRecord(record);
  if (f == nullptr || r == nullptr) return nullptr;
  return f->ValueToString(r);
}

const char* FieldRecordAddrToString(int64_t field, int64_t address) {
  CDBField* f = qor::LiveField(field);
  const FileAddress a = qor::AddressOf(address);
  // Negative parts, such as the page -1 that ends a chain, are refused before anything is mapped.
  if (f == nullptr || a.page < 0 || a.offset < 0) return nullptr;
  CDBRecord* r = f->Table()->CreateRecordMap(a);
  if (r == nullptr) return nullptr;
  // The text is made while the record is still mapped, and Free then runs whether or not a text
  // came back.
  const char* text = f->ValueToString(r);
  r->Free();
  return text;
}

}  // extern "C"
