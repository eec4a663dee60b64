// Key-value checks of integer cells: unique values and foreign keys before
// a write, self-references of a foreign key into its own table, and the
// duplicates switch.
#include <cstdint>
#include <limits>
#include <set>

#include "field/field.h"
#include "platform/pagestor/bptree.h"
#include "platform/utilon/debugbreak.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

bool IsIntegerType(FieldType type) { return type == FIELDTYPE_INT || type == FIELDTYPE_INT64; }

}  // namespace

// Returns true when the value may be written. Uniqueness is tested first, then the foreign key;
// one template serves both widths, and the field's type, not T, decides how the key is narrowed.
template <typename T>
bool CDBField::CheckIntegerConstraints(CDBRecord* record, T value) {
  if (record == nullptr || record->IsAlone()) return true;
  const FieldType type = Type();
  if (IsIndexField() && !IsDuplicate() && IsIntegerType(type)) {
    // The key has the field's own width: an int field keeps the low 32 bits.
    const int64_t key = type == FIELDTYPE_INT ? int64_t{static_cast<int32_t>(value)} : int64_t{value};
    const FileAddress holder = FindIntegerKey(OrginalField(), key);
    // The record may hold the value itself: writing it again is no duplicate.
    if (!holder.IsNull() && holder != record->Addr()) {
      ReportCellError(record, u"索引字段值重复，SetInteger失败\n", 1);
      return false;
    }
  }
  CSchemaDatabase* db = table_->SchemaDatabase();
  const int level = db != nullptr ? db->CheckForeignKeyLevel() : 0;
  // A level of zero or below switches the foreign-key test off, but the uniqueness test above has
  // already run.
  if (Kind() != FIELDKIND_FOREIGNKEY || level <= 0) return true;
  const int64_t wanted = type == FIELDTYPE_INT ? int64_t{static_cast<int32_t>(value)} : int64_t{value};
  // -1 passes as a foreign key without a lookup. The test follows the narrowing, so 4294967295
  // written to an int field counts as -1 too.
  if (wanted == -1) return true;
  CDBField* mainKey = mainTable_ != nullptr ? mainTable_->PrimaryKeyField() : nullptr;
  // A missing main table or primary key finds nothing and so counts as a missing key, as does a
  // foreign key field of non-integer type.
  if (IsIntegerType(type) && !FindIntegerKey(mainKey, wanted).IsNull()) return true;
  // Levels 1 and 2 both refuse the write, while higher levels let a missing key through.
  switch (level) {
    case 1:
      ReportCellError(record, u"该单元格设置的外键不存在！\n", 1);
      return false;
    case 2:
      ReportCellError(record, u"该单元格设置的外键不存在！\n", 0);
      BreakIfConfigured();
      return false;
    default:
      return true;
  }
}

// A null address stands for no key field, an unsupported key type, a value out of range or simply
// no match; callers cannot tell these apart.
FileAddress CDBField::FindIntegerKey(CDBField* key, int64_t value) {
  if (key == nullptr) return kNullFileAddress;
  if (key->Type() == FIELDTYPE_INT) {
    // Checked before narrowing, since 4294967301 would otherwise become 5 and find an unrelated
    // record.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return kNullFileAddress;
    }
    const auto k = static_cast<int32_t>(value);
    return key->SearchByIndexTree(&k, false);
  }
  if (key->Type() == FIELDTYPE_INT64) return key->SearchByIndexTree(&value, false);
  return kNullFileAddress;
}

bool CDBField::CheckSetIntegerConstraints(CDBRecord* record, int32_t value) {
  return CheckIntegerConstraints(record, value);
}

bool CDBField::CheckSetInt64Constraints(CDBRecord* record, int64_t value) {
  return CheckIntegerConstraints(record, value);
}

// Follows parent links upwards from the proposed value and refuses it if they lead back to ownKey.
// If record 3 has parent 2 and 2 has parent 1, giving record 1 the parent 3 reads 2, then 1, and
// fails.
template <typename T>
bool CDBField::WalkSelfReferences(CDBRecord* record, T value, T ownKey) {
  if (Kind() != FIELDKIND_FOREIGNKEY || mainTable_ != table_) return true;
  if (record == nullptr || record->IsAlone()) return true;
  // Needs its own test: ownKey is already in seen, so the walk would end at once and report
  // success.
  if (value == ownKey) {
    ReportCellError(record, u"父键字段值不能为当前记录的主键值！\n", 0);
    BreakIfConfigured();
    return false;
  }
  CDBField* key = table_->PrimaryKeyField();
  // A chain of parent links may loop without passing the starting record:
  // the walk stops at the first key it meets again.
  std::set<T> seen{ownKey};
  for (T current = value; seen.insert(current).second;) {
    const FileAddress at = FindIntegerKey(key, static_cast<int64_t>(current));
    // No record has this key, so the chain ends here without reaching the starting record.
    if (at.IsNull()) return true;
    RecordFreeGuard parent(table_->CreateRecordMap(at));
    if (parent.get() == nullptr) return true;
    CalculateBeforeGet(parent.get());
    T next;
    if constexpr (sizeof(T) == 4) {
      next = DirectGetInteger(parent.get());
    } else {
      next = DirectGetInt64(parent.get());
    }
    // Compared before the next round, where ownKey would merely fail to insert and pass as a
    // harmless repeat.
    if (next == ownKey) {
      ReportCellError(parent.get(), u"外键值与主键值形成了环！\n", 0);
      BreakIfConfigured();
      return false;
    }
    current = next;
  }
  // Reached when the chain repeats a key other than ownKey: with ownKey 9 and value 5, links 5 to
  // 6 and 6 to 5 end the walk at the second 5 and the value is accepted.
  return true;
}

bool CDBField::MainTableSameWithSelfTable(CDBRecord* record, int32_t value, int32_t ownKey) {
  return WalkSelfReferences(record, value, ownKey);
}

bool CDBField::MainTableSameWithSelfTable(CDBRecord* record, int64_t value, int64_t ownKey) {
  return WalkSelfReferences(record, value, ownKey);
}

// Only answers whether the switch is possible and changes no setting. message is written on
// refusal alone.
bool CDBField::CanSetDuplicate(bool allow, WString& message) {
  if (!FieldTypeCanSetDuplicate()) {
    message = u"该字段类型不支持设置重复！";
    return false;
  }
  if (!IsIndexField()) {
    message = u"非索引字段不支持设置重复！";
    return false;
  }
  if (Kind() == FIELDKIND_PRIMARYKEY) {
    message = u"主键字段不支持设置重复！";
    return false;
  }
  if (Type() == FIELDTYPE_ID) {
    message = u"InnerID字段不支持设置重复！";
    return false;
  }
  // Allowing duplicates cannot conflict with existing values, so just the opposite direction has
  // to ask the index.
  if (allow) return true;
  // With no tree, or one of another class, the cast gives null and the change is accepted without
  // a duplicate test.
  auto* tree = dynamic_cast<CBPTree*>(OrginalField()->IndexTree());
  if (tree != nullptr && tree->HasDuplicate()) {
    message = u"有重复值，设置失败！";
    return false;
  }
  return true;
}

}  // namespace qor
