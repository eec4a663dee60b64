// The field base class: one object per field of each table, bound to its
// stored FieldStru in the main block for its whole life.
//
// Typed subclasses (one per value type) decide the cell layout, the null
// marker and the conversions; the base answers "数据类型错误" (thrown as a
// narrow text) for every value type a class does not support. The Direct
// operations read and write the raw cell with no check, event, index step or
// command; the value road built on them runs inside the caller's edit.
//
// Thread use: the editing thread; calculation workers read cells
// concurrently and may raise the auto-increment counter (interlocked).
#pragma once

#include <cstdint>

#include "field/cellvalues.h"
#include "field/fieldstru.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "vorn/vorndef.h"

class CBlock;
class CDBNameIndex;
class CDBTree;
class CFileAddressList;
class CString;
class CStream;

namespace qor {

class CDBTable;
class CDBRecord;
class CDBTrigger;

// The text thrown by typed operations that a class does not support.
inline constexpr const char* kDataTypeError = "数据类型错误";

class CDBField {
 public:
  // Binds the object to its mapped descriptor (released by the destructor),
  // loads the field's trigger chains and marks its null bit as taken in the
  // table's null-bit allocator. The index member is set by BuildField.
  CDBField(CDBTable* table, CDBField* field, const FileAddress& descriptorAddress,
           FieldStru* descriptor);
  // Maps the descriptor at descriptorAddress from the table's main block and
  // builds the class of its type; throws kDataTypeError for an unknown type
  // code (the mapping is released). Null when the descriptor cannot be read.
  static CDBField* BuildField(CDBTable* table, CDBField* field,
                              const FileAddress& descriptorAddress, int index);
  CDBField(const CDBField&) = delete;
  CDBField& operator=(const CDBField&) = delete;

  // ---- virtual operations in slot order ---------------------------------
 protected:
  virtual bool FieldTypeCanSetDuplicate();
  virtual void InitIndexTree();
  virtual void ClearIndexTree();
  virtual bool InnerCanSetIndexField();
  virtual FileAddress SearchByIndexTree(const void* key, bool instanceOnly);
  virtual void SearchByIndexTree(const void* low, bool lowInclusive, const void* high,
                                 bool highInclusive, CFileAddressList* list, bool instanceOnly);
  virtual void SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                                 bool instanceOnly);
  virtual FileAddress FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly);
  virtual bool InsertToIndexTree(CDBRecord* record);
  virtual bool DeleteFromIndexTree(CDBRecord* record);
  virtual void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress);

 public:
  // The type's initial (null) value in a new cell.
  virtual void InitRecordValue(CDBRecord* record) = 0;
  // Frees what the cell owns outside the record.
  virtual void FreeData(CDBRecord* record);

 protected:
  virtual FieldIndexExtend DefaultIndexExtend();
  virtual void DeleteFromCombIndexTree(CDBRecord* record);
  virtual void InsertToCombIndexTree(CDBRecord* record);
  virtual void UpdateCombIndexTree(CDBRecord* record);

 public:
  virtual ~CDBField();
  // 0 calculate, 1 write null instead, 2 leave the cell alone.
  virtual int CalculatorAutoExecute(CDBRecord* record);
  virtual bool IsVarLenField();
  virtual FieldType DataType(CDBRecord* record);
  // true throws "该字段不能设置自增长"; false does nothing.
  virtual void SetAutoIncrement(bool on);
  // The defining field's counter with auto-increment on, else -1.
  virtual int64_t MaxID();

  // Restores a cell from the value part of its log form.
  virtual void SetData(CDBRecord* record, const void* bytes) = 0;
  virtual bool DirectGetNull(CDBRecord* record) = 0;
  virtual int32_t DirectGetInteger(CDBRecord* record);
  virtual int64_t DirectGetInt64(CDBRecord* record);
  virtual double DirectGetDouble(CDBRecord* record);
  virtual bool DirectGetBool(CDBRecord* record);
  // A new text object with one reference for the caller; null when the text
  // form cannot be made.
  virtual CString* DirectCreateStringMap(CDBRecord* record);
  virtual CBox3<double> DirectGetBox(CDBRecord* record);
  virtual CVec2<double> DirectGetVector2d(CDBRecord* record);
  virtual CVec3<double> DirectGetVector3d(CDBRecord* record);
  virtual FileAddress DirectGetFileAddress(CDBRecord* record);
  virtual CStream* DirectCreateStreamMap(CDBRecord* record);
  virtual CBox3<double> DirectTotalBox();
  virtual CCoord3<double> DirectGetCoord3(CDBRecord* record);

  virtual bool SameIntegerValue(CDBRecord* record, int32_t value);
  virtual bool SameInt64Value(CDBRecord* record, int64_t value);
  virtual bool SameDoubleValue(CDBRecord* record, double value);
  virtual bool SameBoolValue(CDBRecord* record, bool value);
  virtual bool SameStringValue(CDBRecord* record, const WChar* text);
  virtual bool SameStringValue(CDBRecord* record, CString* text);
  virtual bool SameBoxValue(CDBRecord* record, const CBox3<double>& value);
  virtual bool SameVector2dValue(CDBRecord* record, const CVec2<double>& value);
  virtual bool SameVector3dValue(CDBRecord* record, const CVec3<double>& value);
  virtual bool SameFileAddressValue(CDBRecord* record, const FileAddress& value);
  virtual bool SameStreamValue(CDBRecord* record, const void* bytes, int length);
  virtual bool SameStreamValue(CDBRecord* record, CStream* stream);
  virtual bool SameCoord3Value(CDBRecord* record, const CCoord3<double>& value);

  virtual void DirectSetNull(CDBRecord* record) = 0;
  virtual void DirectSetInteger(CDBRecord* record, int32_t value);
  virtual void DirectSetInt64(CDBRecord* record, int64_t value);
  virtual void DirectSetDouble(CDBRecord* record, double value);
  virtual void DirectSetBool(CDBRecord* record, bool value);
  virtual void DirectSetBox(CDBRecord* record, const CBox3<double>& value);
  virtual void DirectSetVector2d(CDBRecord* record, const CVec2<double>& value);
  virtual void DirectSetVector3d(CDBRecord* record, const CVec3<double>& value);
  virtual void DirectSetFileAddress(CDBRecord* record, const FileAddress& value);
  virtual void DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value);

 protected:
  virtual void InnerSearchBySpecifiedRecAddr(CDBRecord* record, CFileAddressList* list);

 public:
  // Copies the cell's value from a record of the same table family.
  virtual bool DirectCopyData(CDBRecord* to, CDBRecord* from) = 0;
  // The value part of the cell's log form: bytes written, its size, bytes read.
  virtual int InnerSaveDataToLog(CDBRecord* record, signed char* out);
  virtual int InnerGetLogSize(CDBRecord* record);
  virtual int InnerLoadDataFromLog(CDBRecord* record, const signed char* in);

  // ---- plain accessors ---------------------------------------------------
  CDBTable* Table() const { return table_; }
  const WChar* Name() const { return descriptor_->name; }
  FieldStru* GetFieldStru() const { return descriptor_; }
  const FileAddress& DescriptorAddress() const { return descriptorAddress_; }
  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }
  CDBTable* MainTable() const { return mainTable_; }
  void SetMainTable(CDBTable* table) { mainTable_ = table; }
  CDBField* NextReferencingField() const { return nextReferencingField_; }
  void SetNextReferencingField(CDBField* field) { nextReferencingField_ = field; }
  FieldType Type() const { return static_cast<FieldType>(descriptor_->type); }
  FieldKind Kind() const { return static_cast<FieldKind>(descriptor_->kind); }
  int Offset() const { return descriptor_->offset; }
  int Width() const { return descriptor_->width; }
  bool IsScriptField() const { return descriptor_->isScriptField != 0; }
  bool IsCalculateField() const { return !descriptor_->calculatorScript.IsNull(); }
  bool HasDefaultExpr() const { return !descriptor_->defaultExpr.IsNull(); }
  bool HasNullExpr() const { return !descriptor_->nullExpr.IsNull(); }
  bool IsIndexField() const { return descriptor_->isIndex == 1 || descriptor_->kind != FIELDKIND_NORMAL; }
  bool IsDuplicate() const { return descriptor_->isDuplicate != 0; }
  bool AutoIncrement() const { return descriptor_->autoIncrement != 0; }
  bool CanSetAutoIncrement() const { return descriptor_->type == FIELDTYPE_INT64; }
  bool CanSetQuickMainRecord() const {
    return descriptor_->kind == FIELDKIND_FOREIGNKEY && descriptor_->aggregationForeignKey == 1;
  }
  bool IsQuickMainRecord() const { return descriptor_->quickMainRecord == 1; }
  bool AggregationForeignKey() const { return descriptor_->aggregationForeignKey == 1; }
  bool TransparentCalculatorScript() const { return descriptor_->transparentCalculatorScript != 0; }
  FieldIndexExtend IndexExtend() const { return static_cast<FieldIndexExtend>(descriptor_->indexExtend); }
  bool IsDelayCalc() const { return descriptor_->delayCalc != 0; }
  int32_t NullFlagIndex() const { return descriptor_->nullFlagIndex; }
  CDBTrigger* FirstBeforeUpdateRecordTrigger() const { return firstBeforeUpdateTrigger_; }
  CDBTrigger* FirstAfterUpdateRecordTrigger() const { return firstAfterUpdateTrigger_; }
  int32_t SerializeType() const { return serializeType_; }
  void SetSerializeType(int32_t type) { serializeType_ = type; }
  CDBTree* IndexTree() const { return indexTree_; }

  // 2 for FIELDTYPE_ID, 1 when names holds the name, 15 no name, 16 empty,
  // else 0.
  static int CanAddField(const WChar* name, int type, const CDBNameIndex* names);
  // 1 when another field of this table, or the field of this index in a
  // derived table (recursively), has the name; 15 no name, 16 empty; else 0.
  int CanSetFieldName(const WChar* name) const;

  static FileAddress GetIndexTreeRootAddr(const FileAddress& descriptorAddress, FieldStru* stru);
  FileAddress GetIndexTreeRootAddr() const;
  void SetDataChanged();

  // The topmost table of the derivation family that has this field index.
  CDBTable* OrginalTable() const;
  // That table's field of this index (cached after the first call).
  CDBField* OrginalField();
  bool isInheritedFromParentTable() const;

  // The cell's slots in the record bytes.
  char* GetCellPtr(CDBRecord* record) const;
  char* GetScriptPtr(CDBRecord* record) const;
  char* GetMainRecordPtr(CDBRecord* record) const;

 protected:
  // The read guard of every getter: throws "GetValue Failed" for a null
  // record. Delayed and per-cell calculations join it with the engine.
  void CalculateBeforeGet(CDBRecord* record);
  // The field of this index in the record's own table (whose descriptor
  // names the null bit of a derived table's record).
  CDBField* FieldOfRecordTable(CDBRecord* record);
  // Null-bit access in the record's own table's null-bit area; a field
  // without a bit is never null.
  bool GetNullBit(CDBRecord* record);
  void SetNullBit(CDBRecord* record, bool on);
  // Resets the main-record slot to {-1, 0} when the cell has one.
  void ResetMainRecordSlot(CDBRecord* record);
  // Marks the record's bytes changed in its table's record block.
  static void MarkRecordChanged(CDBRecord* record);
  // The database's tolerance of a kind (the defaults without a database).
  double DBEpsilon(int kind) const;

  CDBTable* table_;
  CDBField* secondField_;
  int32_t index_ = -1;
  FileAddress descriptorAddress_;
  FieldStru* descriptor_;
  CDBTable* mainTable_ = nullptr;
  CDBField* nextReferencingField_ = nullptr;
  CDBTree* indexTree_ = nullptr;
  CDBTree* indexTreeCache_ = nullptr;
  int32_t rebuildFlagCount_ = 0;
  int32_t calcInputCount_ = 0;
  int32_t dynamicCount_ = 0;
  CDBTrigger* firstBeforeUpdateTrigger_ = nullptr;
  CDBTrigger* firstAfterUpdateTrigger_ = nullptr;
  int32_t serializeType_ = 1;
  CDBField* orginalField_ = nullptr;
  CLocker locker_;
};

}  // namespace qor
