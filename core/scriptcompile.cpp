// The full compile of the scripts a database stores: table macros, triggers
// and the scripts of fields. Errors are collected in the caller's list (at
// most ten; a full list drops the rest) with the table and script named.
#include <memory>
#include <string>
#include <unordered_set>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/tokens.h"
#include "compiler/vorncompiler.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/scriptexec.h"
#include "platform/os/format.h"
#include "table/macro.h"
#include "table/table.h"
#include "table/trigger.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

// A message formed from a pattern with two names and the compile error's
// text, cut at the formatter's limit, added with the error's position.
void AddNamedError(CCompilerErrorList* errors, const char16_t* pattern, const WChar* first,
                   const WChar* second, int position, const WChar* text) {
  // With no list the caller wants just the pass or fail answer, so nothing is formatted.
  if (errors == nullptr) return;
  const std::u16string message = os::FormatWide(pattern, first, second, text != nullptr ? text : u"");
  // The formatted message is a local that dies on return, so the list is handed a separate heap
  // copy.
  errors->Add(position, DuplicateWideString(message.c_str()));
}

// Calls onInfo(info) for every rebuild info of the calculator's views and
// onPosition(relation field, position) for every path position of its
// relation fields: what the database's two hashes file.
template <typename I, typename P>
void ForEachFiling(CDBFieldCalculator* calculator, I onInfo, P onPosition) {
  // Filing and unfiling both walk through here. The entries inserted and deleted agree as long as
  // the calculator's views and relation fields stay unchanged in between.
  for (int v = 0; v < calculator->RelViewCount(); ++v) {
    CDBRelView* view = calculator->RelView(v);
    for (int i = 0; i < view->RebuildInfoCount(); ++i) onInfo(view->RebuildInfo(i));
  }
  for (int r = 0; r < calculator->RelFieldCount(); ++r) {
    CDBRelField* relField = calculator->RelField(r);
    for (int p = 0; p < relField->FieldCount(); ++p) onPosition(relField, p);
  }
}

// Calls f(field, rebuild) for every field the calculator's views rebuild on
// (rebuild true) and every path position of its relation fields.
template <typename F>
void ForEachInput(CDBFieldCalculator* calculator, F f) {
  // A field met several times, say in two views and at one path position, is passed three times.
  // Counts built on this walk are therefore per occurrence, not per distinct field.
  ForEachFiling(
      calculator, [&](CDBRelViewRebuildInfo* info) { f(info->Field(), true); },
      [&](CDBRelField* relField, int p) { f(relField->Field(p), false); });
}

// A calculator is dynamic by itself or through an input whose dynamic count is above 0, so the
// answer depends on the counts held at the time of the call.
bool IsCalculatorDynamic(CDBFieldCalculator* calculator) {
  bool dynamic = calculator->IsDynamic();
  ForEachInput(calculator, [&](CDBField* input, bool) { dynamic = dynamic || input->DynamicCalculatorCount() > 0; });
  return dynamic;
}

// A field-wide calculator's field counts 1 when the calculator is dynamic
// (and keeps its count otherwise); a script field counts its filed cell
// calculators that are dynamic; other fields keep their count.
void CalculateDynamicCalculatorCounts(CDBField* field) {
  if (CDBFieldCalculator* calculator = field->GetRecordCalculator(nullptr)) {
    if (IsCalculatorDynamic(calculator)) field->SetDynamicCalculatorCount(1);
    return;
  }
  if (!field->IsScriptField()) return;
  int dynamic = 0;
  field->ScriptSet()->ForEachItem([&](CFieldScriptItem* item) {
    CDBFieldCalculator* calculator = item->Calculator();
    // Calculators without a registration are left out. UnregisterCalculator relies on this: it
    // clears the registration before a recount can reach the field.
    if (calculator != nullptr && calculator->Registration() != nullptr && IsCalculatorDynamic(calculator)) ++dynamic;
  });
  field->SetDynamicCalculatorCount(dynamic);
}

}  // namespace

void CDatabase::RegisterCalculator(CDBFieldCalculator* calculator) {
  // Without both hashes nothing is filed and the registration is not set, so the calculator also
  // adds nothing to its inputs' counts.
  if (calculator == nullptr || rebuildInfoHash_ == nullptr || relFieldHash_ == nullptr) return;
  // Refused whole before anything is filed.
  ForEachInput(calculator, [&](CDBField* input, bool) {
    if (input->IsDelayCalc()) ThrowDelayedFieldInput(input, calculator->Field());
  });
  ForEachFiling(
      calculator, [&](CDBRelViewRebuildInfo* info) { rebuildInfoHash_->Insert(info); },
      [&](CDBRelField* relField, int p) { relFieldHash_->Add(relField, p); });
  // Set before the counts change, because a recount of a script field includes registered
  // calculators only.
  calculator->SetRegistration(this);
  UpdateFieldRelFlags(calculator, +1);
}

// With counts false the calculator leaves the two hashes, but the flag counts of its inputs and
// the dynamic count of its own field stay as they are.
void CDatabase::UnregisterCalculator(CDBFieldCalculator* calculator, bool counts) {
  if (calculator == nullptr || calculator->Registration() != this) return;
  calculator->SetRegistration(nullptr);
  if (rebuildInfoHash_ == nullptr || relFieldHash_ == nullptr) return;
  // The calculator is still in the hashes here. The walk over readers skips it all the same, since
  // its seen set starts with this calculator.
  if (counts) UpdateFieldRelFlags(calculator, -1);
  ForEachFiling(
      calculator, [&](CDBRelViewRebuildInfo* info) { rebuildInfoHash_->Delete(info); },
      [&](CDBRelField* relField, int p) { relFieldHash_->Delete(relField, p); });
}

// Adds delta (+1 on filing, -1 on unfiling) to each input's flag counts, then to the own field's
// dynamic count if the calculator is dynamic. When that turns the field dynamic or static, the
// change is carried on to the calculators that read it.
void CDatabase::UpdateFieldRelFlags(CDBFieldCalculator* calculator, int delta) {
  bool dynamic = calculator->IsDynamic();
  ForEachInput(calculator, [&](CDBField* input, bool rebuild) {
    // The first count is for fields that views rebuild on, the second for path positions of
    // relation fields. One call changes one of them and passes 0 for the other.
    input->AddRelFlagCounts(rebuild ? delta : 0, rebuild ? 0 : delta);
    dynamic = dynamic || input->DynamicCalculatorCount() > 0;
  });
  if (!dynamic) return;
  CDBField* own = calculator->Field();
  own->SetDynamicCalculatorCount(own->DynamicCalculatorCount() + delta);
  const int count = own->DynamicCalculatorCount();
  // Going from 0 to 1 with delta +1 gives count == delta, and going from 1 to 0 with delta -1
  // gives count == 0; both are changes of state. Going from 1 to 2 or from 2 to 1 leaves the field
  // dynamic, so its readers need no recount.
  if (count != delta && count != 0) return;
  // The field just became dynamic or stopped being so: the calculators
  // reading it follow, each once.
  std::unordered_set<CDBFieldCalculator*> seen{calculator};
  // A work list of fields whose state changed. Because seen admits a calculator once, the loop
  // ends even when fields read each other in a circle.
  std::vector<CDBField*> pending{own};
  while (!pending.empty()) {
    CDBField* field = pending.back();
    pending.pop_back();
    // Readers come from both hashes: calculators with the field on a relation path, and those
    // whose views rebuild on it. One found in both is recounted once, thanks to seen.
    std::vector<CDBFieldCalculator*> readers;
    for (DBRelFieldHashItem* item = relFieldHash_->First(field); item != nullptr; item = relFieldHash_->Next(item)) {
      readers.push_back(item->field->Owner());
    }
    for (CDBRelViewRebuildInfo* info = rebuildInfoHash_->First(field); info != nullptr;
         info = rebuildInfoHash_->Next(info)) {
      readers.push_back(info->Owner()->Owner());
    }
    for (CDBFieldCalculator* reader : readers) {
      if (!seen.insert(reader).second) continue;
      CDBField* target = reader->Field();
      // Only crossing zero matters to the next readers: a count going from 3 to 2 stops the spread
      // here, while one going from 0 to 1 queues the target.
      const bool was = target->DynamicCalculatorCount() > 0;
      CalculateDynamicCalculatorCounts(target);
      if ((target->DynamicCalculatorCount() > 0) != was) pending.push_back(target);
    }
  }
}

bool CDatabase::RegisterCalculatorCreateFunc(const WChar* name, CalculatorCreateFunc factory) {
  if (name == nullptr || factory == nullptr) return false;
  // The factories live in the global compiler and not in this object, so a name registered through
  // one database is also found through another.
  return g_Compiler.RegisterCalculatorCreateFunc(name, factory);
}

CalculatorCreateFunc CDatabase::FindCalculatorCreateFunc(const WChar* name) const {
  return name != nullptr ? g_Compiler.FindCalculatorCreateFuncs(name) : nullptr;
}

CalculatorCreateFunc CDatabase::UnRegisterCalculatorCreateFunc(const WChar* name) {
  return name != nullptr ? g_Compiler.UnRegisterCalculatorCreateFunc(name) : nullptr;
}

// Runs in three passes: reset the macros, build the macros, then compile each table's triggers and
// fields. An error does not stop a pass, so one run can report problems from several tables.
bool CDatabase::CompileAllScripts(CCompilerErrorList* errors) {
  bool result = true;
  for (int t = 0; t < TableCount(); ++t) {
    CDBTable* table = GetTable(t);
    // The macros of all tables are reset before the first one is built, because the next pass
    // skips a macro whose state is not 0.
    for (int m = 0; table != nullptr && m < table->MacroCount(); ++m) table->GetMacro(m)->ResetState();
  }
  for (int t = 0; t < TableCount(); ++t) {
    CDBTable* table = GetTable(t);
    for (int m = 0; table != nullptr && m < table->MacroCount(); ++m) {
      CDBMacro* macro = table->GetMacro(m);
      if (macro->State() != 0) continue;
      macro->BuildCompilerInfo();
      if (const CNonterminalInfo_Error* error = CompileErrorOf(macro->CompilerInfo())) {
        result = false;
        AddNamedError(errors, u"%s表的%s宏语法错误：%s", table->Name(), macro->Name(), error->Position(),
                      error->Message().c_str());
      }
    }
  }
  for (int t = 0; t < TableCount(); ++t) {
    CDBTable* table = GetTable(t);
    if (table != nullptr && !CompileAllScripts(table, errors)) result = false;
  }
  return result;
}

bool CDatabase::CompileAllScripts(CDBTable* table, CCompilerErrorList* errors) {
  // The table must not be null; the caller tests for that. Each compile is called before the
  // result is combined, so an earlier failure does not keep later scripts from being compiled.
  bool result = CompilerTrigger(table->FirstAfterAddRecordTrigger(), table, errors);
  if (!CompilerTrigger(table->FirstBeforeDeleteRecordTrigger(), table, errors)) result = false;
  for (int i = 0; i < table->FieldCount(); ++i) {
    CDBField* field = table->GetField(i);
    if (field == nullptr) continue;
    if (!CompilerTrigger(field->FirstBeforeUpdateRecordTrigger(), table, errors)) result = false;
    if (!CompilerTrigger(field->FirstAfterUpdateRecordTrigger(), table, errors)) result = false;
    if (!field->GetFieldStru()->calculatorScript.IsNull()) {
      // BuildFieldCalculator reports a bare position and text. They are gathered in a local list
      // first, so that the table and field names can be put in before they reach the caller's
      // list.
      CCompilerErrorList own;
      if (!BuildFieldCalculator(field, false, &own)) {
        result = false;
        for (int e = 0; e < own.Count(); ++e) {
          AddNamedError(errors, u"%s表的%s字段的计算脚本语法错误：%s", table->Name(), field->Name(),
                        own.GetError(e)->position, own.GetError(e)->text);
        }
      }
      // A resolver serves a calculated field only.
      if (!field->GetFieldStru()->resolverScript.IsNull() && !BuildFieldResolver(field)) result = false;
    }
    // Neither expression affects the returned result, as CompileExpression gives no answer back.
    CompileExpression(field, true);
    CompileExpression(field, false);
    if (field->IsScriptField()) field->InitScriptSet(true);
  }
  return result;
}

// The field's null (or default) expression into its cache, which keeps a
// unit that compiled and drops one that did not.
void CDatabase::CompileExpression(CDBField* field, bool nullExpr) {
  WString text;
  const bool stored = nullExpr ? field->InnerGetNullExpr(text) : field->GetDefaultExpr(text);
  if (!stored) return;
  const WChar* source = text.c_str();
  // A null expression may start with "[]", which is not part of the script: "[]1+2" is compiled as
  // "1+2". The cache below still receives the full text with its prefix.
  if (nullExpr && text.size() >= 2 && text[0] == u'[' && text[1] == u']') source += 2;
  CCompilerInfo* unit = CompileScript(source, this, field->Table(), field, START_CALC).release();
  (nullExpr ? field->NullExprCache() : field->DefaultExprCache()).Set(text.c_str(), field, unit, true);
}

bool CDatabase::BuildFieldResolver(CDBField* field) {
  // While a full compile is due nothing is compiled and the answer is true, so true does not prove
  // that the script is valid.
  if (NeedCompileAll()) return true;
  const WString text = field->GetResolverScript();
  std::unique_ptr<CCompilerInfo> unit = CompileScript(text.c_str(), this, field->Table(), field, START_RESOLVER);
  // The executor is taken out of the unit because the unit is destroyed on return. This happens
  // before the error test, so the field's resolver is replaced even when the compile failed.
  field->SetResolver(TakeScriptExecutor(unit.get()));
  return CompileErrorOf(unit.get()) == nullptr;
}

bool CDatabase::BuildFieldCalculator(CDBField* field, bool recalculate, CCompilerErrorList* errors) {
  // The old calculator goes first. If the compile fails or is put off by NeedCompileAll, the field
  // is left with no calculator instead of one made from an older script.
  field->SetCalculator(nullptr, recalculate);
  if (NeedCompileAll()) return true;
  const WString text = field->GetCalculatorScript();
  std::unique_ptr<CCompilerInfo> unit = CompileScript(text.c_str(), this, field->Table(), field, START_CALC);
  if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
    if (errors != nullptr) errors->Add(error->Position(), DuplicateWideString(error->Message().c_str()));
    return false;
  }
  field->SetCalculator(TakeScriptCalculator(unit.get(), field, -1), recalculate);
  return true;
}

bool CDatabase::CompilerTrigger(CDBTrigger* first, CDBTable* table, CCompilerErrorList* errors) {
  bool result = true;
  for (CDBTrigger* trigger = first; trigger != nullptr; trigger = trigger->Next()) {
    // A fresh list for each trigger, so a count above 0 means that this very trigger failed. An
    // empty chain yields true.
    CCompilerErrorList own;
    trigger->CompileCode(own);
    if (own.Count() == 0) continue;
    result = false;
    for (int i = 0; i < own.Count(); ++i) {
      const CompilerError* error = own.GetError(i);
      AddNamedError(errors, u"%s表的%s触发器语法错误：%s", table->Name(), trigger->Name(), error->position,
                    error->text);
    }
  }
  return result;
}

}  // namespace qor
