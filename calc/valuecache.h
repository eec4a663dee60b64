// The values calculation workers may not write at once: those of fields
// that relation filters read (a write there could change a record set
// another worker is reading). Workers queue them during a wave; the calling
// thread writes them after it, slot by slot in the order below, field by
// field, and per field in queue order, through the fields' inner setters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "core/relengine.h"
#include "field/cellvalues.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "platform/utilon/refcounted.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabase;

// The value types, in the order in which they are written.
enum CalcValueSlot : int {
  kCalcSlotNull = 0,
  kCalcSlotInteger,
  kCalcSlotInt64,
  kCalcSlotDouble,
  kCalcSlotBool,
  kCalcSlotString,
  kCalcSlotCurve2d,
  kCalcSlotCurve3d,
  kCalcSlotSurface,
  kCalcSlotCoedgeList,
  kCalcSlotPolygon,
  kCalcSlotBody,
  kCalcSlotBox,
  kCalcSlotVector2d,
  kCalcSlotVector3d,
  kCalcSlotFileAddress,
  kCalcSlotStream,
  kCalcSlotCoord3,
  kCalcSlotCount
};

// One queued reference-counted copy; the entry holds one reference.
class CCalcValueRef {
 public:
  CCalcValueRef() = default;
  explicit CCalcValueRef(CRefCountedObject* object);
  ~CCalcValueRef();
  CCalcValueRef(CCalcValueRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  CCalcValueRef& operator=(CCalcValueRef&& other) noexcept;
  CCalcValueRef(const CCalcValueRef&) = delete;
  CCalcValueRef& operator=(const CCalcValueRef&) = delete;
  CRefCountedObject* get() const { return object_; }

 private:
  CRefCountedObject* object_ = nullptr;
};

// A queued write. The record is kept by address and table index and mapped
// again when the value is written: the worker's handle may have lost its
// data by then.
struct CCalcQueuedValue {
  FileAddress address;
  int tableIndex = -1;
  std::variant<std::monostate, int32_t, int64_t, double, bool, CCalcValueRef, CBox3<double>, CVec2<double>,
               CVec3<double>, FileAddress, CCoord3<double>>
      value;
};

class VORN_API CCalcFieldValueList {
 public:
  explicit CCalcFieldValueList(CDBField* field) : field_(field) {}
  CDBField* Field() const { return field_; }
  void Append(CCalcQueuedValue value);
  // Read without the lock: only while no worker runs.
  std::vector<CCalcQueuedValue>& Entries() { return entries_; }
  const std::vector<CCalcQueuedValue>& Entries() const { return entries_; }

 private:
  CDBField* field_;
  CLocker lock_;  // guards entries_
  std::vector<CCalcQueuedValue> entries_;
};

class VORN_API CCalcValueCache : public CCalcValueQueue {
 public:
  CCalcValueCache() = default;
  // Writes nothing: queued values are dropped with their copies.
  ~CCalcValueCache() override;
  CCalcValueCache(const CCalcValueCache&) = delete;
  CCalcValueCache& operator=(const CCalcValueCache&) = delete;

  void AddNull(CDBField* field, CDBRecord* record) override;
  void AddInteger(CDBField* field, CDBRecord* record, int32_t value) override;
  void AddInt64(CDBField* field, CDBRecord* record, int64_t value) override;
  void AddDouble(CDBField* field, CDBRecord* record, double value) override;
  void AddBool(CDBField* field, CDBRecord* record, bool value) override;
  void AddString(CDBField* field, CDBRecord* record, const CString* text) override;
  void AddString(CDBField* field, CDBRecord* record, const char16_t* text) override;
  void AddBox(CDBField* field, CDBRecord* record, const CBox3<double>& value) override;
  void AddVector2d(CDBField* field, CDBRecord* record, const CVec2<double>& value) override;
  void AddVector3d(CDBField* field, CDBRecord* record, const CVec3<double>& value) override;
  void AddFileAddress(CDBField* field, CDBRecord* record, const FileAddress& value) override;
  void AddStream(CDBField* field, CDBRecord* record, const CStream* stream) override;
  void AddStream(CDBField* field, CDBRecord* record, const void* data, int length) override;
  void AddCoord3(CDBField* field, CDBRecord* record, const CCoord3<double>& value) override;

  // Writes every queued value of the database's cells and empties the
  // cache; on the calling thread while no worker runs. When a write throws,
  // the values not yet written are dropped, the cache is empty and the
  // exception passes on.
  void Apply(CDatabase* database);

  bool IsEmpty() const;
  // Values queued in a slot (0 for an empty slot).
  int QueuedCount(CalcValueSlot slot) const;

 private:
  struct FieldOrder {
    bool operator()(const CDBField* a, const CDBField* b) const;
  };
  // One per value type, made with its first value.
  struct Slot {
    CLocker lock;  // guards fields
    std::map<CDBField*, std::unique_ptr<CCalcFieldValueList>, FieldOrder> fields;
  };

  void Add(CalcValueSlot slot, CDBField* field, CDBRecord* record, CCalcQueuedValue value);
  void Clear();

  CLocker lock_;  // guards the making of slots
  std::unique_ptr<Slot> slots_[kCalcSlotCount];
};

}  // namespace qor
