// The built-in script functions, their wrappers and their registration.
#include "scriptdb/builtins.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "compiler/scripttext.h"
#include "compiler/vorncompiler.h"
#include "core/relengine.h"
#include "display/filtermanager.h"
#include "field/field.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/exevo/values.h"
#include "platform/os/format.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/livehandles.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

// The checks below throw these pointers themselves, so a handler has to catch const char* and not
// std::exception.
const char* const kBuiltinObjectError = "built-in function given no live object of the running database";
const char* const kBuiltinPointerError = "built-in function given a pointer outside the script's memory";

namespace {

// ---------------------------------------------------------------------------
// Shared work of the wrappers and the exports

std::u16string Widen(const char* text, size_t n) { return std::u16string(text, text + n); }

// Logs an allocation failure of the named function as the exports do.
void LogNoMemory(const char16_t* function) {
  std::u16string line(function);
  line += u" 分配内存失败！\n";
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(u"", line.c_str(), 0);
  BreakIfConfigured();
}

// Adds a general error to the database's edit error list, with a terminated copy of the text that
// the list takes over.
void AddEditError(CDatabase* database, std::u16string_view text) {
  CDBEditErrorList& list = database->EditErrorList();
  // Full lists drop the copy; the list frees it itself when it fills meanwhile.
  if (list.Count() >= CDBEditErrorList::kCapacity) return;
  // One unit more than the view holds, for the terminator, which a view does not promise to have.
  auto* copy = new WChar[text.size() + 1];
  std::memcpy(copy, text.data(), text.size() * 2);
  copy[text.size()] = 0;
  // From here on the copy belongs to the list and must not be used or freed by this function.
  list.Add(DBEDITERROR_GENERAL, copy);
}

// Reads the text of a cell's script. An empty answer can mean no script, a wrong kind of field or
// an empty script, so callers that must tell these apart ask HasScript first.
std::u16string CreateScriptText(CDBField* field, CDBRecord* record) {
  if (field == nullptr || record == nullptr || !field->IsScriptField()) return {};
  if (field->GetScriptID(record) == -1) return {};
  // The size counts the terminator: a script of 5 units has size 6, and the buffer must hold all 6
  // while LoadScript fills it. The resize below then drops the last one.
  const int size = field->ScriptSize(record);
  if (size < 1) return {};
  std::u16string text(static_cast<size_t>(size), u'\0');
  field->LoadScript(record, text.data());
  text.resize(static_cast<size_t>(size) - 1);
  return text;
}

// A script id of -1 marks a cell without a script. The two create functions use this test to
// answer null for such a cell, while a cell with an empty script gives an empty string.
bool HasScript(CDBField* field, CDBRecord* record) {
  return field != nullptr && record != nullptr && field->IsScriptField() && field->GetScriptID(record) != -1;
}

std::u16string IntText(int32_t value) {
  // The longest value, -2147483648, takes 11 characters and a terminator.
  char buffer[16];
  const size_t n = os::FormatA(buffer, sizeof buffer, "%d", value);
  // The digits and the sign are ASCII, so one char becomes one UTF-16 unit.
  return Widen(buffer, n);
}

std::u16string Int64Text(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator. In the format,
  // %I64d is the Microsoft spelling for a 64-bit integer.
  char buffer[24];
  const size_t n = os::FormatA(buffer, sizeof buffer, "%I64d", value);
  return Widen(buffer, n);
}

// Plain comparisons depend on no locale and accept negative chars, which isdigit does not.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool RoundsUp(char c) { return c >= '5' && c <= '9'; }

// Adds one to the digit at `at`, carrying leftwards over '9's and the
// point; a carry out of the first digit puts a '1' before it (after a
// minus sign). Answers how many characters were inserted (0 or 1).
int CarryFrom(std::string& s, int at) {
  // Take "9.97" with at = 2: the 9 there becomes 0, the point is passed over, the first 9 becomes
  // 0 and j ends at -1. A 1 then goes in front, giving "10.07" and the answer 1. The digits right
  // of `at` are left as they are; the caller cuts them off.
  int j = at;
  while (j >= 0) {
    if (s[j] == '.') {
      --j;
      continue;
    }
    if (s[j] == '9') {
      s[j] = '0';
      --j;
      continue;
    }
    if (Digit(s[j])) {
      ++s[j];
      return 0;
    }
    // Neither digit nor point, such as a minus sign. As j stays on it, the new 1 is put right
    // behind it: "-9.97" becomes "-10.07".
    break;
  }
  s.insert(s.begin() + (j + 1), '1');
  return 1;
}

// With 15 significant digits a decimal of up to 15 digits comes back from a double as it was
// written, so 0.1 prints as 0.1 and not with a tail of noise. The %g form also drops trailing
// zeros and changes to an exponent for very large or small values.
std::string DoubleNarrow(double value) {
  char buffer[128];
  const size_t n = os::FormatA(buffer, sizeof buffer, "%.15g", value);
  return std::string(buffer, n);
}

// Script strings and exported CStrings as views.
std::u16string_view TextOf(exevo::IObject* object, bool& isNull) {
  // A null object and an object without text both set isNull and give an empty view, while an
  // empty string gives an empty view with isNull false. The view points at the object's own text,
  // so it must not outlast the object.
  size_t length = 0;
  const char16_t* text = object ? object->GetText(length) : nullptr;
  isNull = text == nullptr;
  return text ? std::u16string_view(text, length) : std::u16string_view();
}

// The stream of a script's stream value, which scripts hold through
// CScriptStream.
CStream* StreamOf(exevo::IObject* object) {
  // The holder is tried first, then the object as a stream itself. Null comes back for a null
  // object and for one that is neither.
  if (auto* held = dynamic_cast<CScriptStream*>(object)) return held->Stream();
  return dynamic_cast<CStream*>(object);
}

// The overload for the exported functions, which lets SameText and ContainsText serve script
// objects and CStrings with one body.
std::u16string_view TextOf(CString* string, bool& isNull) {
  isNull = string == nullptr;
  return string ? string->View() : std::u16string_view();
}

// A null on either side gives false, even when both are null; two empty strings are the same.
template <class S>
bool SameText(S* a, S* b) {
  bool nullA = false, nullB = false;
  const std::u16string_view ta = TextOf(a, nullA), tb = TextOf(b, nullB);
  return !nullA && !nullB && ta == tb;
}

// Looks for b inside a. An empty b is found in any a that is not null, and a null on either side
// gives false.
template <class S>
bool ContainsText(S* a, S* b) {
  bool nullA = false, nullB = false;
  const std::u16string_view ta = TextOf(a, nullA), tb = TextOf(b, nullB);
  return !nullA && !nullB && ta.find(tb) != std::u16string_view::npos;
}

CString* NewString(std::u16string_view text) { return new CScriptString(text.data(), static_cast<int32_t>(text.size())); }
exevo::IObject* NewScriptString(std::u16string_view text) { return MakeScriptText(text.data(), text.size()).Detach(); }

// ---------------------------------------------------------------------------
// What a wrapper accepts

CExeNodeRuntimeInfo* Caller() { return CExeNodeRuntimeInfo::NativeCaller(); }

// The database the calling run works for, null when it names none.
CDatabase* RunDatabase() {
  // The owner is cast without a test of its type, so a run's owner must be a CDatabase or null.
  CExeNodeRuntimeInfo* run = Caller();
  return run ? static_cast<CDatabase*>(run->Owner()) : nullptr;
}

void Require(bool ok) {
  // Throws instead of answering, so a wrapper ends here before it touches the object.
  if (!ok) throw kBuiltinObjectError;
}

// A database must be the run's (or, when it names none, a live one).
CDatabase* CheckDatabase(void* p) {
  // The pointer comes from a script and may be stale, so it is looked up among the live handles
  // before anything is read through it.
  Require(p != nullptr && IsLiveHandle(p, LiveHandleKind::kDatabase));
  auto* database = static_cast<CDatabase*>(p);
  CDatabase* run = RunDatabase();
  Require(run == nullptr || run == database);
  return database;
}

CDatabase* DatabaseOfTable(CDBTable* table) { return table ? table->Database() : nullptr; }

CDBField* CheckField(void* p) {
  Require(p != nullptr && IsLiveHandle(p, LiveHandleKind::kField));
  auto* field = static_cast<CDBField*>(p);
  CDatabase* database = DatabaseOfTable(field->Table());
  // Refuses a field without a table or with a table that belongs to no database, also when the run
  // names no database and the next test would let it pass.
  Require(database != nullptr);
  CDatabase* run = RunDatabase();
  Require(run == nullptr || run == database);
  return field;
}

// A record may be null (the functions say what null means); otherwise a
// bound handle of the field's database.
CDBRecord* CheckRecord(void* p, CDBField* field) {
  if (p == nullptr) return nullptr;
  Require(IsLiveHandle(p, LiveHandleKind::kRecord));
  auto* record = static_cast<CDBRecord*>(p);
  Require(record->Table() != nullptr && record->Data() != nullptr);
  // Databases are compared, not tables: a record of another table in the same database passes this
  // check.
  Require(DatabaseOfTable(record->Table()) == DatabaseOfTable(field->Table()));
  return record;
}

// A filter manager names no other object: it must be one of the run's
// database's managers, so a run that names no database is refused.
CFilterManager* CheckFilterManager(void* p) {
  CDatabase* run = RunDatabase();
  // The run's database is itself looked up among the live handles before its list of managers is
  // read.
  Require(p != nullptr && run != nullptr && IsLiveHandle(run, LiveHandleKind::kDatabase));
  const int count = run->FilterManagerCount();
  for (int i = 0; i < count; ++i) {
    // Only addresses are compared, so nothing is read through p before it has matched one of the
    // managers.
    if (run->GetFilterManager(i) == p) return static_cast<CFilterManager*>(p);
  }
  throw kBuiltinObjectError;
}

// Bytes of the calling run's memory from p on; refuses a pointer outside it.
size_t RunBytesFrom(const void* p) {
  CExeNodeRuntimeInfo* run = Caller();
  // No run, a null pointer and an address outside the memory all end as 0, and 0 is refused. A
  // caller therefore gets at least 1.
  const size_t n = run != nullptr && p != nullptr ? run->BytesFrom(p) : 0;
  if (n == 0) throw kBuiltinPointerError;
  return n;
}

// ---------------------------------------------------------------------------
// Argument blocks: 4 bytes for int and bool, 8 for everything else, in
// declaration order without padding.

class Args {
 public:
  // Each read moves a cursor forward, so a wrapper must take its arguments once each and in
  // declaration order. For a field, a record and an int the reads are at offsets 0, 8 and 16. C++
  // does not fix the order in which the arguments of a call are evaluated, so no more than one
  // read may stand in a single call; the others go into variables first.
  explicit Args(void* block) : p_(static_cast<const char*>(block)) {}
  void* Ptr() { return Take<void*>(); }
  exevo::IObject* Obj() { return Take<exevo::IObject*>(); }
  int32_t Int() { return Take<int32_t>(); }
  // A bool fills a whole 4-byte slot, and any value but 0 is true.
  bool Bool() { return Take<int32_t>() != 0; }
  int64_t Int64() { return Take<int64_t>(); }
  double Double() { return Take<double>(); }
  // A parameter declared by reference: the address of the value.
  template <class T>
  T Ref() {
    // The slot holds an address and the value is copied from there, so the result no longer
    // depends on the script's memory. A null address gives a value-initialised T.
    const void* at = Ptr();
    T value{};
    if (at != nullptr) std::memcpy(&value, at, sizeof(T));
    return value;
  }

 private:
  template <class T>
  T Take() {
    // Without padding, an 8-byte value that follows a leading int starts at offset 4, so it is
    // read through Load and not through a typed pointer.
    T v = utilon::Load<T>(p_);
    // No slot is smaller than 4 bytes: a type of 1 or 2 bytes would still move the cursor by 4.
    p_ += sizeof(T) < 4 ? 4 : sizeof(T);
    return v;
  }
  const char* p_;
};

// ---------------------------------------------------------------------------
// Wrappers

bool W_Field_IsNull(void* block) {
  // The field comes first in the block and is also needed to check the record, which must belong
  // to the same database. A null record passes the check and reads as a null cell.
  Args a(block);
  CDBField* field = CheckField(a.Ptr());
  CDBRecord* record = CheckRecord(a.Ptr(), field);
  return record == nullptr || field->GetNull(record);
}

bool W_Field_IsDataNull(void* block) {
  Args a(block);
  CDBField* field = CheckField(a.Ptr());
  CDBRecord* record = CheckRecord(a.Ptr(), field);
  return record == nullptr || field->IsDataNull(record);
}

// The field and record of a Field_ setter; the setter refuses a null record.
// Scripts are never attached or released while the engine calculates: the
// call is refused then, and the cell keeps its script.
void SetCellScript(CDBField* field, CDBRecord* record, const char16_t* text) {
  // A null text means that nothing is done; it does not remove the script the cell has.
  if (field == nullptr || record == nullptr || text == nullptr) return;
  CDatabase* database = field->Table()->Database();
  if (database != nullptr && database->RelIsCalculating()) {
    LogCellError(*field, record->Addr(), u"计算过程中不能设置单元格脚本！\n", 1);
    return;
  }
  // The errors of the compile end with this local list, so the script that set the text is not
  // told of them.
  CCompilerErrorList errors;
  field->SetScript(record, text, errors);
}

struct FieldRecord {
  CDBField* field;
  CDBRecord* record;
};
// Takes the first two arguments of a Field_ call and so must run before the others are read. The
// field has a statement of its own because it must be read, and checked, before the record.
FieldRecord TakeFieldRecord(Args& a) {
  CDBField* field = CheckField(a.Ptr());
  return {field, CheckRecord(a.Ptr(), field)};
}

// On a calculation worker a write of another cell waits for the end of the
// wave and answers true; the value goes with it.
template <typename Write>
bool SetOrDefer(const FieldRecord& fr, Write write) {
  // The write may run after the wrapper has returned and its argument block is gone, so it must
  // hold its values by copy and capture no reference. The record is handed to it when it runs.
  // True from a deferred write says only that it was put off, not that the field accepted the
  // value.
  CDBField* const field = fr.field;
  if (DeferOtherCellWrite(field, fr.record, [field, write](CDBRecord* r) { write(field, r); })) return true;
  return write(field, fr.record);
}

bool W_Field_SetNull(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  return SetOrDefer(fr, [](CDBField* f, CDBRecord* r) { return f->SetNull(r); });
}
bool W_Field_SetBool(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const bool v = a.Bool();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetBool(r, v); });
}
bool W_Field_SetInteger(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const int32_t v = a.Int();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetInteger(r, v); });
}
bool W_Field_SetInt64(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const int64_t v = a.Int64();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetInt64(r, v); });
}
bool W_Field_SetDouble(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const double v = a.Double();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetDouble(r, v); });
}
bool W_Field_SetVector2d(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  // Ref has copied the vector, so the lambda carries the value and not an address in the script's
  // memory.
  const auto v = a.Ref<CVec2<double>>();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetVector2d(r, v); });
}
bool W_Field_SetVector3d(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const auto v = a.Ref<CVec3<double>>();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetVector3d(r, v); });
}
bool W_Field_SetBox(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const auto v = a.Ref<CBox3<double>>();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetBox(r, v); });
}
// Geometry cells have no setter yet: the call is checked and refused.
bool W_Field_SetGeometry(void* block) {
  Args a(block);
  // Called for its checks, which throw on a bad field or record; the pair itself is not used.
  TakeFieldRecord(a);
  return false;
}
bool W_Field_SetString(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  bool isNull = false;
  // Copied, because a view of the script's object might not last until a deferred write. isNull
  // travels beside the text so that a null string and an empty one stay different when written.
  const std::u16string text(TextOf(a.Obj(), isNull));
  return SetOrDefer(fr, [isNull, text](CDBField* f, CDBRecord* r) {
    return f->SetString(r, isNull ? nullptr : text.c_str());
  });
}
bool W_Field_SetStream(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  auto* stream = StreamOf(a.Obj());
  if (stream == nullptr) {
    // No object, or an object that is no stream, is written as a null stream. The cast names the
    // overload that is meant.
    return SetOrDefer(fr, [](CDBField* f, CDBRecord* r) { return f->SetStream(r, static_cast<CStream*>(nullptr)); });
  }
  // A deferred write keeps the bytes: the script's stream may be gone by then.
  if (CurrentWaveDeferral() != nullptr) {
    // During a wave the bytes are copied in any case, also when SetOrDefer then finds that the
    // write can be done at once.
    std::string bytes(reinterpret_cast<const char*>(stream->GetBytes()), static_cast<size_t>(stream->GetLength()));
    return SetOrDefer(fr, [bytes](CDBField* f, CDBRecord* r) {
      return f->SetStream(r, bytes.data(), static_cast<int>(bytes.size()));
    });
  }
  // Outside a wave the write happens before the wrapper returns, so the script's own stream can be
  // passed on without a copy.
  return fr.field->SetStream(fr.record, stream);
}
bool W_Field_SetCoord3(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  const auto v = a.Ref<CCoord3<double>>();
  return SetOrDefer(fr, [v](CDBField* f, CDBRecord* r) { return f->SetCoord3(r, v); });
}

exevo::IObject* W_Field_CreateScript(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  // A cell without a script gives null here, and one with an empty script gives an empty string.
  if (!HasScript(fr.field, fr.record)) return nullptr;
  return NewScriptString(CreateScriptText(fr.field, fr.record));
}

void W_Field_SetScript(void* block) {
  Args a(block);
  FieldRecord fr = TakeFieldRecord(a);
  bool isNull = false;
  const std::u16string text(TextOf(a.Obj(), isNull));
  // A null string object is handed on as null and leaves the cell's script alone.
  SetCellScript(fr.field, fr.record, isNull ? nullptr : text.c_str());
}

bool W_Database_IsUndoing(void* block) {
  Args a(block);
  return CheckDatabase(a.Ptr())->IsUndoing();
}
bool W_Database_IsRedoing(void* block) {
  Args a(block);
  return CheckDatabase(a.Ptr())->IsRedoing();
}
void W_Database_AddEditError(void* block) {
  Args a(block);
  CDatabase* database = CheckDatabase(a.Ptr());
  bool isNull = false;
  const std::u16string_view text = TextOf(a.Obj(), isNull);
  // A null message is recorded as an empty one: the edit still fails.
  AddEditError(database, text);
}
bool W_Database_GetViewState(void* block) {
  Args a(block);
  // Only the database argument is read and checked; the answer is false whatever the rest of the
  // block holds.
  CheckDatabase(a.Ptr());
  return false;
}

int32_t W_FilterManager_Add(void* block) {
  Args a(block);
  CFilterManager* manager = CheckFilterManager(a.Ptr());
  const void* data = a.Ptr();
  const int32_t count = a.Int();
  const int size = manager->FilterSize();
  // A whole filter must lie between data and the end of the run's memory: with a filter size of 16
  // and 12 bytes left the call is refused. The test on size comes first because a negative int
  // would turn into a huge size_t in the comparison.
  if (size > 0 && RunBytesFrom(data) < static_cast<size_t>(size)) throw kBuiltinPointerError;
  return manager->Add(data, count, true);
}
void W_FilterManager_Delete(void* block) {
  Args a(block);
  CFilterManager* manager = CheckFilterManager(a.Ptr());
  // Read into a variable first, so that the id is taken before the count that stands in the call.
  const int32_t id = a.Int();
  manager->Delete(id, a.Int(), true);
}
void W_FilterManager_AddRefCount(void* block) {
  Args a(block);
  CFilterManager* manager = CheckFilterManager(a.Ptr());
  const int32_t id = a.Int();
  manager->AddRefCount(id, a.Int(), true);
}

exevo::IObject* W_DoubleToString(void* block) { return NewScriptString(DoubleText(Args(block).Double())); }
exevo::IObject* W_DoubleToStringEx(void* block) {
  Args a(block);
  // The value precedes the precision in the block and so has to be read in a statement of its own.
  const double v = a.Double();
  return NewScriptString(DoubleTextEx(v, a.Int()));
}
exevo::IObject* W_IntToString(void* block) { return NewScriptString(IntText(Args(block).Int())); }
exevo::IObject* W_Int64ToString(void* block) { return NewScriptString(Int64Text(Args(block).Int64())); }
bool W_SameString(void* block) {
  Args a(block);
  exevo::IObject* x = a.Obj();
  return SameText(x, a.Obj());
}
// Gives back the pointer it was handed without reading through it.
void* W_TestModel(void* block) { return Args(block).Ptr(); }
bool W_ContainString(void* block) {
  Args a(block);
  exevo::IObject* x = a.Obj();
  return ContainsText(x, a.Obj());
}

// The text must end inside the run's memory: nothing past it is read.
exevo::IObject* W_VoidToString(void* block) {
  const char* p = static_cast<const char*>(Args(block).Ptr());
  // Whole units only: 7 bytes left in the run's memory give 3 units, and the odd byte is never
  // read.
  const size_t units = RunBytesFrom(p) / 2;
  std::u16string text;
  for (size_t i = 0;; ++i) {
    // Tested before the load, so a text that reaches the end of the memory without a zero throws
    // instead of being read further. A zero in the very last unit is still accepted.
    if (i == units) throw kBuiltinPointerError;
    const char16_t c = utilon::Load<char16_t>(p + 2 * i);
    if (c == 0) break;
    text.push_back(c);
  }
  return NewScriptString(text);
}

double W_Sqrt(void* block) { return std::sqrt(Args(block).Double()); }
double W_Sin(void* block) { return std::sin(Args(block).Double()); }
double W_Cos(void* block) { return std::cos(Args(block).Double()); }
// The factor is pi / 180, so 180 degrees give pi. The exported DegToRad repeats it, and the two
// have to stay equal.
double W_DegToRad(void* block) { return Args(block).Double() * 0.017453292519943295; }
double W_Tan(void* block) { return std::tan(Args(block).Double()); }
// The standard library has no cotangent, hence the reciprocal. An argument of 0 raises no error;
// it gives infinity in IEEE arithmetic.
double W_Cot(void* block) { return 1.0 / std::tan(Args(block).Double()); }
double W_Pow(void* block) {
  Args a(block);
  const double x = a.Double();
  return std::pow(x, a.Double());
}

// The view-data functions take their arguments and do nothing.
void W_ViewData(void* block) { (void)block; }

// The handle of the cell being calculated: one the call's parameter node
// lent, whose field belongs to the run's database. A node's handle between
// its calls names no field and is refused as a freed one is.
CThisFieldRecord* CheckThisFieldRecord(void* p) {
  // The handle may be known in either of two places, among those lent by a parameter node or among
  // the live handles. Both are asked before p is read as a CThisFieldRecord.
  Require(IsLentThisFieldRecord(p) || (p != nullptr && IsLiveHandle(p, LiveHandleKind::kThisFieldRecord)));
  auto* handle = static_cast<CThisFieldRecord*>(p);
  Require(handle->m_Field != nullptr);
  CDatabase* run = RunDatabase();
  if (run != nullptr && handle->m_Field != nullptr) Require(DatabaseOfTable(handle->m_Field->Table()) == run);
  return handle;
}

void W_TFR_SetNull(void* block) {
  Args a(block);
  // The handle stands for the cell being calculated, so this group calls it directly, without the
  // SetOrDefer step that the Field_ wrappers take for writes of other cells. These wrappers return
  // nothing, so a script learns no result from them.
  CheckThisFieldRecord(a.Ptr())->SetNull();
}
void W_TFR_SetBool(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetBool(a.Bool());
}
void W_TFR_SetInteger(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetInteger(a.Int());
}
void W_TFR_SetInt64(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetInt64(a.Int64());
}
void W_TFR_SetDouble(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetDouble(a.Double());
}
void W_TFR_SetVector2d(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetVector2d(a.Ref<CVec2<double>>());
}
void W_TFR_SetVector3d(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetVector3d(a.Ref<CVec3<double>>());
}
void W_TFR_SetBox(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetBox(a.Ref<CBox3<double>>());
}
// Geometry cells have no setter yet: the handle is checked, nothing written.
void W_TFR_SetGeometry(void* block) {
  Args a(block);
  CheckThisFieldRecord(a.Ptr());
}
void W_TFR_SetString(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  bool isNull = false;
  // The copy supplies the terminator that c_str needs and the view does not promise, and it lasts
  // until the call below is over.
  const std::u16string text(TextOf(a.Obj(), isNull));
  h->SetString(isNull ? nullptr : text.c_str());
}
void W_TFR_SetStream(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  // StreamOf answers null for an object that is no stream, and that null is passed on to the
  // handle.
  h->SetStream(StreamOf(a.Obj()));
}
void W_TFR_SetCoord3(void* block) {
  Args a(block);
  CThisFieldRecord* h = CheckThisFieldRecord(a.Ptr());
  h->SetCoord3(a.Ref<CCoord3<double>>());
}

struct Entry {
  const char16_t* name;
  // The wrappers return different types (nothing, bool, int32_t, double or a pointer), and the
  // void* drops that. Whoever calls through it must know the return type from elsewhere, so
  // changing one here is not caught by the compiler.
  void* wrapper;
};

template <class F>
void* Address(F* f) {
  // C++ leaves it to the implementation whether a function pointer can be cast to void*. Platforms
  // that look up functions by name in shared libraries rely on the same conversion.
  return reinterpret_cast<void*>(f);
}

// One row per script function. The size is fixed by kBuiltinCount: a row too many does not
// compile, but a row too few leaves a null name and wrapper at the end, so the constant must
// change with the table. Several names share one wrapper, for example the five geometry setters of
// each group and the view-data functions.
const Entry kEntries[kBuiltinCount] = {
    {u"ThisFieldRecord_SetNull", Address(W_TFR_SetNull)},
    {u"ThisFieldRecord_SetBool", Address(W_TFR_SetBool)},
    {u"ThisFieldRecord_SetInteger", Address(W_TFR_SetInteger)},
    {u"ThisFieldRecord_SetInt64", Address(W_TFR_SetInt64)},
    {u"ThisFieldRecord_SetDouble", Address(W_TFR_SetDouble)},
    {u"ThisFieldRecord_SetVector2d", Address(W_TFR_SetVector2d)},
    {u"ThisFieldRecord_SetVector3d", Address(W_TFR_SetVector3d)},
    {u"ThisFieldRecord_SetBox", Address(W_TFR_SetBox)},
    {u"ThisFieldRecord_SetCurve2d", Address(W_TFR_SetGeometry)},
    {u"ThisFieldRecord_SetCurve3d", Address(W_TFR_SetGeometry)},
    {u"ThisFieldRecord_SetSurface", Address(W_TFR_SetGeometry)},
    {u"ThisFieldRecord_SetPolygon", Address(W_TFR_SetGeometry)},
    {u"ThisFieldRecord_SetBody", Address(W_TFR_SetGeometry)},
    {u"ThisFieldRecord_SetString", Address(W_TFR_SetString)},
    {u"ThisFieldRecord_SetStream", Address(W_TFR_SetStream)},
    {u"ThisFieldRecord_SetCoord3", Address(W_TFR_SetCoord3)},
    {u"ThisFieldRecord_AddTrianglesViewData", Address(W_ViewData)},
    {u"ThisFieldRecord_AddLinesViewData", Address(W_ViewData)},
    {u"ThisFieldRecord_AddPolygonWireframeViewData", Address(W_ViewData)},
    {u"ThisFieldRecord_AddCurve3dViewData", Address(W_ViewData)},
    {u"ThisFieldRecord_AddWorldPositionPixelTextViewData", Address(W_ViewData)},
    {u"Field_IsNull", Address(W_Field_IsNull)},
    {u"Field_IsDataNull", Address(W_Field_IsDataNull)},
    {u"Field_SetNull", Address(W_Field_SetNull)},
    {u"Field_SetBool", Address(W_Field_SetBool)},
    {u"Field_SetInteger", Address(W_Field_SetInteger)},
    {u"Field_SetInt64", Address(W_Field_SetInt64)},
    {u"Field_SetDouble", Address(W_Field_SetDouble)},
    {u"Field_SetVector2d", Address(W_Field_SetVector2d)},
    {u"Field_SetVector3d", Address(W_Field_SetVector3d)},
    {u"Field_SetBox", Address(W_Field_SetBox)},
    {u"Field_SetCurve2d", Address(W_Field_SetGeometry)},
    {u"Field_SetCurve3d", Address(W_Field_SetGeometry)},
    {u"Field_SetSurface", Address(W_Field_SetGeometry)},
    {u"Field_SetPolygon", Address(W_Field_SetGeometry)},
    {u"Field_SetBody", Address(W_Field_SetGeometry)},
    {u"Field_SetString", Address(W_Field_SetString)},
    {u"Field_SetStream", Address(W_Field_SetStream)},
    {u"Field_SetCoord3", Address(W_Field_SetCoord3)},
    {u"Field_CreateScript", Address(W_Field_CreateScript)},
    {u"Field_SetScript", Address(W_Field_SetScript)},
    {u"Database_IsUndoing", Address(W_Database_IsUndoing)},
    {u"Database_IsRedoing", Address(W_Database_IsRedoing)},
    {u"Database_AddEditError", Address(W_Database_AddEditError)},
    {u"Database_GetViewState", Address(W_Database_GetViewState)},
    {u"FilterManager_Add", Address(W_FilterManager_Add)},
    {u"FilterManager_Delete", Address(W_FilterManager_Delete)},
    {u"FilterManager_AddRefCount", Address(W_FilterManager_AddRefCount)},
    {u"DoubleToString", Address(W_DoubleToString)},
    {u"DoubleToStringEx", Address(W_DoubleToStringEx)},
    {u"IntToString", Address(W_IntToString)},
    {u"Int64ToString", Address(W_Int64ToString)},
    {u"SameString", Address(W_SameString)},
    {u"TestModel", Address(W_TestModel)},
    {u"ContainString", Address(W_ContainString)},
    {u"VoidToString", Address(W_VoidToString)},
    {u"Sqrt", Address(W_Sqrt)},
    {u"Sin", Address(W_Sin)},
    {u"Cos", Address(W_Cos)},
    {u"DegToRad", Address(W_DegToRad)},
    {u"Tan", Address(W_Tan)},
    {u"Cot", Address(W_Cot)},
    {u"Pow", Address(W_Pow)},
};

// Copies the name column out of the table, so names[i] belongs to kEntries[i]. The array is static
// because its address is handed out and must outlive the call.
const char16_t* const* MakeNames() {
  static const char16_t* names[kBuiltinCount];
  for (int i = 0; i < kBuiltinCount; ++i) names[i] = kEntries[i].name;
  return names;
}

}  // namespace

const char16_t* const* BuiltinNames() {
  // Filled on the first call; C++ runs the initialiser of a local static once, even when several
  // threads arrive together.
  static const char16_t* const* names = MakeNames();
  return names;
}

void RegisterBuiltins(CCompiler& compiler) {
  for (const Entry& e : kEntries) compiler.RegisterFunc(e.name, e.wrapper);
}

std::u16string DoubleText(double value) {
  const std::string s = DoubleNarrow(value);
  return Widen(s.data(), s.size());
}

// Rounds the 15-digit text to at most `precision` decimals. It works on the decimal digits and not
// on the number, so a 5 rounds away from zero: 2.675 with 2 decimals gives 2.68, although the
// double lies slightly below 2.675.
std::u16string DoubleTextEx(double value, int precision) {
  std::string s = DoubleNarrow(value);
  const std::u16string unchanged = Widen(s.data(), s.size());
  int point = -1;
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    // An exponent met before any point, as in 1e+20, means that there is no fraction to shorten.
    if (s[i] == 'E' || s[i] == 'e') return unchanged;
    if (s[i] == '.') {
      point = i;
      break;
    }
  }
  // A whole number has no point and comes back as it is, and so does any value when the precision
  // is negative.
  if (point < 0 || precision < 0) return unchanged;
  // The run of digits stops at the end of the text or at an exponent, which therefore survives the
  // cut: 1.25e+20 with one decimal becomes 1.3e+20.
  int fractionEnd = point + 1;
  while (fractionEnd < static_cast<int>(s.size()) && Digit(s[fractionEnd])) ++fractionEnd;
  if (precision == 0) {
    // The first decimal decides. For 2.5 the carry starts at the 2 and makes 3.5, and the erase
    // below leaves 3.
    if (point + 1 < fractionEnd && RoundsUp(s[point + 1])) {
      // 9.5 becomes 10.5 with a shift of 1. Without moving both indices along, the erase would
      // begin at the 0 and not at the point.
      const int shift = CarryFrom(s, point - 1);
      point += shift;
      fractionEnd += shift;
    }
    s.erase(point, fractionEnd - point);
    return Widen(s.data(), s.size());
  }
  // The text is only ever shortened: 1.5 with 3 decimals stays 1.5, and no zeros are added.
  if (fractionEnd - (point + 1) <= precision) return unchanged;
  // Index of the last decimal to keep. The test above made sure that another digit follows it, so
  // s[last + 1] below is a digit of the fraction.
  int last = point + precision;
  if (RoundsUp(s[last + 1])) {
    // 9.996 with 2 decimals becomes 10.006 and every index moves by one, last from 3 to 4. The cut
    // then gives 10.00, and the zeros and the point are dropped after it, which leaves 10.
    const int shift = CarryFrom(s, last);
    point += shift;
    last += shift;
    fractionEnd += shift;
  }
  // Rounding can leave zeros at the end, which go as well: 1.104 with 2 decimals is cut to 1.10
  // and ends as 1.1.
  s.erase(last + 1, fractionEnd - (last + 1));
  while (last > point && s[last] == '0') s.erase(last--, 1);
  // All decimals were zeros, so the point has nothing behind it and is removed too.
  if (last == point) s.erase(point, 1);
  return Widen(s.data(), s.size());
}

}  // namespace qor

// ---------------------------------------------------------------------------
// Registration when the library loads (g_Compiler is constructed first).

class CRegAPIRegister {
 public:
  CRegAPIRegister() { qor::RegisterBuiltins(qor::g_Compiler); }
};

namespace {
// Must stay below kEntries: globals of one source file are initialised from top to bottom, so the
// table is filled when this constructor walks it.
CRegAPIRegister g_RegAPIRegister;
}  // namespace

// ---------------------------------------------------------------------------
// The exported plain forms

using namespace qor;

extern "C" {

// The exported forms take typed arguments in place of a block and do not run the wrappers' checks,
// so the caller has to pass a live handle.
void ThisFieldRecord_SetNull(CThisFieldRecord* handle) { handle->SetNull(); }
void ThisFieldRecord_SetBool(CThisFieldRecord* handle, bool value) { handle->SetBool(value); }
void ThisFieldRecord_SetInteger(CThisFieldRecord* handle, int value) { handle->SetInteger(value); }
void ThisFieldRecord_SetInt64(CThisFieldRecord* handle, int64_t value) { handle->SetInt64(value); }
void ThisFieldRecord_SetDouble(CThisFieldRecord* handle, double value) { handle->SetDouble(value); }
void ThisFieldRecord_SetVector2d(CThisFieldRecord* handle, const CVec2<double>& value) { handle->SetVector2d(value); }
void ThisFieldRecord_SetVector3d(CThisFieldRecord* handle, const CVec3<double>& value) { handle->SetVector3d(value); }
void ThisFieldRecord_SetBox(CThisFieldRecord* handle, const CBox3<double>& value) { handle->SetBox(value); }
void ThisFieldRecord_SetString(CThisFieldRecord* handle, CString* value) { handle->SetString(value); }
void ThisFieldRecord_SetStream(CThisFieldRecord* handle, CStream* value) { handle->SetStream(value); }
void ThisFieldRecord_SetCoord3(CThisFieldRecord* handle, const CCoord3<double>& value) { handle->SetCoord3(value); }

// As in the wrapper, a null record reads as null; the field itself must not be null.
bool Field_IsNull(CDBField* field, CDBRecord* record) { return record == nullptr || field->GetNull(record); }
bool Field_IsDataNull(CDBField* field, CDBRecord* record) { return record == nullptr || field->IsDataNull(record); }
// The exported setters call the field directly, without the SetOrDefer step of the wrappers, and
// return the field's own answer.
bool Field_SetNull(CDBField* field, CDBRecord* record) { return field->SetNull(record); }
bool Field_SetBool(CDBField* field, CDBRecord* record, bool value) { return field->SetBool(record, value); }
bool Field_SetInteger(CDBField* field, CDBRecord* record, int value) { return field->SetInteger(record, value); }
bool Field_SetInt64(CDBField* field, CDBRecord* record, int64_t value) { return field->SetInt64(record, value); }
bool Field_SetDouble(CDBField* field, CDBRecord* record, double value) { return field->SetDouble(record, value); }
bool Field_SetVector2d(CDBField* field, CDBRecord* record, const CVec2<double>& value) {
  return field->SetVector2d(record, value);
}
bool Field_SetVector3d(CDBField* field, CDBRecord* record, const CVec3<double>& value) {
  return field->SetVector3d(record, value);
}
bool Field_SetBox(CDBField* field, CDBRecord* record, const CBox3<double>& value) {
  return field->SetBox(record, value);
}
bool Field_SetString(CDBField* field, CDBRecord* record, CString* value) {
  // A null string is passed on as a null text, which keeps it apart from an empty one.
  return field->SetString(record, value ? value->GetText() : nullptr);
}
bool Field_SetStream(CDBField* field, CDBRecord* record, CStream* value) { return field->SetStream(record, value); }
bool Field_SetCoord3(CDBField* field, CDBRecord* record, const CCoord3<double>& value) {
  return field->SetCoord3(record, value);
}

// The result is a new object that passes to the caller. Null means that the cell has no script or
// that memory ran out, and only the second case is logged.
CString* Field_CreateScript(CDBField* field, CDBRecord* record) {
  try {
    if (!HasScript(field, record)) return nullptr;
    return NewString(CreateScriptText(field, record));
  } catch (const std::bad_alloc&) {
    LogNoMemory(u"Field_CreateScript");
    return nullptr;
  }
}

void Field_SetScript(CDBField* field, CDBRecord* record, CString* script) {
  // Goes through the same function as the script wrapper, so the refusal during a calculation and
  // the meaning of a null text hold here too.
  SetCellScript(field, record, script != nullptr ? script->GetText() : nullptr);
}

bool Database_IsUndoing(CDatabase* database) { return database->IsUndoing(); }
bool Database_IsRedoing(CDatabase* database) { return database->IsRedoing(); }

void Database_AddEditError(CDatabase* database, CString* error) {
  try {
    // A null error becomes an empty view and is recorded as an empty message.
    AddEditError(database, error ? error->View() : std::u16string_view());
  } catch (const std::bad_alloc&) {
    // The edit error itself is not recorded in this case; the log line is what remains of it.
    LogNoMemory(u"Database_AddEditError");
  }
}

bool Database_GetViewState(CDatabase* database, int id, void* viewState) {
  (void)database;
  (void)id;
  (void)viewState;
  return false;
}

int FilterManager_Add(CFilterManager* manager, void* data, int refCount) { return manager->Add(data, refCount, true); }
void FilterManager_Delete(CFilterManager* manager, int id, int refCount) { manager->Delete(id, refCount, true); }
void FilterManager_AddRefCount(CFilterManager* manager, int id, int refCount) {
  manager->AddRefCount(id, refCount, true);
}

CString* DoubleToString(double d) {
  try {
    // Formatting and the new string both allocate, so both stand inside the try block.
    return NewString(DoubleText(d));
  } catch (const std::bad_alloc&) {
    LogNoMemory(u"DoubleToString");
    return nullptr;
  }
}
CString* DoubleToStringEx(double value, int precision) { return NewString(DoubleTextEx(value, precision)); }
CString* IntToString(int d) { return NewString(IntText(d)); }
CString* Int64ToString(int64_t d) { return NewString(Int64Text(d)); }
// Uses the CString overload of TextOf, so null strings are treated as in the script wrapper.
bool SameString(CString* a, CString* b) { return SameText(a, b); }
CDBModel* TestModel(CDBModel* model) { return model; }
bool ContainString(CString* a, CString* b) { return ContainsText(a, b); }
// Null gives an empty string. Otherwise the units are read up to the first zero, so the caller's
// text must be terminated.
CString* VoidToString(void* data) { return NewString(data ? static_cast<const char16_t*>(data) : u""); }
double Sqrt(double d) { return std::sqrt(d); }
double Sin(double d) { return std::sin(d); }
double Cos(double d) { return std::cos(d); }
double DegToRad(double d) { return d * 0.017453292519943295; }
double Tan(double d) { return std::tan(d); }
double Cot(double d) { return 1.0 / std::tan(d); }
double Pow(double x, double y) { return std::pow(x, y); }

}  // extern "C"
