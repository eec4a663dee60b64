// A table's macros and its two record-event trigger chains: adding,
// renaming, re-texting and deleting them in memory and in the stored chains.
#include <algorithm>
#include <memory>

#include "platform/pagestor/block.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/debugbreak.h"
#include "table/macro.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "table/tablename.h"
#include "table/trigger.h"

namespace qor {

namespace {

constexpr const WChar* kNoRelShipMessage = u"当前数据库禁止了关联关系，因此不能编辑脚本";

// A text with nothing but blanks counts as no script.
bool IsBlank(const WChar* text) {
  // Null counts as blank. Only these four characters do: a full-width space, for example, makes
  // the text a script.
  if (text == nullptr) return true;
  for (const WChar* p = text; *p != 0; ++p) {
    if (*p != u' ' && *p != u'\t' && *p != u'\r' && *p != u'\n') return false;
  }
  return true;
}

// The script checks shared by adding a macro with text and re-texting one.
bool ScriptAllowed(const CSchemaDatabase* db, const WChar* text, CCompilerErrorList& errors) {
  // The two refusals differ for the caller: a database without relations adds an error entry, a
  // blank text returns false with the list unchanged. Without a database only the blank test
  // applies.
  if (db != nullptr && !db->IsSupportRelShip()) {
    errors.Add(-1, DuplicateWideString(kNoRelShipMessage));
    return false;
  }
  return !IsBlank(text);
}

}  // namespace

// ---- macros -------------------------------------------------------------------

int CDBTable::AppendMacro(const WChar* name, const WChar* text) {
  // Builds the stored part first, then the object in memory, and undoes the finished steps in
  // reverse if a later one fails. Callers check the name and open the SchemaChange around it.
  CBlock* block = storage_.block;
  const FileAddress address = NewScriptStru(block, BoundedName(name).c_str(), text);
  if (address.IsNull()) return -1;
  auto* stru = reinterpret_cast<MacroStru*>(block->GetData(address));
  if (stru == nullptr || !AppendScriptStru(block, &descriptor_->firstMacro, address)) {
    if (stru != nullptr) block->ReleaseData(address, false);
    FreeScriptStru(block, address);
    return -1;
  }
  const int index = static_cast<int>(macros_.size());
  try {
    // Room first: once made, the macro owns the mapping the handler gives back.
    macros_.reserve(macros_.size() + 1);
    macros_.push_back(std::make_unique<CDBMacro>(this, block, address, stru));
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    // The mapping is given back before the item is unlinked and freed. The table is marked changed
    // because the chain head sits in its descriptor and may have been rewritten twice.
    block->ReleaseData(address, false);
    UnlinkScriptStru(block, &descriptor_->firstMacro, address);
    FreeScriptStru(block, address);
    SetDataChanged();
    throw;
  }
  descriptor_->macroCount = index + 1;
  SetDataChanged();
  // The index takes the name from the stored structure, so a name cut to length is found under its
  // cut form.
  macroNames_->Add(stru->name, index);
  return index;
}

// Makes a macro without a script, so the relation check of the other overload is not needed. An
// index is returned only if the change also ends well.
int CDBTable::AddMacro(const WChar* name) {
  if (CanAddMacro(name) != kNameAllowed) return -1;
  SchemaChange change(storage_, SchemaChange::kAtomsOnly);
  if (!change.Began()) return -1;
  const int index = AppendMacro(name, nullptr);
  return change.End() ? index : -1;
}

int CDBTable::AddMacro(const WChar* name, const WChar* text, CCompilerErrorList& errors) {
  if (CanAddMacro(name) != kNameAllowed) return -1;
  // Both checks run before the change is opened; a refused macro leaves no trace in the file.
  if (!ScriptAllowed(storage_.database, text, errors)) return -1;
  SchemaChange change(storage_, SchemaChange::kAtomsOnly);
  if (!change.Began()) return -1;
  const int index = AppendMacro(name, text);
  return change.End() ? index : -1;
}

void CDBTable::SetMacroName(int index, const WChar* name) {
  if (index < 0 || index >= static_cast<int>(macros_.size())) return;
  CDBMacro* macro = macros_[static_cast<size_t>(index)].get();
  const WString bounded = BoundedName(name);
  // An empty name could never be found again.
  if (bounded.empty()) return;
  SchemaChange change(storage_, SchemaChange::kFull);
  if (!change.Began()) return;
  // Index and descriptor take the same bounded form: a name of 130 characters is kept as its first
  // 127 in both.
  macroNames_->UpdateName(index, bounded.c_str());
  CopyBoundedName(macro->Stru()->name, bounded.c_str());
  macro->SetDataChanged();
  change.End();
}

void CDBTable::DeleteMacro(int index) {
  if (index < 0 || index >= static_cast<int>(macros_.size())) return;
  CDBMacro* macro = macros_[static_cast<size_t>(index)].get();
  // Copied now, because the macro object is gone by the time its stored structure is freed.
  const FileAddress address = macro->Addr();
  SchemaChange change(storage_, SchemaChange::kFull);
  if (!change.Began()) return;
  macroNames_->Delete(index);
  // Later entries follow the erase below: with five macros and index 2 deleted, entries 3 and 4
  // become 2 and 3.
  macroNames_->DecIndex(index + 1);
  UnlinkScriptStru(storage_.block, &descriptor_->firstMacro, address);
  std::unique_ptr<CDBMacro> gone = std::move(macros_[static_cast<size_t>(index)]);
  macros_.erase(macros_.begin() + index);
  descriptor_->macroCount = static_cast<int32_t>(macros_.size());
  // The macro owns the mapping of its structure, so it is destroyed before that structure is
  // freed.
  gone.reset();
  FreeScriptStru(storage_.block, address);
  SetDataChanged();
  change.End();
}

// Blank text is refused, so a script can be replaced here but not emptied. True needs both the
// text written and the change ended.
bool CDBTable::SetMacroScript(int index, const WChar* text, CCompilerErrorList& errors) {
  if (index < 0 || index >= static_cast<int>(macros_.size())) return false;
  if (!ScriptAllowed(storage_.database, text, errors)) return false;
  CDBMacro* macro = macros_[static_cast<size_t>(index)].get();
  SchemaChange change(storage_, SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  const bool ok = SetScriptStruText(storage_.block, macro->Addr(), text);
  macro->SetDataChanged();
  return change.End() && ok;
}

// ---- triggers -----------------------------------------------------------------

CDBTrigger* CDBTable::AppendTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead) {
  // Both heads must belong to the same chain, one in memory and one in the descriptor. The
  // callback marks the table changed, since the stored head is part of its descriptor.
  return AppendTriggerToChain(storage_, this, nullptr, head, storedHead, [this] { SetDataChanged(); });
}

void CDBTable::RemoveTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead,
                             CDBTrigger* trigger) {
  RemoveTriggerFromChain(storage_, head, storedHead, trigger, [this] { SetDataChanged(); });
}

CDBTrigger* CDBTable::AddAfterAddRecordTrigger() {
  return AppendTrigger(firstAfterAddTrigger_, descriptor_->firstAfterAddTrigger);
}

CDBTrigger* CDBTable::AddBeforeDeleteRecordTrigger() {
  return AppendTrigger(firstBeforeDeleteTrigger_, descriptor_->firstBeforeDeleteTrigger);
}

// The trigger has to come from AddAfterAddRecordTrigger; one from the before-delete chain belongs
// to the sibling method, which passes the other pair of heads.
void CDBTable::DeleteAfterAddRecordTrigger(CDBTrigger* trigger) {
  RemoveTrigger(firstAfterAddTrigger_, descriptor_->firstAfterAddTrigger, trigger);
}

void CDBTable::DeleteBeforeDeleteRecordTrigger(CDBTrigger* trigger) {
  RemoveTrigger(firstBeforeDeleteTrigger_, descriptor_->firstBeforeDeleteTrigger, trigger);
}

}  // namespace qor
