// Debug texts of records and fields, and the registry of live handles that
// guards the entry points taking raw pointers.
#include "table/debugtext.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "field/field.h"
#include "platform/basix/stringtrans.h"
#include "table/livehandles.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<const void*, LiveHandleKind> objects;
};

Registry& Handles() {
  static Registry* registry = new Registry;  // outlives every static handle
  return *registry;
}

CDBField* LiveField(int64_t value) {
  auto* field = reinterpret_cast<CDBField*>(static_cast<uintptr_t>(value));
  return value != 0 && IsLiveHandle(field, LiveHandleKind::kField) ? field : nullptr;
}

// A record handle that is bound to a record (a freed pooled handle waits
// unbound on its table's free list).
CDBRecord* LiveRecord(int64_t value) {
  auto* record = reinterpret_cast<CDBRecord*>(static_cast<uintptr_t>(value));
  if (value == 0 || !IsLiveHandle(record, LiveHandleKind::kRecord)) return nullptr;
  return record->Table() != nullptr && record->Data() != nullptr ? record : nullptr;
}

FileAddress AddressOf(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  return FileAddress{static_cast<int32_t>(static_cast<uint32_t>(bits)),
                     static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))};
}

}  // namespace

void NoteLiveHandle(const void* object, LiveHandleKind kind, bool alive) {
  Registry& r = Handles();
  std::lock_guard<std::mutex> hold(r.lock);
  if (alive) {
    r.objects[object] = kind;
  } else {
    r.objects.erase(object);
  }
}

bool IsLiveHandle(const void* object, LiveHandleKind kind) {
  Registry& r = Handles();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.objects.find(object);
  return it != r.objects.end() && it->second == kind;
}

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
  if (f == nullptr || a.page < 0 || a.offset < 0) return nullptr;
  CDBRecord* r = f->Table()->CreateRecordMap(a);
  if (r == nullptr) return nullptr;
  const char* text = f->ValueToString(r);
  r->Free();
  return text;
}

}  // extern "C"
