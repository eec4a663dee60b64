// The compiled forms of stored scripts: executors (triggers, resolvers) and
// field calculators. Both run a compiled program on one record: the record
// goes into the unit's record slot of a fresh run frame and the program's
// start list runs. A calculator's bare expression writes its cell itself,
// through the ThisFieldRecord setter the compiler called for it.
#pragma once

#include <cstdint>
#include <memory>

#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CCompilerInfo;
class CDatabase;
class CDBField;
class CDBRecord;
class CDBTable;
class CNonterminalInfo_Error;

class VORN_API CDBExecutor {
 public:
  virtual ~CDBExecutor() = default;
  // Runs on the record; exceptions of the run pass through.
  virtual void Execute(CDBRecord* record) = 0;
};

// Owns the program node; the record slot is -111111111 for a unit without
// a main table (nothing is written into the frame then).
class VORN_API CDBExecutor_Script : public CDBExecutor {
 public:
  CDBExecutor_Script(CExeNode* root, int32_t recordSlot, int32_t frameSize, CExeNode* callNode);
  ~CDBExecutor_Script() override;
  CDBExecutor_Script(const CDBExecutor_Script&) = delete;
  CDBExecutor_Script& operator=(const CDBExecutor_Script&) = delete;
  void Initialize(CExeNode* root);
  void Execute(CDBRecord* record) override;
  // The call of main inside the program, where relation views start.
  CExeNode* CallNode() const { return callNode_; }

 private:
  CExeNode* root_;
  int32_t recordSlot_;
  int32_t frameSize_;
  CExeNode* callNode_;
};

class VORN_API CDBFieldCalculator {
 public:
  CDBFieldCalculator(CDBField* field, int64_t scriptID) : field_(field), scriptID_(scriptID) {}
  virtual ~CDBFieldCalculator() = default;
  CDBFieldCalculator(const CDBFieldCalculator&) = delete;
  CDBFieldCalculator& operator=(const CDBFieldCalculator&) = delete;
  CDBField* Field() const { return field_; }
  // -1 for a field-wide calculator, else the per-cell script it serves.
  int64_t ScriptID() const { return scriptID_; }
  // Computes the record's cell and writes it.
  virtual void Execute(CDBRecord* record) = 0;
  virtual bool IsDynamic() const { return false; }

 private:
  CDBField* field_;
  int64_t scriptID_;
};

class VORN_API CDBFieldCalculator_Script : public CDBFieldCalculator {
 public:
  CDBFieldCalculator_Script(CDBField* field, int64_t scriptID, CExeNode* root, int32_t recordSlot,
                            int32_t frameSize, bool dynamic);
  ~CDBFieldCalculator_Script() override;
  void Initialize(CExeNode* root);
  void Execute(CDBRecord* record) override;
  bool IsDynamic() const override { return dynamic_; }

 private:
  CExeNode* root_;
  int32_t recordSlot_;
  int32_t frameSize_;
  bool dynamic_;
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
