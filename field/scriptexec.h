// The compiled forms of stored scripts: executors (triggers, resolvers) and
// field calculators. Both run a compiled program on one record: the record
// goes into the unit's record slot of a fresh run frame, the filter slots
// list the records the script's relation filters select, and the program's
// start list runs. A calculator's bare expression writes its cell itself,
// through the ThisFieldRecord setter the compiler called for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "field/cellvalues.h"
#include "platform/exevo/values.h"
#include "platform/utilon/locker.h"
#include "vorn/vorndef.h"

#include "vorn/vornexport.h"

class CBody;
class CCurve2d;
class CCurve3d;
class CExeNode;
class CFileAddressList;
class CFuncCallExeNode;
class CPolygon;
class CRefCountedObject;
class CStream;
class CString;
class CSurface;

namespace qor {

class CCompilerInfo;
class CDatabase;
class CDBField;
class CDBRecord;
class CDBTable;
class CNonterminalInfo_Error;
class CSchemaDatabase;
struct DBRelGraphRecordFromList;

// ---- executors -----------------------------------------------------------------------
//
// An executor runs one compiled trigger or resolver script for a record. A
// script may declare relation filters; before each run the executor lists,
// in each filter's frame slot, the records the filter selects for the
// record, through one executor view per filter. The typed forms hand one
// value to the script's main function first.

class CDBExecutor;
struct ExecutorThreadCopies;

// A set of records an executor's script reads for the record it runs on.
class VORN_API CDBExecutorView {
 public:
  CDBExecutorView(CDBExecutor* executor, CDBTable* table) : executor_(executor), table_(table) {}
  virtual ~CDBExecutorView() = default;
  CDBExecutorView(const CDBExecutorView&) = delete;
  CDBExecutorView& operator=(const CDBExecutorView&) = delete;

  // Appends the addresses of the records the script reads for record.
  virtual void GetRequiredRecords(CDBRecord* record, CFileAddressList* list) = 0;
  // The frame offset of the filter slot a run fills with the view's
  // records; -111111111 for a view that fills none.
  virtual int32_t FillSlot() const { return -111111111; }
  // The relation filter's declaration a query view was made for.
  virtual const CExeNode* DefineNode() const { return nullptr; }

  CDBExecutor* Executor() const { return executor_; }
  // The table whose records the view yields.
  CDBTable* Table() const { return table_; }

 private:
  CDBExecutor* executor_;
  CDBTable* table_;
};

// Records that the script reads its own record; it fills no slot.
class VORN_API CDBExecutorView_ThisRecord final : public CDBExecutorView {
 public:
  using CDBExecutorView::CDBExecutorView;
  void GetRequiredRecords(CDBRecord* record, CFileAddressList* list) override;
};

// Lists the record itself: what the this-record views of executors and
// calculators yield.
VORN_API void ListRecordItself(CDBRecord* record, CFileAddressList* list);

class VORN_API CDBExecutor {
 public:
  CDBExecutor() = default;
  // Deletes the views.
  virtual ~CDBExecutor();
  CDBExecutor(const CDBExecutor&) = delete;
  CDBExecutor& operator=(const CDBExecutor&) = delete;

  // Hand the value to the script's main function, then run on the record.
  // The caller keeps its objects, also one whose count was 0.
  virtual void Execute(CDBRecord* record, CStream* value) = 0;
  virtual void Execute(CDBRecord* record, CString* value) = 0;
  virtual void Execute(CDBRecord* record, CBody* value) = 0;
  virtual void Execute(CDBRecord* record, CPolygon* value) = 0;
  virtual void Execute(CDBRecord* record, CSurface* value) = 0;
  virtual void Execute(CDBRecord* record, CCurve3d* value) = 0;
  virtual void Execute(CDBRecord* record, CCurve2d* value) = 0;
  virtual void Execute(CDBRecord* record, const CBox3<double>& value) = 0;
  virtual void Execute(CDBRecord* record, const CVec3<double>& value) = 0;
  virtual void Execute(CDBRecord* record, const CVec2<double>& value) = 0;
  virtual void Execute(CDBRecord* record, bool value) = 0;
  virtual void Execute(CDBRecord* record, double value) = 0;
  virtual void Execute(CDBRecord* record, long long value) = 0;
  virtual void Execute(CDBRecord* record, int value) = 0;
  // Runs on the record; exceptions of the run pass through.
  virtual void Execute(CDBRecord* record) = 0;

  int32_t ViewCount() const { return viewCount_; }
  CDBExecutorView* View(int i) const { return views_[i]; }

 protected:
  // Takes the view over; its index.
  int AddView(CDBExecutorView* view);

 private:
  int32_t viewCount_ = 0;
  // Grows by one element per view and never shrinks.
  CDBExecutorView** views_ = nullptr;
};

// What executors need of the script binding, whose node classes stand
// above the schema family; the binding installs it when the library loads.
struct ExecutorBinding {
  // A query view for a relation filter's declaration, else null.
  CDBExecutorView* (*newQueryView)(CDBExecutor* executor, CExeNode* node);
  // For a field read starting at a record slot, the table of its path's
  // first field; else null.
  CDBTable* (*ownRecordTable)(CExeNode* node);
  // A script's handle on stream, which the handle references.
  exevo::ObjRef (*lendStream)(CStream* stream);
};
VORN_API void SetExecutorBinding(const ExecutorBinding* binding);

// Owns the program node; the record slot is -111111111 for a unit without
// a main table (nothing is written into the frame then).
//
// Threads: runs on the record (Execute(record)) use a copy of the tree and
// views made once per thread, so two threads never share node state. The
// typed forms set main's constant in the executor's own tree and run it
// under the executor's lock, one at a time.
class VORN_API CDBExecutor_Script : public CDBExecutor {
 public:
  // Takes root over once constructed and builds the views from the tree.
  // callNode: the call of main inside the tree, or null.
  CDBExecutor_Script(CExeNode* root, int32_t recordSlot, int32_t frameSize, CFuncCallExeNode* callNode);
  ~CDBExecutor_Script() override;

  // Throw the narrow text "数据类型错误" and run nothing unless main takes
  // exactly one parameter of the value's type.
  void Execute(CDBRecord* record, CStream* value) override;
  void Execute(CDBRecord* record, CString* value) override;
  void Execute(CDBRecord* record, CBody* value) override;
  void Execute(CDBRecord* record, CPolygon* value) override;
  void Execute(CDBRecord* record, CSurface* value) override;
  void Execute(CDBRecord* record, CCurve3d* value) override;
  void Execute(CDBRecord* record, CCurve2d* value) override;
  void Execute(CDBRecord* record, const CBox3<double>& value) override;
  void Execute(CDBRecord* record, const CVec3<double>& value) override;
  void Execute(CDBRecord* record, const CVec2<double>& value) override;
  void Execute(CDBRecord* record, bool value) override;
  void Execute(CDBRecord* record, double value) override;
  void Execute(CDBRecord* record, long long value) override;
  void Execute(CDBRecord* record, int value) override;
  void Execute(CDBRecord* record) override;

  CExeNode* Root() const { return root_; }
  int32_t RecordSlot() const { return recordSlot_; }
  int32_t FrameSize() const { return frameSize_; }
  // -1 while the script reads no field of its own record.
  int ThisRecordViewIndex() const { return thisRecordView_; }
  // The call of main inside the program.
  CFuncCallExeNode* CallNode() const { return callNode_; }
  // The copies kept for threads that ran the executor and have not ended.
  int ThreadCopyCount() const;

 protected:
  // The index of the query view made for the define node, or -1.
  int FindFilter(const CExeNode* define) const;
  // Builds the views of the tree under node.
  void Initialize(CExeNode* node);

 private:
  // One run of this executor's own tree and views.
  void Run(CDBRecord* record);
  // This thread's copy, made on its first run.
  CDBExecutor_Script& ThreadCopy();
  template <class Param, class Const>
  Const& MainConstant() const;
  template <class Param, class Const, class Set>
  void RunTyped(CDBRecord* record, Set set);
  template <class Param, class Const, class Lend, class Set>
  void RunLent(CDBRecord* record, const CRefCountedObject* object, Lend lend, Set set);

  std::vector<int> ListQueryViews() const;

  CExeNode* root_;
  int32_t recordSlot_;
  int32_t frameSize_;
  int32_t thisRecordView_ = -1;
  CFuncCallExeNode* callNode_;
  // Held by typed runs and while the tree is copied.
  CLocker lock_;
  // The threads' copies; a thread that ends drops its own.
  std::shared_ptr<ExecutorThreadCopies> copies_;
};

// ---- what a calculator reads ---------------------------------------------------------
//
// When a calculator is built its script is analysed once: each record set
// it reads becomes a relation view, each field path it reads through a view
// a relation field. The database files the relation fields, position by
// position, in its relation-field hash, and the views' rebuild infos (the
// fields whose change may change a view's records) in its rebuild-info
// hash; the relationship engine finds a changed cell's dependents there.
// The concrete views and infos live with the calculation engine.

class CDBFieldCalculator;
class CDBRelView;

enum DBRelViewType { RELVIEW_THISRECORD = 0, RELVIEW_QUERY = 1, RELVIEW_PROPTABLE = 2 };

enum DBRelViewRebuildInfoType {
  REBUILDINFO_CALCULATOR = 0,
  REBUILDINFO_FILTER = 1,
  REBUILDINFO_PROP = 2,
  REBUILDINFO_CALCULATOR_INDIRECT = 3,
  REBUILDINFO_FILTER_INDIRECT = 4,
};

class VORN_API CDBRelViewRebuildInfo {
 public:
  CDBRelViewRebuildInfo(CDBRelView* owner, CDBField* field) : owner_(owner), field_(field) {}
  virtual ~CDBRelViewRebuildInfo() = default;
  CDBRelViewRebuildInfo(const CDBRelViewRebuildInfo&) = delete;
  CDBRelViewRebuildInfo& operator=(const CDBRelViewRebuildInfo&) = delete;

  virtual int Type() const = 0;
  // The same type watching the same field.
  virtual bool SameRebuildInfo(const CDBRelViewRebuildInfo* other) const;
  // Appends the calculated records whose view may now yield other records,
  // given the record whose watched field changed.
  virtual void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) = 0;

  CDBRelView* Owner() const { return owner_; }
  // The watched field: a change of it may change the view's records.
  CDBField* Field() const { return field_; }

  // The next entry of the same chain of the database's hash; kept by it.
  CDBRelViewRebuildInfo* next = nullptr;

 private:
  CDBRelView* owner_;
  CDBField* field_;
};

// One set of records a calculator's script reads for a calculated record.
class VORN_API CDBRelView {
 public:
  CDBRelView(CDBFieldCalculator* owner, CDBTable* table) : owner_(owner), table_(table) {}
  virtual ~CDBRelView() = default;
  CDBRelView(const CDBRelView&) = delete;
  CDBRelView& operator=(const CDBRelView&) = delete;

  virtual int Type() const = 0;
  // Appends the records the script needs for the calculated record.
  virtual void GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) = 0;
  // Appends the calculated records to recalculate when record, one the view
  // yields, changes.
  virtual void GetAffectedRecords(CDBRecord* record, CFileAddressList* list) = 0;
  // The frame offset where a run lists the view's records; none by default.
  virtual int32_t FillSlot() const { return -111111111; }
  // The relation filter's declaration a query view was made for.
  virtual const CExeNode* DefineNode() const { return nullptr; }

  CDBFieldCalculator* Owner() const { return owner_; }
  // The table whose records the view yields.
  CDBTable* Table() const { return table_; }
  int RebuildInfoCount() const { return static_cast<int>(infos_.size()); }
  CDBRelViewRebuildInfo* RebuildInfo(int i) const { return infos_[static_cast<size_t>(i)].get(); }

 protected:
  // Takes info over: -1 when the query optimizer ignores its field, the
  // index of an equal info already held, else the new index.
  int AddRebuildInfo(CDBRelViewRebuildInfo* info);

 private:
  CDBFieldCalculator* owner_;
  CDBTable* table_;
  std::vector<std::unique_ptr<CDBRelViewRebuildInfo>> infos_;
};

// A field path f0..f(n-1) a calculator reads, starting at the records of
// one of its views; every field but the last is a foreign key.
class VORN_API CDBRelField {
 public:
  // Takes path (new[]) over; f0 becomes the field of its index in the view's
  // table, so a path written against a base or derived table starts there.
  CDBRelField(CDBFieldCalculator* owner, CDBField** path, int length, int viewIndex);
  virtual ~CDBRelField() = default;
  CDBRelField(const CDBRelField&) = delete;
  CDBRelField& operator=(const CDBRelField&) = delete;

  CDBFieldCalculator* Owner() const { return owner_; }
  CDBField* Field(int i) const { return path_[static_cast<size_t>(i)]; }
  int FieldCount() const { return length_; }
  int ViewIndex() const { return viewIndex_; }
  // The record that fi of the record at address refers to (page -1: none).
  FileAddress GetNextRecAddr(int i, const FileAddress& address) const;

 private:
  CDBFieldCalculator* owner_;
  std::unique_ptr<CDBField*[]> path_;
  int length_;
  int viewIndex_;
};

struct DBRelFieldHashItem {
  CDBRelField* field;
  int32_t position;
  DBRelFieldHashItem* next;
};

// The database's relation-field hash: one item per relation field and path
// position, filed under the field at that position in 1111 chains.
class VORN_API CDBRelFieldHash {
 public:
  static constexpr int m_BucketCount = 1111;

  CDBRelFieldHash() = default;
  ~CDBRelFieldHash();
  CDBRelFieldHash(const CDBRelFieldHash&) = delete;
  CDBRelFieldHash& operator=(const CDBRelFieldHash&) = delete;

  // The chain of a field: its address's low 31 bits modulo the chain count.
  static int GetIndex(const CDBField* field);
  // Files the position first in its chain; throws the delayed-field text
  // (wide) when the field there is a delayed-calculation field.
  void Add(CDBRelField* field, int position);
  // Unlinks and frees the item; nothing when it is not filed.
  void Delete(CDBRelField* field, int position);
  DBRelFieldHashItem* First(const CDBField* field) const;
  DBRelFieldHashItem* Next(const DBRelFieldHashItem* item) const;

 private:
  DBRelFieldHashItem* chains_[m_BucketCount] = {};
};

// Throws the wide text that refuses a delayed-calculation field as an input
// of calculated's calculator. The text lives until the thread's next throw.
[[noreturn]] VORN_API void ThrowDelayedFieldInput(const CDBField* input, const CDBField* calculated);

class VORN_API CDBFieldCalculator {
 public:
  CDBFieldCalculator(CDBField* field, int64_t scriptID) : field_(field), scriptID_(scriptID) {}
  virtual ~CDBFieldCalculator();
  CDBFieldCalculator(const CDBFieldCalculator&) = delete;
  CDBFieldCalculator& operator=(const CDBFieldCalculator&) = delete;
  CDBField* Field() const { return field_; }
  CDBField* Owner() const { return field_; }
  // -1 for a field-wide calculator, else the per-cell script it serves.
  int64_t ScriptID() const { return scriptID_; }
  int64_t ID() const { return scriptID_; }
  // Computes the record's cell and writes it.
  virtual void Execute(CDBRecord* record) = 0;
  virtual bool IsDynamic() const { return false; }

  int RelViewCount() const { return static_cast<int>(views_.size()); }
  CDBRelView* RelView(int i) const { return views_[static_cast<size_t>(i)].get(); }
  int RelFieldCount() const { return static_cast<int>(relFields_.size()); }
  CDBRelField* RelField(int i) const { return relFields_[static_cast<size_t>(i)].get(); }
  // Reads nothing through views.
  bool IsConst() const { return views_.empty() && relFields_.empty(); }
  // Take the object over; the new index.
  int AddRelView(CDBRelView* view);
  int AddRelField(CDBRelField* field);
  // The relation field with that view, length and fields in order, or -1.
  int FindRelField(CDBField* const* path, int length, int viewIndex) const;
  // True when the path does not start with the calculator's own field.
  bool CheckRelField(CDBField* const* path, int length) const;
  // The first entry of a filled filter slot (sorted by view index) that
  // belongs to the view, or -1.
  static int Find(const DBRelGraphRecordFromList& list, int viewIndex);
  // The database whose hashes hold what it reads; kept by the database. A
  // registered calculator that is deleted unlinks itself there.
  CSchemaDatabase* Registration() const { return registration_; }
  void SetRegistration(CSchemaDatabase* db) { registration_ = db; }

 private:
  CDBField* field_;
  int64_t scriptID_;
  CSchemaDatabase* registration_ = nullptr;
  std::vector<std::unique_ptr<CDBRelView>> views_;
  std::vector<std::unique_ptr<CDBRelField>> relFields_;
};

class VORN_API CDBFieldCalculator_Script : public CDBFieldCalculator {
 public:
  // Analyses the script unless skipAnalysis (then Initialize does).
  CDBFieldCalculator_Script(CDBField* field, int64_t scriptID, CExeNode* root, int32_t recordSlot,
                            int32_t frameSize, bool skipAnalysis);
  ~CDBFieldCalculator_Script() override;
  // Builds the relation views and relation fields of the script under node.
  void Initialize(CExeNode* node);
  void Execute(CDBRecord* record) override;
  bool IsDynamic() const override { return dynamic_; }

  CExeNode* Script() const { return root_; }
  // The query view made for the define node, or -1.
  int FindRelView(const CExeNode* define) const;
  // The index of the this-record view, -1 until the analysis makes one.
  int ThisRecordViewIndex() const { return thisRecordView_; }
  void SetThisRecordViewIndex(int index) { thisRecordView_ = index; }
  void SetDynamic() { dynamic_ = true; }

 private:
  std::vector<int> ListQueryViews() const;

  CExeNode* root_;
  int32_t recordSlot_;
  int32_t frameSize_;
  int32_t thisRecordView_ = -1;
  bool dynamic_ = false;
  // The query views whose filter slot lies in the frame, listed by the
  // analysis so that a run touches no other view; valid while the view
  // count is listedViews_.
  std::vector<int> queryViews_;
  int listedViews_ = 0;
  // Tells this calculator's clones on worker threads from those of others.
  uint64_t serial_;
  CLocker lock_;
};

// The analysis of a calculator's script; the calculation engine installs
// it when the library loads. Without one, calculators read nothing.
using CalculatorAnalyzer = void (*)(CDBFieldCalculator_Script* calculator, CExeNode* node);
VORN_API void SetCalculatorAnalyzer(CalculatorAnalyzer analyzer);

// One compiled expression of a field (its default or null expression): the
// text, its hash, the compiled unit and a calculator over a clone of the
// unit's program, so per-cell copies are cloned instead of compiled. A unit
// that holds an error leaves the cache empty.
class VORN_API CompiledScriptCache {
 public:
  CompiledScriptCache() = default;
  ~CompiledScriptCache();
  CompiledScriptCache(const CompiledScriptCache&) = delete;
  CompiledScriptCache& operator=(const CompiledScriptCache&) = delete;
  // Empties the cache, then keeps text and unit (deleted later when owned).
  void Set(const char16_t* text, CDBField* field, CCompilerInfo* unit, bool ownsUnit);
  void Clear();
  bool Empty() const { return unit_ == nullptr; }
  // -1 when empty.
  int64_t Hash() const { return hash_; }
  const std::u16string& Text() const { return text_; }
  CCompilerInfo* Unit() const { return unit_; }
  CDBFieldCalculator_Script* Calculator() const { return calculator_.get(); }

 private:
  int64_t hash_ = -1;
  std::u16string text_;
  CCompilerInfo* unit_ = nullptr;
  bool ownsUnit_ = true;
  std::unique_ptr<CDBFieldCalculator_Script> calculator_;
};

// The error of a compile result, null for a program.
VORN_API const CNonterminalInfo_Error* CompileErrorOf(CCompilerInfo* unit);
// True when the text holds no token (only blanks and comments).
VORN_API bool ScriptTextIsEmpty(const char16_t* text);
// Compiles text with the global compiler from the start symbol.
VORN_API std::unique_ptr<CCompilerInfo> CompileScript(const char16_t* text, CDatabase* database,
                                                      CDBTable* table, CDBField* field, int start);
// The executor of a compiled program, its root taken out of the unit; null
// for an error or a unit without a program.
VORN_API std::unique_ptr<CDBExecutor> TakeScriptExecutor(CCompilerInfo* unit);
// The calculator of field over a compiled program, likewise.
VORN_API std::unique_ptr<CDBFieldCalculator> TakeScriptCalculator(CCompilerInfo* unit, CDBField* field,
                                                                  int64_t scriptID);

}  // namespace qor
