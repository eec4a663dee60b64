// The value road of every typed write of a cell: the public setters (one
// undoable edit each), the inner setters that keep indexes, commands, events
// and the relationship hooks consistent around the raw write inside the
// caller's edit, and the raw forwarders.
#include <cmath>
#include <cstring>
#include <vector>

#include "field/field.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/combindex.h"
#include "table/recordcommands.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// RunInEdit closes each edit with this pair of captions, whether the write went through or threw,
// so the captions do not depend on the type of the value.
constexpr const WChar* kUndoCaption = u"撤销 修改记录";
constexpr const WChar* kRedoCaption = u"重复 修改记录";

// The tolerance lets rounding invert a box slightly: min.x = 1 with max.x = 0.99995 still passes,
// since 1 <= 1.00005, while max.x = 0.9 fails. InnerSetBox treats a box that fails here as a null,
// not as an error.
bool BoxIsValid(const CBox3<double>& b) {
  // Written so that a NaN fails the test.
  return b.min.x <= b.max.x + 0.0001 && b.min.y <= b.max.y + 0.0001 && b.min.z <= b.max.z + 0.0001;
}

bool HasNaN(const CVec3<double>& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

// One bad component in any of the four vectors spoils the whole value. SetCoord3 uses this to
// refuse with a report, InnerSetCoord3 to return without touching the cell.
bool HasNaN(const CCoord3<double>& c) {
  return HasNaN(c.origin) || HasNaN(c.xAxis) || HasNaN(c.yAxis) || HasNaN(c.zAxis);
}

// A cell's bytes kept across a write: on the stack for the usual widths,
// so that a write allocates nothing.
class CellCopy {
 public:
  // A width of zero or less is kept as size 0, which turns PutBack into a no-op.
  void Take(const char* cell, int width) {
    size_ = width > 0 ? static_cast<size_t>(width) : 0;
    // Exactly 128 bytes still fit on the stack; 129 go to the vector. PutBack picks its source
    // with the same comparison, so the two must change together.
    if (size_ > sizeof small_) wide_.assign(cell, cell + size_);
    else if (size_ > 0) std::memcpy(small_, cell, size_);
  }
  // The cell must be at least as wide as the one given to Take, because the width is not passed
  // again.
  void PutBack(char* cell) const {
    if (size_ == 0) return;
    std::memcpy(cell, size_ > sizeof small_ ? wide_.data() : small_, size_);
  }

 private:
  size_t size_ = 0;
  // Left uninitialised on purpose of cost: only the first size_ bytes mean something, and only
  // after a Take of 1 to 128 bytes.
  char small_[128];
  std::vector<char> wide_;
};

}  // namespace

// What differs between the members of the road.
struct CDBField::RoadRules {
  // A dirty per-cell script makes the write a computed one (no events).
  bool computedStep = true;
  // The old value leaves the index (only ever when the cell was not null).
  bool deleteOld = true;
  // The new value enters the index.
  bool insertNew = true;
  // The combined indexes follow.
  bool combIndex = false;
  // A record not yet added still raises the update events.
  bool eventsWhenAlone = false;
};

// A record may belong to another table than this field does. The field at the same index of the
// record's table then stands in for this one. An index equal to FieldCount is already out of range
// and gives null, which the public setters turn into a refusal before any edit opens.
CDBField* CDBField::RecordField(CDBRecord* record) {
  CDBTable* own = record->Table();
  if (own == nullptr || own == table_) return this;
  if (index_ >= own->FieldCount()) {
    own->GetField(index_);  // logs the bad index
    return nullptr;
  }
  return own->GetField(index_);
}

// A script id below -1 marks the cell as dirty, and the mapping -id - 2 turns it back into a plain
// id: -2 becomes 0, -5 becomes 3. Ids from -1 upwards are left alone and the write counts as an
// ordinary one. Because the slot is flipped here, a second call for the same cell answers false.
bool CDBField::TakeComputedWrite(CDBRecord* record) {
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->HasFieldCalculator()) return false;
  char* slot = own->GetScriptPtr(record);
  const int32_t id = utilon::Load<int32_t>(slot);
  if (id >= -1) return false;
  utilon::Store<int32_t>(slot, -id - 2);
  MarkRecordChanged(record);
  return true;
}

template <typename Unchanged, typename Write>
void CDBField::RunValueRoad(CDBRecord* record, const RoadRules& rules, Unchanged&& unchanged,
                            Write&& write) {
  // This runs before the unchanged test, so a dirty script mark is taken off even when the new
  // value equals the old one and nothing else happens.
  const bool computed = rules.computedStep && TakeComputedWrite(record);
  const bool wasNull = GetNull(record);
  // An unchanged value ends the road before events, index steps and commands. The integer setters
  // also check their constraints inside this call, so a throw from there leaves the value and the
  // indexes as they were.
  if (unchanged(wasNull)) return;
  CDBField* own = FieldOfRecordTable(record);
  CSchemaDatabase* db = table_->SchemaDatabase();
  // An alone record gets the bare write: no index step, no command and no relationship hook.
  // Events are raised only if the rules ask for them and a database is there to receive them.
  if (record->IsAlone()) {
    if (!rules.eventsWhenAlone || db == nullptr) {
      write();
      return;
    }
    db->BeforeUpdateRecord(own->Table(), own, record, false);
    write();
    db->AfterUpdateRecord(own->Table(), own, record);
    return;
  }
  if (!computed && db != nullptr) db->BeforeUpdateRecord(own->Table(), own, record, false);
  // The index call receives only the record and no key, so it has to run while the cell still
  // holds the old value. The flag is kept because restore must put back exactly what was taken
  // out.
  const bool removed = !wasNull && rules.deleteOld;
  if (removed) own->RDeleteFromIndexTree(record);
  // Stays null without a database, with the log off or with logging paused for this field.
  // AfterUpdate and ErrorUpdate are called with that null as well.
  CUpdateRecordCommand* command = nullptr;
  if (db != nullptr && db->LogEnabled() && !db->IsPausedCmdLog(kUpdateRecordCommandType, record, own)) {
    command = BeforeUpdate(record, false);
  }
  // The cell as it was, so that a refused write can be taken back whether
  // or not a command would undo it. Variable-length cells name stored items
  // and cannot be put back byte for byte; they have no index steps.
  const bool restorable = !IsVarLenField();
  // Built before the write and finished after it, so that it sees the cell in both states. Moving
  // this line below the write would lose the old combined key.
  CDBBPTreeCombIndex::KeyMove combKeys(own, record);
  CellCopy before;
  bool beforeNullBit = false;
  if (restorable) {
    before.Take(GetCellPtr(record), Width());
    beforeNullBit = GetNullBit(record);
  }
  // The bytes and the null bit go back first and the index entry last, since the index insert
  // works from the record as it then stands. A cell that was null had no entry removed, so none is
  // added.
  auto restore = [&] {
    if (!restorable) return;
    before.PutBack(GetCellPtr(record));
    SetNullBit(record, beforeNullBit);
    MarkRecordChanged(record);
    if (removed) own->InsertToIndexTree(record);
  };
  try {
    own->RUpdateRel_BeforeUpdateRecord(record);
    write();
    own->RUpdateRel_AfterUpdateRecord(record);
  } catch (...) {
    // Undo the cell before the command is failed, then rethrow: RunInEdit still has to close the
    // edit, and the caller must learn of the failure.
    restore();
    ErrorUpdate(command);
    throw;
  }
  bool refused = false;
  // A refusal here, such as a duplicate in a unique index, is no exception. The old value is
  // restored, the command is failed and then cleared, so that AfterUpdate below does not receive
  // it a second time.
  if (rules.insertNew && !own->RInsertToIndexTree(record)) {
    refused = true;
    restore();
    ErrorUpdate(command);
    command = nullptr;
  }
  if (!refused && !combKeys.Finish()) {
    refused = true;
    // The new value is already in the field's own index and must leave it while the cell still
    // holds it. For a change from 1 to 5 the order is: 1 out, 5 in, combined key refused, 5 out,
    // cell back to 1, 1 in again.
    if (rules.insertNew) own->DeleteFromIndexTree(record);
    restore();
    ErrorUpdate(command);
    command = nullptr;
    if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"组合索引写入失败"));
  }
  AfterUpdate(command, record);
  if (rules.combIndex && !refused) own->UpdateCombIndexTree(record);
  // Raised after a refusal too, so that the BeforeUpdateRecord above gets its counterpart whenever
  // the road reaches this point.
  if (!computed && db != nullptr) db->AfterUpdateRecord(own->Table(), own, record);
}

template <typename Same, typename Write>
void CDBField::RunMarkedRoad(CDBRecord* record, bool valued, Same&& same, Write&& write) {
  // For types whose null travels as a marked value, such as a NaN or a page of -1; valued is false
  // for such a mark. The mark must not become an index key, so insertNew follows valued.
  RoadRules rules;
  rules.insertNew = valued;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        // A null cell is unchanged only by another null mark. A cell with a value is compared
        // through same only when the new one is a value too. Writing NaN over 2.5 therefore counts
        // as a change: 2.5 leaves the index and nothing enters it.
        if (wasNull) return !valued;
        return valued && same();
      },
      write);
}

template <typename Inner>
bool CDBField::RunInEdit(CDBRecord* record, const WChar* failure, int flag, bool brk,
                         Inner&& inner) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr) {
    // Bare storage: no edit, no log; the road runs on its own.
    inner();
    return true;
  }
  // Each path below must reach exactly one EndEdit, or the edit depth stays raised for later
  // callers.
  db->BeginEdit();
  try {
    // The pause ends with the try block, so it is already lifted when EndEdit runs, on the normal
    // path as well as on a throw.
    CalculationPause pause(db);
    inner();
  } catch (...) {
    db->EndEdit(kUndoCaption, kRedoCaption);
    throw;
  }
  // The inner write may have run without complaint and the setter still fails: the result is the
  // one of EndEdit. Only this failure is reported here; a throw passes on without a cell report
  // from this function.
  if (db->EndEdit(kUndoCaption, kRedoCaption)) return true;
  ReportCellError(record, failure, flag);
  if (brk) BreakIfConfigured();
  return false;
}

template <typename Inner>
bool CDBField::RunPublicSetter(CDBRecord* record, const WChar* failure, int flag, bool brk,
                               Inner&& inner) {
  // BeforeSetValue runs inside the edit and ahead of the road, so its changes belong to the same
  // edit as the value.
  return RunInEdit(record, failure, flag, brk, [&] {
    BeforeSetValue(record);
    inner();
  });
}

// ---- public setters -----------------------------------------------------------

bool CDBField::SetInteger(CDBRecord* record, int32_t value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  // An equal value returns true without opening an edit. Script fields skip this shortcut, so that
  // an equal value still passes through BeforeSetValue.
  if (!IsScriptField() && !GetNull(record) && SameIntegerValue(record, value)) return true;
  // Checked before the edit opens, which is why the inner setter is called with check = false.
  if (!CheckSetIntegerConstraints(record, value)) return false;
  return RunPublicSetter(record, u"该单元格设置int值后解算失败！\n", 1, false,
                         [&] { InnerSetInteger(record, value, false); });
}

bool CDBField::SetInt64(CDBRecord* record, int64_t value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  if (!IsScriptField() && !GetNull(record) && SameInt64Value(record, value)) return true;
  if (!CheckSetInt64Constraints(record, value)) return false;
  return RunPublicSetter(record, u"该单元格设置int64值后解算失败！\n", 1, false,
                         [&] { InnerSetInt64(record, value, false); });
}

// There is no shortcut for an equal value here: the edit opens and closes, and the road inside
// ends early. A NaN empties the cell.
bool CDBField::SetDouble(CDBRecord* record, double value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Double值后解算失败！\n", 1, false,
                         [&] { InnerSetDouble(record, value); });
}

bool CDBField::SetBool(CDBRecord* record, bool value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置bool值后解算失败！\n", 1, false,
                         [&] { InnerSetBool(record, value); });
}

// A null pointer empties the cell.
bool CDBField::SetString(CDBRecord* record, const WChar* text) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置string值后解算失败！\n", 1, true,
                         [&] { InnerSetString(record, text, false); });
}

bool CDBField::SetBox(CDBRecord* record, const CBox3<double>& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Box值后解算失败！\n", 0, true,
                         [&] { InnerSetBox(record, value); });
}

bool CDBField::SetVector2d(CDBRecord* record, const CVec2<double>& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Vector2d值后解算失败！\n", 0, true,
                         [&] { InnerSetVector2d(record, value); });
}

bool CDBField::SetVector3d(CDBRecord* record, const CVec3<double>& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Vector3d值后解算失败！\n", 0, true,
                         [&] { InnerSetVector3d(record, value); });
}

bool CDBField::SetFileAddress(CDBRecord* record, const FileAddress& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置FileAddress值后解算失败！\n", 1, false,
                         [&] { InnerSetFileAddress(record, value); });
}

bool CDBField::SetStream(CDBRecord* record, CStream* stream) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Stream值后解算失败！\n", 0, true,
                         [&] { InnerSetStream(record, stream, false); });
}

bool CDBField::SetStream(CDBRecord* record, const void* bytes, int length) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  return RunPublicSetter(record, u"该单元格设置Stream值后解算失败！\n", 0, true,
                         [&] { InnerSetStream(record, bytes, length, false); });
}

bool CDBField::SetCoord3(CDBRecord* record, const CCoord3<double>& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  // A value with a NaN cannot be stored; refusing it here keeps the cell's
  // script and value as they are.
  if (HasNaN(value)) {
    ReportCellError(record, u"该单元格设置Coord3值失败！\n", 0);
    BreakIfConfigured();
    return false;
  }
  return RunPublicSetter(record, u"该单元格设置Coord3值失败！\n", 0, true,
                         [&] { InnerSetCoord3(record, value); });
}

bool CDBField::SetNull(CDBRecord* record) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  // Refused before the edit opens, so neither the script nor the value of a key cell is touched.
  if (Kind() == FIELDKIND_PRIMARYKEY) {
    ReportCellError(record, u"该单元格为主键字段，不能设空！\n", 0);
    BreakIfConfigured();
    return false;
  }
  // A null expression takes the cell's script place instead of a null.
  return RunInEdit(record, u"该单元格设空后解算失败！\n", 1, false, [&] {
    // This choice is why SetNull uses RunInEdit and not RunPublicSetter: with a null expression,
    // both BeforeSetValue and the null write are skipped.
    if (HasNullExpr()) {
      AttachNullExprScript(record);
      return;
    }
    BeforeSetValue(record);
    InnerSetNull(record);
  });
}

// ---- inner setters -----------------------------------------------------------------

void CDBField::InnerSetInteger(CDBRecord* record, int32_t value, bool check) {
  RoadRules rules;
  rules.combIndex = true;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (!wasNull && SameIntegerValue(record, value)) return true;
        if (check && !CheckSetIntegerConstraints(record, value)) {
          ReportCellError(record, u"外键不存在！\n", 0);
          throw "SetInteger failed";
        }
        return false;
      },
      [&] { DirectSetInteger(record, value); });
}

// Follows the same order as InnerSetInteger: compare, check on request, then write with the
// combined indexes following.
void CDBField::InnerSetInt64(CDBRecord* record, int64_t value, bool check) {
  RoadRules rules;
  rules.combIndex = true;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (!wasNull && SameInt64Value(record, value)) return true;
        if (check && !CheckSetInt64Constraints(record, value)) {
          ReportCellError(record, u"外键不存在！\n", 0);
          throw "SetInt64 failed";
        }
        return false;
      },
      [&] { DirectSetInt64(record, value); });
}

void CDBField::InnerSetDouble(CDBRecord* record, double value) {
  RunMarkedRoad(record, !std::isnan(value), [&] { return SameDoubleValue(record, value); },
                [&] { DirectSetDouble(record, value); });
}

// A bool has no null mark, so a null cell takes a write of false as a real change.
void CDBField::InnerSetBool(CDBRecord* record, bool value) {
  RoadRules rules;
  RunValueRoad(
      record, rules, [&](bool wasNull) { return !wasNull && SameBoolValue(record, value); },
      [&] { DirectSetBool(record, value); });
}

// Text takes no index steps. Null and empty differ here: an empty text on a null cell is not
// unchanged and goes on to the write.
void CDBField::InnerSetString(CDBRecord* record, const WChar* text, bool toTemp) {
  RoadRules rules;
  rules.deleteOld = false;
  rules.insertNew = false;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (wasNull) return text == nullptr;
        return text != nullptr && SameStringValue(record, text);
      },
      [&] { DirectSetString(record, text, toTemp); });
}

void CDBField::InnerSetString(CDBRecord* record, CString* text, bool toTemp) {
  RoadRules rules;
  rules.deleteOld = false;
  rules.insertNew = false;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (wasNull) return text == nullptr;
        return text != nullptr && SameStringValue(record, text);
      },
      [&] { DirectSetString(record, text, toTemp); });
}

// A box that fails BoxIsValid takes the null path: the old box leaves the index and no new key
// enters.
void CDBField::InnerSetBox(CDBRecord* record, const CBox3<double>& value) {
  RunMarkedRoad(record, BoxIsValid(value), [&] { return SameBoxValue(record, value); },
                [&] { DirectSetBox(record, value); });
}

// The x component carries the null mark.
void CDBField::InnerSetVector2d(CDBRecord* record, const CVec2<double>& value) {
  RunMarkedRoad(record, !std::isnan(value.x), [&] { return SameVector2dValue(record, value); },
                [&] { DirectSetVector2d(record, value); });
}

void CDBField::InnerSetVector3d(CDBRecord* record, const CVec3<double>& value) {
  RunMarkedRoad(record, !std::isnan(value.x), [&] { return SameVector3dValue(record, value); },
                [&] { DirectSetVector3d(record, value); });
}

// A page of -1 is the null mark; the offset plays no part in that decision.
void CDBField::InnerSetFileAddress(CDBRecord* record, const FileAddress& value) {
  RunMarkedRoad(record, value.page != -1, [&] { return SameFileAddressValue(record, value); },
                [&] { DirectSetFileAddress(record, value); });
}

void CDBField::InnerSetCoord3(CDBRecord* record, const CCoord3<double>& value) {
  // A direct caller gets no report and no exception, and the cell keeps its old value.
  if (HasNaN(value)) return;
  RoadRules rules;
  RunValueRoad(
      record, rules, [&](bool wasNull) { return !wasNull && SameCoord3Value(record, value); },
      [&] { DirectSetCoord3(record, value); });
}

void CDBField::InnerSetStream(CDBRecord* record, CStream* stream, bool toTemp) {
  RoadRules rules;
  rules.deleteOld = false;
  rules.insertNew = false;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (wasNull) return stream == nullptr;
        return stream != nullptr && SameStreamValue(record, stream);
      },
      [&] { DirectSetStream(record, stream, toTemp); });
}

void CDBField::InnerSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp) {
  // Zero and negative lengths both mean null, and the bytes are then not compared.
  const bool isNull = length <= 0;
  RoadRules rules;
  rules.deleteOld = false;
  rules.insertNew = false;
  RunValueRoad(
      record, rules,
      [&](bool wasNull) {
        if (wasNull) return isNull;
        return !isNull && SameStreamValue(record, bytes, length);
      },
      [&] { DirectSetStream(record, bytes, length, toTemp); });
}

// Does nothing on a cell that is already null. Otherwise the old value leaves the index and
// insertNew is off, because a null is not entered as a key.
void CDBField::InnerSetNull(CDBRecord* record) {
  RoadRules rules;
  rules.insertNew = false;
  RunValueRoad(record, rules, [](bool wasNull) { return wasNull; }, [&] { DirectSetNull(record); });
}

// ---- raw forwarders ------------------------------------------------------------------

void CDBField::SetIntegerWithoutClearScript(CDBRecord* record, int32_t value) {
  DirectSetInteger(record, value);
}
void CDBField::SetInt64WithoutClearScript(CDBRecord* record, int64_t value) {
  DirectSetInt64(record, value);
}
void CDBField::SetDoubleWithoutClearScript(CDBRecord* record, double value) {
  DirectSetDouble(record, value);
}
void CDBField::SetBoolWithoutClearScript(CDBRecord* record, bool value) {
  DirectSetBool(record, value);
}
void CDBField::SetStringWithoutClearScript(CDBRecord* record, CString* text) {
  DirectSetString(record, text, false);
}
void CDBField::SetStreamWithoutClearScript(CDBRecord* record, CStream* stream, bool toTemp) {
  DirectSetStream(record, stream, toTemp);
}
void CDBField::SetBoxWithoutClearScript(CDBRecord* record, const CBox3<double>& value) {
  DirectSetBox(record, value);
}
void CDBField::SetVector2dWithoutClearScript(CDBRecord* record, const CVec2<double>& value) {
  DirectSetVector2d(record, value);
}
void CDBField::SetVector3dWithoutClearScript(CDBRecord* record, const CVec3<double>& value) {
  DirectSetVector3d(record, value);
}
void CDBField::SetFileAddressWithoutClearScript(CDBRecord* record, const FileAddress& value) {
  DirectSetFileAddress(record, value);
}
void CDBField::SetCoord3WithoutClearScript(CDBRecord* record, const CCoord3<double>& value) {
  DirectSetCoord3(record, value);
}

// Without a database there is no mode to ask, so setting is allowed. With one, only modes 0 and 3
// allow it.
bool CDBField::InnerCanSet() const {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr) return true;
  const int mode = db->MultiThreadReadMode();
  return mode == 0 || mode == 3;
}

}  // namespace qor
