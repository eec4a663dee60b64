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

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "field/cellvalues.h"
#include "field/fieldstru.h"
#include "field/scriptexec.h"
#include "field/updatewatch.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"
#include "vorn/vornobserver.h"

class CBlock;
class CDBNameIndex;
class CDBTree;
class CFileAddressList;
class CString;
class CStream;
class CVariant;
struct VariantStru;

namespace qor {

class CDBTable;
class CDBRecord;
class CDBTrigger;
class CDBCombIndex;
class CFieldScriptItem;
class CFieldScriptSet;

// One combined index that contains a field.
struct FieldCombIndexListItem {
  CDBCombIndex* index;
  FieldCombIndexListItem* next;
};
class CRecordImageCommand;
class CUpdateRecordCommand;

// The text thrown by typed operations that a class does not support.
inline constexpr const char* kDataTypeError = "数据类型错误";

class VORN_API CDBField {
  // The record life cycle fills and empties the indexes.
  friend class CDBTable;
  // Record commands find records by InnerID and read it through the guard.
  friend class CRecordImageCommand;
  friend class CUpdateRecordCommand;
  // A value object's in-place edit takes the value road's steps itself.
  friend class CDBFieldObj;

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
  // 0 calculate, 1 write null instead, 2 leave the cell alone: the first
  // answer other than 0 of the database's auto-calculator callbacks, asked
  // newest first; 0 when there are none.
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
  // Raw writes of variable-length values; toTemp stores the item in the
  // temporary calculation file's block. A null text or stream, or a length
  // of 0, writes null.
  virtual void DirectSetString(CDBRecord* record, const WChar* text, bool toTemp);
  virtual void DirectSetString(CDBRecord* record, CString* text, bool toTemp);
  virtual void DirectSetBox(CDBRecord* record, const CBox3<double>& value);
  virtual void DirectSetVector2d(CDBRecord* record, const CVec2<double>& value);
  virtual void DirectSetVector3d(CDBRecord* record, const CVec3<double>& value);
  virtual void DirectSetFileAddress(CDBRecord* record, const FileAddress& value);
  virtual void DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value);
  virtual void DirectSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp);
  virtual void DirectSetStream(CDBRecord* record, CStream* stream, bool toTemp);

 protected:
  virtual void InnerSearchBySpecifiedRecAddr(CDBRecord* record, CFileAddressList* list);

 public:
  // Copies the cell's value from a record of the same table family.
  virtual bool DirectCopyData(CDBRecord* to, CDBRecord* from) = 0;
  // The value part of the cell's log form: bytes written, its size, bytes read.
  virtual int InnerSaveDataToLog(CDBRecord* record, signed char* out);
  virtual int InnerGetLogSize(CDBRecord* record);
  virtual int InnerLoadDataFromLog(CDBRecord* record, const signed char* in);

  // Copies the source record's cell into the target (a record of the same
  // family, as a clone): true and nothing copied for a field-wide
  // calculator's cell (the copy is computed); a per-cell script goes over as
  // its text; false and nothing copied for a field that allows no
  // duplicates; a null cell becomes null through SetNull; any other value
  // goes through DirectCopyData.
  bool CopyData(CDBRecord* target, CDBRecord* source);

  // ---- reading values ------------------------------------------------------
  //
  // Every getter runs the read guard (CalculateBeforeGet: throws "GetValue
  // Failed" for a null record, makes a pending calculation of the cell run)
  // and then the raw getter of its type, whose conversions and type errors
  // it passes on. Text and stream maps carry one reference for the caller.

  bool GetNull(CDBRecord* record);
  // A script cell holding the field's null-expression script counts as
  // null whatever it stores; other cells answer GetNull.
  bool IsDataNull(CDBRecord* record);
  int32_t GetInteger(CDBRecord* record);
  int64_t GetInt64(CDBRecord* record);
  double GetDouble(CDBRecord* record);
  bool GetBool(CDBRecord* record);
  CString* CreateStringMap(CDBRecord* record);
  CBox3<double> GetBox(CDBRecord* record);
  CVec2<double> GetVector2d(CDBRecord* record);
  CVec3<double> GetVector3d(CDBRecord* record);
  FileAddress GetFileAddress(CDBRecord* record);
  CStream* CreateStreamMap(CDBRecord* record);
  CCoord3<double> GetCoord3(CDBRecord* record);
  // The box of the whole field; inside an edit a pending calculation of the
  // database runs first.
  CBox3<double> TotalBox();

  // The record's table is this field's table, derives from it, or is an
  // ancestor of it that has a field at this index.
  bool Match(CDBRecord* record);

  // ---- the cell's own script -------------------------------------------------

  // The cell's script ID in clean form, -1 none. A field that is not a
  // script field, or whose cells a field-wide calculator computes, logs
  // "非脚本字段获取脚本ID失败" and answers -1.
  int GetScriptID(CDBRecord* record);
  // Wide characters a buffer needs for the cell's script text: 1 (the
  // terminator) when the cell has none.
  int ScriptSize(CDBRecord* record);
  // Copies the script text with its terminator; buffer holds ScriptSize
  // characters. Without a script it writes the terminator only.
  void LoadScript(CDBRecord* record, WChar* buffer);
  WString GetScript(CDBRecord* record);
  // The cell's script ID is in its out-of-date form (script fields without
  // a field-wide calculator script only).
  bool IsDirty(CDBRecord* record);
  // Marks a clean script ID out of date and, for an added record, raises
  // the update events of the record's own table's field.
  void SetDirty(CDBRecord* record);
  // Marks an out-of-date script ID clean.
  void CleanScriptID(CDBRecord* record);
  // Gives the cell its own script, one undoable edit ("撤销 修改记录" /
  // "重复 修改记录"); an empty text (or blanks and comments) removes it.
  // Cells of one table with the same text share one stored item. False
  // without a change for a cell that cannot be set, a field that is not a
  // script field and a null text; false after a logged cell error without
  // relationship support, for a text the script check refuses (with
  // configuration item 1) and when the edit fails. Compile errors go to
  // errors while the database cares about them and leave the cell alone.
  bool SetScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors);
  // The per-cell scripts of this field's own table; null for a field that
  // is not a script field. Made from the stored chain on first use.
  CFieldScriptSet* ScriptSet();
  // Builds the script set again from the stored chain, compiling each text
  // with compile.
  void InitScriptSet(bool compile);
  // A deleted record's cell lets its script item go: one reference less,
  // and the item leaves the set with its last one. The slot is kept.
  void ReleaseCellScript(CDBRecord* record);
  // After an add: a cell with a compiled script is calculated; one whose
  // script is not compiled (or while the database needs compilation)
  // becomes null with nullUncalculable.
  void CalculateAddedCell(CDBRecord* record, bool nullUncalculable);

  // ---- foreign keys ---------------------------------------------------------

  // The main record this foreign-key cell refers to; page -1 for a null
  // record, a field that is not a foreign key or no such record. With quick
  // main record the address is kept in the cell after the first lookup.
  FileAddress GetSpecifiedRecAddr(CDBRecord* record);
  // Appends the records of this table whose foreign-key cell refers to
  // mainRecord.
  void SearchBySpecifiedRecAddr(CDBRecord* mainRecord, CFileAddressList* list);

  // ---- the command-log form of a cell -----------------------------------------
  //
  // Nothing for a field with a field-wide calculator; for a script field an
  // int32 byte count of the script text (with its terminator) followed by
  // the text, or an int32 0 followed by the value form; the value form alone
  // otherwise. SaveDataToLog needs GetLogSize(record) bytes at out;
  // LoadDataFromLog trusts a form written with the same field layout. Both
  // answer the bytes they wrote or read.
  int GetLogSize(CDBRecord* record);
  int SaveDataToLog(CDBRecord* record, signed char* out);
  int LoadDataFromLog(CDBRecord* record, const signed char* in);

  // ---- variants and text forms (field/cellforms.cpp) -----------------------
  // A variant's type picks the write: one of a type the field does not store
  // throws kDataTypeError inside the open edit. An alone record takes the
  // raw write (no unchanged shortcut); an added one the inner typed setter.
  // A null variant runs the null road; on a primary key it is refused with
  // "不能为空" in the edit error list. Vectors have no variant form.
  bool SetVariant(CDBRecord* record, const CVariant& value);
  // The raw writes alone, without check, edit or script clearing; a null
  // variant changes nothing.
  void SetVariantWithoutClearScript(CDBRecord* record, const CVariant& value);
  // Empty for a null cell and for types without a variant form.
  CVariant GetVariant(CDBRecord* record);
  // Narrow texts (array new, the caller frees them): the field's
  // description, and its cell of record (null for no record).
  const char* ToString();
  const char* ValueToString(CDBRecord* record);
  // The value part of a cell's text ("null value" for a null cell).
  std::string CellValueText(CDBRecord* record, bool publicMaps);
  // Whether the cell's text shows its script instead of a value, and that
  // script as narrow text.
  bool CellShowsScript(CDBRecord* record);
  std::string CellScriptTextForDebug(CDBRecord* record);
  // A copy as the text forms hand theirs out: array new, length + 2 bytes.
  static char* HandOutText(const std::string& text);

  // ---- writing values ----------------------------------------------------
  //
  // Public setters: each is one undoable edit ("撤销 修改记录" / "重复 修改记录").
  // They refuse a null record, the InnerID field, a field with a field-wide
  // calculator and a record whose table lacks this field index; the integer
  // setters return at once when a cell that is not a script cell already
  // holds the value, and pre-check unique indexes and foreign keys before
  // any edit opens. A refused or failed write returns false after a cell
  // error in the error report log and leaves the cell as it was.
  bool SetInteger(CDBRecord* record, int32_t value);
  bool SetInt64(CDBRecord* record, int64_t value);
  // A NaN writes null.
  bool SetDouble(CDBRecord* record, double value);
  bool SetBool(CDBRecord* record, bool value);
  // A null text writes null; an empty text is a value.
  bool SetString(CDBRecord* record, const WChar* text);
  // A box that is not valid (min > max + 0.0001 on some axis, or a NaN)
  // writes null.
  bool SetBox(CDBRecord* record, const CBox3<double>& value);
  // A NaN first component writes null.
  bool SetVector2d(CDBRecord* record, const CVec2<double>& value);
  bool SetVector3d(CDBRecord* record, const CVec3<double>& value);
  // Page -1 writes null.
  bool SetFileAddress(CDBRecord* record, const FileAddress& value);
  // A null stream, or a length of 0, writes null.
  bool SetStream(CDBRecord* record, CStream* stream);
  bool SetStream(CDBRecord* record, const void* bytes, int length);
  // A value with a NaN among its twelve numbers is refused (false) before
  // anything changes.
  bool SetCoord3(CDBRecord* record, const CCoord3<double>& value);
  // A primary key is never made null. With a null expression the
  // expression becomes the cell's script instead of a null write.
  bool SetNull(CDBRecord* record);

  // Inner setters: the value road inside an edit the caller has opened.
  // Unchanged values return at once; a dirty per-cell script of the cell
  // is made clean and such a computed write raises no update events; a
  // record not yet added gets the raw write alone. Otherwise: before-update
  // events, the old value out of the index, the update command, the
  // relationship hooks around the raw write, the new value into the index
  // (a unique index holding it already records an edit error, and the cell
  // and its index entry are put back as they were), combined indexes for
  // integers, after-update events. check (integers): run the key-value
  // checks first and throw "SetInteger failed" / "SetInt64 failed" when
  // they refuse, before anything is written.
  void InnerSetInteger(CDBRecord* record, int32_t value, bool check);
  void InnerSetInt64(CDBRecord* record, int64_t value, bool check);
  void InnerSetDouble(CDBRecord* record, double value);
  void InnerSetBool(CDBRecord* record, bool value);
  void InnerSetString(CDBRecord* record, const WChar* text, bool toTemp);
  void InnerSetString(CDBRecord* record, CString* text, bool toTemp);
  void InnerSetBox(CDBRecord* record, const CBox3<double>& value);
  void InnerSetVector2d(CDBRecord* record, const CVec2<double>& value);
  void InnerSetVector3d(CDBRecord* record, const CVec3<double>& value);
  void InnerSetFileAddress(CDBRecord* record, const FileAddress& value);
  // A NaN among the twelve numbers: nothing happens.
  void InnerSetCoord3(CDBRecord* record, const CCoord3<double>& value);
  void InnerSetStream(CDBRecord* record, CStream* stream, bool toTemp);
  void InnerSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp);
  void InnerSetNull(CDBRecord* record);

  // Raw forwarders for the host: the typed raw write and nothing else.
  void SetIntegerWithoutClearScript(CDBRecord* record, int32_t value);
  void SetInt64WithoutClearScript(CDBRecord* record, int64_t value);
  void SetDoubleWithoutClearScript(CDBRecord* record, double value);
  void SetBoolWithoutClearScript(CDBRecord* record, bool value);
  void SetStringWithoutClearScript(CDBRecord* record, CString* text);
  void SetStreamWithoutClearScript(CDBRecord* record, CStream* stream, bool toTemp);
  void SetBoxWithoutClearScript(CDBRecord* record, const CBox3<double>& value);
  void SetVector2dWithoutClearScript(CDBRecord* record, const CVec2<double>& value);
  void SetVector3dWithoutClearScript(CDBRecord* record, const CVec3<double>& value);
  void SetFileAddressWithoutClearScript(CDBRecord* record, const FileAddress& value);
  void SetCoord3WithoutClearScript(CDBRecord* record, const CCoord3<double>& value);

  // False only in multi-thread read mode whose reads calculate.
  bool InnerCanSet() const;

  // ---- key-value checks of integer cells ------------------------------------
  //
  // Whether the value may be written into the record's cell: a unique index
  // (of the whole family) holding it for another record refuses with
  // "索引字段值重复，SetInteger失败\n"; a foreign-key value naming no record of
  // the main table refuses at check levels 1 and 2 with
  // "该单元格设置的外键不存在！\n". A record not yet added always passes.
  bool CheckSetIntegerConstraints(CDBRecord* record, int32_t value);
  bool CheckSetInt64Constraints(CDBRecord* record, int64_t value);
  // For a foreign key into its own table: false when value names the record
  // itself (ownKey) or the chain of parent links leads back to it. The walk
  // stops at a key it has seen.
  bool MainTableSameWithSelfTable(CDBRecord* record, int32_t value, int32_t ownKey);
  bool MainTableSameWithSelfTable(CDBRecord* record, int64_t value, int64_t ownKey);
  // Whether the duplicates switch may take the state allow; message says
  // why not.
  bool CanSetDuplicate(bool allow, WString& message);

  // ---- update observers and hooks ---------------------------------------------

  // Update observers of this field, newest first (the host owns them).
  void RegisterUpdateRecordObserver(CUpdateRecordObserver* o) {
    NoteUpdateWatch();
    updateObservers_.Register(o);
  }
  void UnregisterUpdateRecordObserver(CUpdateRecordObserver* o) { updateObservers_.Unregister(o); }
  const ObserverList<CUpdateRecordObserver>& UpdateObservers() const { return updateObservers_; }

  // Stored update triggers, in the order added. Adding appends an empty
  // trigger (the caller names it and gives its code) inside a file atom;
  // null when the block refuses it. Deleting removes it from the chain and
  // the file; a trigger of the other chain, or of no chain, is ignored.
  // Neither is recorded as a command.
  CDBTrigger* AddBeforeUpdateRecordTrigger();
  CDBTrigger* AddAfterUpdateRecordTrigger();
  void DeleteBeforeUpdateRecordTrigger(CDBTrigger* trigger);
  void DeleteAfterUpdateRecordTrigger(CDBTrigger* trigger);

  // The combined indexes that contain the field, newest first.
  FieldCombIndexListItem* GetCombIndexList() const { return combIndexList_; }
  int GetCombIndexListCount() const { return combIndexCount_; }

  // ---- schema properties of the logical field ------------------------------
  //
  // Each runs on the defining field and repeats its change in the derived
  // tables' fields of this index; none is recorded as a command. A setter
  // that refuses logs its reason with this field (flag 1) and answers false.

  // Renames the field (call CanSetFieldName first); needs compile.
  bool SetFieldName(const WChar* name);
  // Switching the index either way allows duplicates again.
  bool SetIndexField(bool index);
  bool SetIndexExtend(FieldIndexExtend value);
  bool SetDuplicate(bool allow);
  // Whether the key kind may be dropped: no primary key still referenced.
  bool CanSetNormalField();
  bool SetNormalField();
  // 3 when this primary key (or a derived table's) is referenced by a field
  // other than, with allowSelfReference, one of its own table; else 0.
  int RCanSetNormalField(bool allowSelfReference);
  bool CanSetPrimaryKeyField(WString& message);
  bool SetPrimaryKeyField();
  // Whether following first aggregation foreign keys from mainTable comes
  // back to a table passed (collected in tables).
  bool IsCircularTableBothAggregationFK(CDBTable* mainTable, std::vector<CDBTable*>& tables);
  bool CanSetForeignKeyField(CDBTable* mainTable, WString& message);
  bool SetForeignKeyField(CDBTable* mainTable);
  bool SetAggregationForeignKey(bool aggregate);
  // The cell's main-record slot on or off: every record is rewritten.
  bool SetQuickMainRecord(bool quick);
  // The cell's script slot on or off: every record is rewritten.
  bool SetScriptField(bool script);

  // ---- the field-wide calculator script ----------------------------------------
  // Stores and compiles the script that computes every cell (start symbol
  // of calculations). The identical text changes nothing; a text without
  // tokens removes text and calculator; the name of a registered calculator
  // factory uses the factory's calculator and stores nothing. Errors reach
  // errors only while the database cares about them.
  void SetCalculatorScript(const WChar* text, CCompilerErrorList& errors);
  // The stored text, empty when there is none.
  WString GetCalculatorScript() const;
  // The calculator that computes the record's cell, null when none.
  CDBFieldCalculator* GetRecordCalculator(CDBRecord* record);
  // Replaces the field-wide calculator; with calculateNow every record of
  // the table is computed at once.
  void SetCalculator(std::unique_ptr<CDBFieldCalculator> calculator, bool calculateNow);
  // Takes this field's calculators (field-wide and per-cell) out of the
  // database's registration with their counts, while the fields they read
  // still exist: called when the field or its table is about to go.
  void UnfileCalculators();
  // 1 without a text, else the wide characters a buffer needs for the text
  // and its terminator; Load copies the text (a single 0 without one).
  int CalculatorScriptSize() const;
  void LoadCalculatorScript(WChar* buffer) const;

  // ---- the resolver script -----------------------------------------------------
  // Stores and compiles the resolver (start symbol of resolvers), here and
  // in the transparent fields of derived tables; no comparison with the
  // stored text, no text check, the command log stays as it is.
  void SetResolverScript(const WChar* text, CCompilerErrorList& errors);
  WString GetResolverScript() const;
  int ResolverScriptSize() const;
  void LoadResolverScript(WChar* buffer) const;
  // The compiled resolver, null when none.
  CDBExecutor* Resolver() const { return resolver_.get(); }
  // Replaces the resolver; the old one is deleted.
  void SetResolver(std::unique_ptr<CDBExecutor> resolver);
  // Whether a derived table's field follows its parent's calculator and
  // resolver scripts; switching it on copies them from the parent again.
  void SetTransparentCalculatorScript(bool on);

  // ---- default and null expressions --------------------------------------------
  // The default expression makes the field a script field; new records get
  // its value (or, when it reads other cells, it as their script). A text
  // without tokens removes it. The text is stored even when it does not
  // compile; errors reach the list only while the database cares.
  void SetDefaultExpr(const WChar* text, CCompilerErrorList& errors);
  bool GetDefaultExpr(WString& out) const;
  // The null expression, stored with "[]" in front; null cells of a script
  // field get it as their script.
  void SetNullExpr(const WChar* text, CCompilerErrorList& errors);
  // Without the "[]"; false (empty) when there is none.
  bool GetNullExpr(WString& out) const;
  // The stored form, with its "[]".
  bool InnerGetNullExpr(WString& out) const;
  // The compiled expressions, kept so per-cell copies are cloned.
  CompiledScriptCache& DefaultExprCache() { return defaultExprCache_; }
  CompiledScriptCache& NullExprCache() { return nullExprCache_; }
  bool SetDelayCalc(WString& message);
  // The index tree in use; null when the field is not indexed.
  CDBTree* IndexTreeEx();
  // Moves this table's records after the cell changed by kind (oldWidth
  // its width before); false when the file refused.
  bool ResizeWidth(ResizeWidthType kind, int oldWidth);

 protected:
  bool CanSetIndexField(bool index, WString& message);
  bool CanSetIndexExtend(FieldIndexExtend value, WString& message);
  bool CanSetDelayCalc(WString& message);
  bool IsLeafInRelationCalc();
  bool CanInitIndexTree() const;
  void BuildIndexTree();
  void ClearIndexTreeCache();
  void RSetFieldName(const WChar* name);
  void RSetIndexField(bool index);
  void RSetIndexExtend(FieldIndexExtend value);
  void RSetDuplicate(bool allow);
  void LocalSetNormalField();
  void RSetNormalField();
  void RSetPrimaryKeyField();
  void RSetForeignKeyField(CDBTable* mainTable);
  void RSetAggregationForeignKey(bool aggregate);
  bool RSetQuickMainRecord(bool quick);
  void InnerSetDelayCalc();

 private:
  void LogFieldRefusal(const WChar* message, int flag) const;
  // Clears the stored nodes of the tree this field owns and forgets it.
  void DropOwnIndexTree();
  void UnlinkFromMainTable();
  // Grows (or shrinks) the cell by delta after flag() marked the descriptor,
  // rewrites the records, then the derived tables.
  template <typename Flag>
  bool RResizeCell(int delta, ResizeWidthType kind, Flag&& flag);

 public:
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
  // Kept by the database's calculator registration: calculators whose
  // relation views rebuild on this field, reads of it through relation
  // fields, and this field's dynamic calculators.
  int32_t RebuildFlagCount() const { return rebuildFlagCount_; }
  int32_t CalcInputCount() const { return calcInputCount_; }
  int32_t DynamicCalculatorCount() const { return dynamicCount_; }
  void AddRelFlagCounts(int32_t rebuild, int32_t input) {
    rebuildFlagCount_ += rebuild;
    calcInputCount_ += input;
  }
  void SetDynamicCalculatorCount(int32_t count) { dynamicCount_ = count; }
  int32_t NullFlagIndex() const { return descriptor_->nullFlagIndex; }
  CDBTrigger* FirstBeforeUpdateRecordTrigger() const { return firstBeforeUpdateTrigger_.get(); }
  CDBTrigger* FirstAfterUpdateRecordTrigger() const { return firstAfterUpdateTrigger_.get(); }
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
  // That table's field of this index. Cached: filled by the relink pass
  // and, for a field built after it, by the first call; concurrent first
  // callers compute the same pointer and publish it atomically.
  CDBField* OrginalField();
  // Recomputes the cache from the current derivation links.
  void LinkOrginalField();
  bool isInheritedFromParentTable() const;

  // The cell's slots in the record bytes.
  char* GetCellPtr(CDBRecord* record) const;
  char* GetScriptPtr(CDBRecord* record) const;
  char* GetMainRecordPtr(CDBRecord* record) const;

 protected:
  // The read guard of every getter and of the table's scans and sorts:
  // throws "GetValue Failed" when CanGetValue refuses; outside multi-thread
  // read mode with calculation skipped, runs the cell's calculator when a
  // delayed cell is dirty or the field is dynamic.
  void CalculateBeforeGet(CDBRecord* record);
  // False for a null record; with strict table IDs (configuration item 13)
  // a record Match refuses throws u"字段访问越界，取值失败\n".
  bool CanGetValue(CDBRecord* record);
  // As CanGetValue (u"字段访问越界，设值失败\n"); also false, after a cell
  // error, for the InnerID field and a field with a field-wide calculator.
  bool CanSetValue(CDBRecord* record);
  // A new record's cell: the type's initial value, no script, and the null
  // expression as its script when it has one but no default expression.
  void InitRecord(CDBRecord* record);
  // The field of this index in the record's own table (whose descriptor
  // names the null bit of a derived table's record).
  CDBField* FieldOfRecordTable(CDBRecord* record);
  // Null-bit access in the record's own table's null-bit area; a field
  // without a bit is never null.
  bool GetNullBit(CDBRecord* record);
  void SetNullBit(CDBRecord* record, bool on);
  // Writes the main-record slot (the field must have one) and marks the
  // record's bytes changed.
  void SetMainRecordPtr(CDBRecord* record, const FileAddress& address);
  // Resets the main-record slot to {-1, 0} when the cell has one.
  void ResetMainRecordSlot(CDBRecord* record);
  // Marks the record's bytes changed in its table's record block.
  static void MarkRecordChanged(CDBRecord* record);
  // Cells computed by a field-wide calculator.
  bool HasFieldCalculator() const;
  // The database asked reads to calculate nothing (multi-thread read mode).
  bool SkipsReadCalculation() const;
  // A dirty cell of a delayed field, or any cell of a dynamic field.
  bool NeedsCalculationOnRead(CDBRecord* record);
  void RunRecordCalculator(CDBRecord* record);
  void DirectSetCalculatorScript(const WChar* text, CCompilerErrorList& errors);
  void RSetCalculatorScript(const WChar* text, CCompilerErrorList& errors);
  void DirectSetResolverScript(const WChar* text, CCompilerErrorList& errors);
  void RSetResolverScript(const WChar* text, CCompilerErrorList& errors);
  // Gives the null expression again to the table's cells that hold it or,
  // when no cell holds it, that are null.
  void SetNullExprToRecords();
  // A new record's cell computed from the default expression.
  void ApplyDefaultExpr(CDBRecord* record);
  // The default (nullExpr false) or null expression's setter.
  void SetExpression(bool nullExpr, const WChar* text, CCompilerErrorList& errors);
  FileAddress& ExprAddress(bool nullExpr);
  int32_t& ExprInherited(bool nullExpr);
  // Hands a newly set (or removed: page -1) expression down to the fields
  // of derived tables that inherit it.
  void RSetChildExpr(bool nullExpr, const FileAddress& address, CCompilerInfo* unit);
  // The main-block text of the cell's script item, page -1 when the cell
  // has no script or its ID names no item.
  FileAddress CellScriptText(CDBRecord* record);
  bool HasCellScript(CDBRecord* record) { return CellScriptText(record).page != -1; }
  // The script ID of the field's null-expression script, -1 none.
  int64_t NullExprScriptID() const;
  // Gives the cell the logged script text; an empty text removes it.
  void SetLoggedScript(CDBRecord* record, const WChar* text);
  // The null expression becomes the cell's script.
  void AttachNullExprScript(CDBRecord* record);
  // The main table's record whose key equals this foreign-key cell.
  FileAddress LookUpMainRecord(CDBRecord* record);
  // Logs message with this cell's table, field and record.
  void ReportCellError(CDBRecord* record, const WChar* message, int flag = 1);

  // ---- the value road's steps --------------------------------------------------

  // The update command of a change of the record's cell, holding the old
  // cell; null for a cell a calculator computes. always: make one anyway.
  CUpdateRecordCommand* BeforeUpdate(CDBRecord* record, bool always);
  // The new cell into the command and the command into the command log;
  // nothing for null.
  void AfterUpdate(CUpdateRecordCommand* command, CDBRecord* record);
  // Gives a command that will not be logged back to the log's factory.
  void ErrorUpdate(CUpdateRecordCommand* command);
  // Update events of this field's table (skip: none).
  void RBeforeUpdateRecord(CDBRecord* record, bool skip);
  void RAfterUpdateRecord(CDBRecord* record);
  // Relationship hooks: before a change root table first, after it this
  // table first, up while the ancestors have this field index.
  void RUpdateRel_BeforeUpdateRecord(CDBRecord* record);
  void RUpdateRel_AfterUpdateRecord(CDBRecord* record);
  void RDeleteFromIndexTree(CDBRecord* record);
  // False after a unique index refused the value: the edit error "不能重复"
  // is recorded and "索引不能重复！\n" logged.
  bool RInsertToIndexTree(CDBRecord* record);
  // Membership in combined indexes, kept by the table as it loads, adds
  // and deletes them. Removing drops the newest entry of that index.
  void AddToCombIndexList(CDBCombIndex* index);
  void RemoveOneFromList(CDBCombIndex* index);
  // The table's own records whose cell carries the script; the kept
  // entries do not keep their listed order.
  void SearchByScriptID(int64_t scriptID, CFileAddressList& list);
  // Removes the cell's per-cell script so that the value written next stays.
  void BeforeSetValue(CDBRecord* record);
  // Attaches text to the cell of the record's own table, or removes the
  // cell's script with an empty text; no edit, no command.
  void DirectSetScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors);
  // DirectSetScript; without careErrors a text that does not compile is
  // attached without a calculator.
  void AttachScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors, bool careErrors);
  // Removes the cell's script in an undoable edit.
  bool ClearScript(CDBRecord* record, CCompilerErrorList& errors);
  // The item the cell's script slot names, null when none.
  CFieldScriptItem* CellScriptItem(CDBRecord* record);
  // Hands a cell with its own compiled script to the calculation.
  void CalculateCell(CDBRecord* record);
  // SetScript's and ClearScript's edit; failure is logged when it fails.
  bool RunScriptEdit(CDBRecord* record, const WChar* text, bool relationHook, CCompilerErrorList& errors,
                     const WChar* failure);
  // The field of this index in the record's own table; null (logged) when
  // that table has no such field.
  CDBField* RecordField(CDBRecord* record);

 private:
  struct RoadRules;
  void WriteVariantRaw(CDBRecord* record, const VariantStru& value);
  void WriteVariantInner(CDBRecord* record, const VariantStru& value);
  // The inner road shared by the typed setters; unchanged(wasNull) decides
  // the shortcut, write() is the typed raw write on this field.
  template <typename Unchanged, typename Write>
  void RunValueRoad(CDBRecord* record, const RoadRules& rules, Unchanged&& unchanged, Write&& write);
  // The road of a type whose value carries its own null mark: valued tells
  // whether the new value is one, same() whether the cell already holds it.
  template <typename Same, typename Write>
  void RunMarkedRoad(CDBRecord* record, bool valued, Same&& same, Write&& write);
  // One edit around inner; a failed edit is reported as a cell error.
  template <typename Inner>
  bool RunInEdit(CDBRecord* record, const WChar* failure, int flag, bool brk, Inner&& inner);
  // The public bracket around an inner setter: the cell's script goes first.
  template <typename Inner>
  bool RunPublicSetter(CDBRecord* record, const WChar* failure, int flag, bool brk, Inner&& inner);
  // A dirty per-cell script of a script field is made clean: true, the
  // write is the script's computed value.
  bool TakeComputedWrite(CDBRecord* record);
  template <typename T>
  bool CheckIntegerConstraints(CDBRecord* record, T value);
  template <typename T>
  bool WalkSelfReferences(CDBRecord* record, T value, T ownKey);
  // The record of the key field's table family whose key cell equals value;
  // page -1 when none, or when the value does not fit the key's type.
  static FileAddress FindIntegerKey(CDBField* key, int64_t value);
  CDBTrigger* AppendUpdateTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead);
  void RemoveUpdateTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead,
                           CDBTrigger* trigger);

 protected:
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
  std::unique_ptr<CDBFieldCalculator> calculator_;
  std::unique_ptr<CDBExecutor> resolver_;
  CompiledScriptCache defaultExprCache_;
  CompiledScriptCache nullExprCache_;
  bool runningCalculator_ = false;
  std::unique_ptr<CFieldScriptSet> scriptSet_;
  std::unique_ptr<CDBTrigger> firstBeforeUpdateTrigger_;
  std::unique_ptr<CDBTrigger> firstAfterUpdateTrigger_;
  int32_t serializeType_ = 1;
  std::atomic<CDBField*> orginalField_{nullptr};
  CLocker locker_;
  ObserverList<CUpdateRecordObserver> updateObservers_;
  FieldCombIndexListItem* combIndexList_ = nullptr;
  int32_t combIndexCount_ = 0;
};

}  // namespace qor
