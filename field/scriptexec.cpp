#include "field/scriptexec.h"

#include <cstring>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/vorncompiler.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/runtimeinfo.h"

namespace qor {

namespace {

// One run of a program on a record; the frame is ended on every way out.
void RunProgram(CExeNode* root, int32_t recordSlot, int32_t frameSize, CDBRecord* record) {
  if (root == nullptr) return;
  CExeNodeRuntimeInfo info;
  info.BeginRun(frameSize);
  struct EndRun {
    CExeNodeRuntimeInfo& info;
    ~EndRun() { info.EndRun(); }
  } end{info};
  if (recordSlot != kMissingSlot) std::memcpy(info.GetData() + recordSlot, &record, sizeof record);
  root->Execute(&info);
}

CExeNode* TakeRoot(CCompilerInfo* unit) {
  if (unit == nullptr || CompileErrorOf(unit) != nullptr) return nullptr;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  return value != nullptr ? value->GetExeNode(true) : nullptr;
}

}  // namespace

CDBExecutor_Script::CDBExecutor_Script(CExeNode* root, int32_t recordSlot, int32_t frameSize,
                                       CExeNode* callNode)
    : root_(root), recordSlot_(recordSlot), frameSize_(frameSize), callNode_(callNode) {}

CDBExecutor_Script::~CDBExecutor_Script() { delete root_; }

// Relation views of executors come with the relationship engine.
void CDBExecutor_Script::Initialize(CExeNode*) {}

void CDBExecutor_Script::Execute(CDBRecord* record) { RunProgram(root_, recordSlot_, frameSize_, record); }

CDBFieldCalculator_Script::CDBFieldCalculator_Script(CDBField* field, int64_t scriptID, CExeNode* root,
                                                     int32_t recordSlot, int32_t frameSize, bool dynamic)
    : CDBFieldCalculator(field, scriptID),
      root_(root),
      recordSlot_(recordSlot),
      frameSize_(frameSize),
      dynamic_(dynamic) {}

CDBFieldCalculator_Script::~CDBFieldCalculator_Script() { delete root_; }

// Relation views and relation fields come with the relationship engine.
void CDBFieldCalculator_Script::Initialize(CExeNode*) {}

void CDBFieldCalculator_Script::Execute(CDBRecord* record) {
  RunProgram(root_, recordSlot_, frameSize_, record);
}

const CNonterminalInfo_Error* CompileErrorOf(CCompilerInfo* unit) {
  return unit != nullptr ? dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false))
                         : nullptr;
}

bool ScriptTextIsEmpty(const char16_t* text) { return text == nullptr || g_Compiler.IsEmpty(text); }

std::unique_ptr<CCompilerInfo> CompileScript(const char16_t* text, CDatabase* database, CDBTable* table,
                                             CDBField* field, int start) {
  return std::unique_ptr<CCompilerInfo>(
      g_Compiler.Compile(text, database, table, field, static_cast<CompilerToken>(start)));
}

std::unique_ptr<CDBExecutor> TakeScriptExecutor(CCompilerInfo* unit) {
  CExeNode* root = TakeRoot(unit);
  if (root == nullptr) return nullptr;
  auto executor = std::make_unique<CDBExecutor_Script>(root, unit->MainTableOffset(),
                                                       static_cast<int32_t>(unit->GlobalSize()), nullptr);
  executor->Initialize(root);
  return executor;
}

std::unique_ptr<CDBFieldCalculator> TakeScriptCalculator(CCompilerInfo* unit, CDBField* field,
                                                         int64_t scriptID) {
  CExeNode* root = TakeRoot(unit);
  if (root == nullptr) return nullptr;
  auto calculator = std::make_unique<CDBFieldCalculator_Script>(
      field, scriptID, root, unit->MainTableOffset(), static_cast<int32_t>(unit->GlobalSize()), false);
  calculator->Initialize(root);
  return calculator;
}

}  // namespace qor
