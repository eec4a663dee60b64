// The database's compiler include units: the stored chain, the list in
// memory, the built-in unit and the compiles of an open.
#include "core/includeunits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/vorncompiler.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "res/resources.h"
#include "table/schemachange.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

// Chains read from the file are bounded before they are walked.
constexpr int kMaxStoredIncludes = 1 << 16;

// Reads at most limit units, so it also suits stored text that may lack a terminator. A result as
// long as limit means no terminator was found within it. The view points into the given text and
// copies nothing.
std::u16string_view BoundedView(const char16_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return {text, n};
}

// A name longer than 127 characters counts as 128 here: enough to refuse it.
size_t NameLength(const WChar* name) { return BoundedView(name, kIncludeNameChars + 1).size(); }

// The list is given a duplicate because the local string is gone when this returns.
void AddError(CCompilerErrorList& errors, int position, std::u16string_view message) {
  std::u16string text(message);
  errors.Add(position, DuplicateWideString(text.c_str()));
}

// Null stands both for a missing unit and for one whose nonterminal is not an error.
const CNonterminalInfo_Error* ErrorOf(CCompilerInfo* unit) {
  return unit ? dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false)) : nullptr;
}

CCompilerInfo* CompileIncludeText(CDatabase* database, const char16_t* code) {
  return g_Compiler.Compile(code ? code : u"", database, nullptr, nullptr, START_INCLUDE);
}

// Writes a text with its terminator into an item of exactly that size.
bool WriteText(CBlock* block, const FileAddress& at, std::u16string_view text) {
  // The item must hold TextBytes(text) bytes, as nothing here checks its size. The release with
  // true marks the item as changed.
  char* data = block->GetData(at);
  if (data == nullptr) return false;
  std::memcpy(data, text.data(), text.size() * 2);
  utilon::Store<char16_t>(data + text.size() * 2, u'\0');
  block->ReleaseData(at, true);
  return true;
}

// Two bytes for each unit and two for the terminator: three characters take 8 bytes, and an empty
// text still takes 2.
int TextBytes(std::u16string_view text) { return static_cast<int>(text.size() * 2 + 2); }

}  // namespace

// ---------------------------------------------------------------------------
// CCompilerInclude

CCompilerInclude::CCompilerInclude(CompilerIncludeStru* stru, CBlock* block, const FileAddress& address)
    : stru_(stru), address_(address), block_(block), name_(BoundedView(stru->name, kIncludeNameChars)) {}

// UnmapCode uses up the empty maps before the real ones, so the loop runs until both are paid off:
// with one real and two empty maps it takes three rounds. The descriptor's mapping, taken over at
// construction, is released last.
CCompilerInclude::~CCompilerInclude() {
  delete info_;
  while (maps_ > 0) UnmapCode();
  if (block_ != nullptr && stru_ != nullptr) block_->ReleaseData(address_, false);
}

// The unit owns its compile and deletes the one it replaces. Setting the same pointer again must
// return early, or the unit would keep a deleted object.
void CCompilerInclude::SetCompilerInfo(CCompilerInfo* info) {
  if (info == info_) return;
  delete info_;
  info_ = info;
}

// Each call needs one UnmapCode, and the text may be used only until then. The result is never
// null: a unit without readable code gives an empty text, counted separately so that its UnmapCode
// releases nothing.
const char16_t* CCompilerInclude::MapCode() {
  const FileAddress code = stru_->code;
  int size = 0;
  char* data = code.IsNull() ? nullptr : block_->GetData(code, &size);
  if (data == nullptr) {
    ++emptyMaps_;
    return u"";
  }
  ++maps_;
  // The address is remembered because SetCode can move the code before UnmapCode is called.
  mapped_ = code;
  const auto* text = reinterpret_cast<const char16_t*>(data);
  // The size is in bytes and the limit in whole units: 9 bytes give 4, and a negative size gives
  // 0.
  const size_t limit = static_cast<size_t>(std::max(size, 0)) / 2;
  const std::u16string_view bounded = BoundedView(text, limit);
  // A shorter view means the terminator lies inside the item, so the mapped text can be used in
  // place.
  if (bounded.size() < limit) return text;
  // A damaged item without its terminator: the compile reads a copy.
  boundedCode_.assign(bounded);
  return boundedCode_.c_str();
}

void CCompilerInclude::UnmapCode() {
  if (emptyMaps_ > 0) {
    --emptyMaps_;
    return;
  }
  if (maps_ == 0) return;
  --maps_;
  block_->ReleaseData(mapped_, false, false);
}

// A null code is stored as an empty text with its terminator. Growing or shrinking the item may
// move it, and failure to get room returns false with the descriptor unchanged.
bool CCompilerInclude::SetCode(const char16_t* code) {
  const std::u16string_view text = code ? std::u16string_view(code) : std::u16string_view();
  const FileAddress old = stru_->code;
  const FileAddress at = block_->Realloc(old, TextBytes(text));
  if (at.IsNull()) return false;
  if (!WriteText(block_, at, text)) return false;
  // WriteText has already marked the text as changed; the descriptor needs a write only when the
  // address it holds is a new one.
  if (at != old) {
    stru_->code = at;
    SetChanged();
  }
  return true;
}

void CCompilerInclude::SetName(const char16_t* name) {
  const std::u16string_view bounded = BoundedView(name ? name : u"", kIncludeNameChars);
  // Zeroing the whole array removes the tail of a longer earlier name. The copy in name_ is then
  // replaced too, so memory and file agree.
  std::fill(std::begin(stru_->name), std::end(stru_->name), u'\0');
  std::copy(bounded.begin(), bounded.end(), stru_->name);
  name_.assign(bounded);
  SetChanged();
}

void CCompilerInclude::SetChanged() { block_->SetDataChanged(address_); }

// ---------------------------------------------------------------------------
// The database's operations

int CDatabase::CanAddCompilerInclude(const WChar* name) const {
  // The answers are 0 for a name that may be added, 1 for one in use, 11 for one that is too long
  // and 15 for a null one. AddCompilerInclude turns them into messages.
  if (name == nullptr) return 15;
  if (NameLength(name) > static_cast<size_t>(kIncludeNameChars)) return 11;
  return FindCompilerInclude(name) != nullptr ? 1 : 0;
}

CCompilerInclude* CDatabase::FindCompilerInclude(const WChar* name) const {
  if (name == nullptr) return nullptr;
  const std::u16string_view wanted(name);
  // The comparison is exact, case included, and the first match in list order wins.
  for (CCompilerInclude* unit = firstInclude_; unit; unit = unit->Next()) {
    if (wanted == unit->Name()) return unit;
  }
  return nullptr;
}

// The text is compiled before anything is stored, so a refused compile leaves file and list
// untouched. With reportErrors false, a text that does not compile is stored all the same, without
// a compiled result.
bool CDatabase::AddCompilerInclude(const WChar* name, const WChar* code, CCompilerErrorList& errors,
                                   bool reportErrors) {
  if (!supportRelShip_) {
    AddError(errors, -1, u"当前数据库禁止了关联关系，因此不能编辑脚本");
    return false;
  }
  switch (CanAddCompilerInclude(name)) {
    case 0:
      break;
    case 1:
      AddError(errors, 0, u"脚本名称重复");
      return false;
    case 15:
      AddError(errors, 0, u"编译头文件名称为空");
      return false;
    default:
      AddError(errors, 0, u"脚本名称过长");
      return false;
  }
  if (root_ == nullptr || block_ == nullptr || IsReadOnly()) return false;
  try {
    std::unique_ptr<CCompilerInfo> unit(CompileIncludeText(this, code));
    if (const CNonterminalInfo_Error* error = ErrorOf(unit.get())) {
      if (reportErrors) {
        AddError(errors, error->Position(), error->Message());
        return false;
      }
      // Stored uncompiled: nothing of a failed compile is kept.
      unit.reset();
    }
    const std::u16string_view text = code ? std::u16string_view(code) : std::u16string_view();
    SchemaChange change(this, SchemaChange::kAtomsOnly);
    if (!change.Began()) return false;
    const FileAddress at = block_->Alloc(sizeof(CompilerIncludeStru));
    if (at.IsNull()) return false;
    const FileAddress textAt = block_->Alloc(TextBytes(text));
    // A null stru here stands for either failure, no room for the text or no mapping of the
    // descriptor; the cleanup below gives back just what was obtained.
    auto* stru = textAt.IsNull() ? nullptr : reinterpret_cast<CompilerIncludeStru*>(block_->GetData(at));
    if (stru == nullptr || !WriteText(block_.get(), textAt, text)) {
      if (stru != nullptr) block_->ReleaseData(at, false);
      if (!textAt.IsNull()) block_->Free(textAt);
      block_->Free(at);
      return false;
    }
    std::unique_ptr<CCompilerInclude> made;
    try {
      // The unit takes over the descriptor's mapping only once it is constructed, so the handler
      // releases that mapping before freeing both items.
      made = std::make_unique<CCompilerInclude>(stru, block_.get(), at);
    } catch (...) {
      block_->ReleaseData(at, false);
      block_->Free(textAt);
      block_->Free(at);
      throw;
    }
    // The constructor took its name from the item before one was written there; this sets the real
    // name in both places.
    made->SetName(name);
    stru->code = textAt;
    // The new unit goes to the front of the stored chain, and below to the front of the list:
    // adding C to A, B gives C, A, B. No older descriptor has to be rewritten.
    stru->next = root_->firstInclude;
    made->SetChanged();
    root_->firstInclude = at;
    fileManager_->SetCacheChanged(0);
    made->SetCompilerInfo(unit.release());
    // State 1 is set with or without a compiled result. A unit has state 2 while its text compiles
    // and 0 once its compile was dropped.
    made->SetState(1);
    made->SetNext(firstInclude_);
    firstInclude_ = made.release();
    // A failed commit leaves the database refusing; the file keeps the chain from before.
    return change.End();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// A null previous means the unit is the first, so the root is changed instead of a descriptor.
// Otherwise previous must be its direct predecessor. The unit is deleted here, and the caller must
// not use it afterwards.
bool CDatabase::RemoveStoredInclude(CCompilerInclude* unit, CCompilerInclude* previous) {
  CompilerIncludeStru* stru = unit->Stru();
  if (previous != nullptr) {
    previous->Stru()->next = stru->next;
    previous->SetChanged();
  } else {
    root_->firstInclude = stru->next;
    fileManager_->SetCacheChanged(0);
  }
  if (previous != nullptr) {
    previous->SetNext(unit->Next());
  } else {
    firstInclude_ = unit->Next();
  }
  // Both addresses are copied now, because deleting the unit ends the mapping that stru points
  // into.
  const FileAddress code = stru->code;
  const FileAddress at = unit->Addr();
  delete unit;  // releases the descriptor's mapping
  if (!code.IsNull()) block_->Free(code);
  block_->Free(at);
  return true;
}

bool CDatabase::DeleteCompilerInclude(const WChar* name) {
  if (name == nullptr || root_ == nullptr || IsReadOnly()) return false;
  CCompilerInclude* previous = nullptr;
  CCompilerInclude* unit = firstInclude_;
  const std::u16string_view wanted(name);
  // The search is done by hand rather than through FindCompilerInclude because the unlinking needs
  // the predecessor as well.
  while (unit != nullptr && wanted != unit->Name()) {
    previous = unit;
    unit = unit->Next();
  }
  if (unit == nullptr) return false;
  SchemaChange change(this, SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  // Other units' compiles may link this unit's compile, so all of them are dropped before it goes.
  DropCompiledIncludes();
  RemoveStoredInclude(unit, previous);
  return change.End();
}

bool CDatabase::SetCompileIncludeCode(const WChar* name, const WChar* code, CCompilerErrorList& errors,
                                      bool reportErrors) {
  if (!supportRelShip_) {
    AddError(errors, -1, u"当前数据库禁止了关联关系，因此不能进行全编译");
    return false;
  }
  if (name == nullptr) {
    AddError(errors, 0, u"编译头文件名称为空");
    return false;
  }
  CCompilerInclude* unit = FindCompilerInclude(name);
  if (unit == nullptr) {
    AddError(errors, 0, u"不存在该编译头文件");
    return false;
  }
  if (IsReadOnly()) return false;
  try {
    // The new text must not link the unit's old compile, nor others linking it.
    DropCompiledIncludes();
    // State 2 lasts only for the compile; the handler puts back 0 so that an exception does not
    // leave the unit marked as compiling.
    unit->SetState(2);
    std::unique_ptr<CCompilerInfo> compiled;
    try {
      compiled.reset(CompileIncludeText(this, code));
    } catch (...) {
      unit->SetState(0);
      throw;
    }
    unit->SetState(0);
    if (const CNonterminalInfo_Error* error = ErrorOf(compiled.get())) {
      // The refusal comes before SetCode, so the stored text stays as it was. Without reportErrors
      // the new text is stored and the unit is left with no compiled result.
      if (reportErrors) {
        AddError(errors, error->Position(), error->Message());
        return false;
      }
      compiled.reset();
    }
    SchemaChange change(this, SchemaChange::kAtomsOnly);
    // SetCode runs only if the change began. On either failure the fresh compile is freed by its
    // unique_ptr.
    if (!change.Began() || !unit->SetCode(code)) return false;
    unit->SetCompilerInfo(compiled.release());
    unit->SetState(1);
    // Units that failed without this one's declarations get another chance.
    for (CCompilerInclude* other = firstInclude_; other; other = other->Next()) {
      if (other != unit && other->GetCompilerInfo() == nullptr) other->SetState(0);
    }
    return change.End();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

bool CDatabase::SetCompileIncludeName(const WChar* name, const WChar* newName) {
  CCompilerInclude* unit = FindCompilerInclude(name);
  if (unit == nullptr || newName == nullptr || IsReadOnly()) return false;
  SchemaChange change(this, SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  unit->SetName(newName);
  return change.End();
}

void CDatabase::AddSysCompilerInclude() {
  const res::Resource resource = res::FindResource(kSysIncludeResourceType, kSysIncludeResourceId);
  // Too short even for the byte-order mark, so there is no text to add.
  if (resource.size < 2) return;
  try {
    // UTF-16 after a 2-byte byte-order mark.
    std::u16string text((resource.size - 2) / 2, u'\0');
    std::memcpy(text.data(), resource.data + 2, text.size() * 2);
    CCompilerErrorList errors;
    // With reportErrors true, a built-in text that does not compile is not stored. The error list
    // is local, so its messages end here.
    AddCompilerInclude(kSysIncludeName, text.c_str(), errors, true);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

void CDatabase::DropCompiledIncludes() {
  // Two passes: every unit is back at state 0 before the first compile is deleted, so none still
  // looks finished while compiles it may link are going away.
  for (CCompilerInclude* unit = firstInclude_; unit; unit = unit->Next()) unit->SetState(0);
  for (CCompilerInclude* unit = firstInclude_; unit; unit = unit->Next()) unit->SetCompilerInfo(nullptr);
}

// Frees only the units in memory and leaves the stored chain alone. Each destructor releases its
// mapping through block_, so this must run while the block still exists.
void CDatabase::FreeCompilerIncludes() {
  while (firstInclude_ != nullptr) {
    CCompilerInclude* next = firstInclude_->Next();
    delete firstInclude_;
    firstInclude_ = next;
  }
}

// Replaces older stored forms, loads the chain, brings the built-in unit up to date and then
// compiles what has no compile yet. A read-only database skips the steps that write. False means
// the database is closed or a unit's error ended the compiling.
bool CDatabase::BuildCompilerIncludes() {
  FreeCompilerIncludes();
  if (root_ == nullptr || block_ == nullptr) return false;
  const bool writable = !IsReadOnly();
  // Units of the older form are not carried over.
  if (root_->includeStruSize == kOldIncludeStruSize && writable) {
    std::set<FileAddress> seen;
    FileAddress at = root_->firstInclude;
    // The set keeps a looped chain from freeing an item twice: A, B, A frees each once.
    while (!at.IsNull() && seen.insert(at).second) {
      int size = 0;
      char* data = block_->GetData(at, &size);
      if (data == nullptr) break;
      FileAddress code = kNullFileAddress, next = kNullFileAddress;
      // An item too small for the older form is still freed, but its links are not read, so next
      // stays null and the walk ends.
      if (size >= kOldIncludeStruSize) {
        code = utilon::Load<FileAddress>(data + kOldIncludeCodeOffset);
        next = utilon::Load<FileAddress>(data + kOldIncludeNextOffset);
      }
      block_->ReleaseData(at, false);
      // The code address comes from the file, so it is checked before it is freed.
      if (!code.IsNull() && block_->IsValidAddress(code)) block_->Free(code);
      block_->Free(at);
      at = next;
    }
    root_->firstInclude = kNullFileAddress;
    // With the size updated, the next check is passed over and the load below finds an empty chain
    // of the present form.
    root_->includeStruSize = static_cast<int32_t>(sizeof(CompilerIncludeStru));
    fileManager_->SetCacheChanged(0);
  }
  if (root_->includeStruSize != static_cast<int32_t>(sizeof(CompilerIncludeStru)) && writable) {
    // A size no form has: the chain cannot be read, and a unit added over it
    // would be lost again at every open.
    root_->firstInclude = kNullFileAddress;
    root_->includeStruSize = static_cast<int32_t>(sizeof(CompilerIncludeStru));
    fileManager_->SetCacheChanged(0);
  }
  // A read-only database of another form gets here with its size unchanged and so loads no units.
  if (root_->includeStruSize == static_cast<int32_t>(sizeof(CompilerIncludeStru))) {
    std::set<FileAddress> seen;
    CCompilerInclude* last = nullptr;
    FileAddress at = root_->firstInclude;
    // The limit is tested before the address is inserted, so at most 65536 units are loaded; a
    // null or repeated address ends the walk sooner.
    while (!at.IsNull() && static_cast<int>(seen.size()) < kMaxStoredIncludes && seen.insert(at).second) {
      int size = 0;
      char* data = block_->GetData(at, &size);
      if (data == nullptr) break;
      if (size < static_cast<int>(sizeof(CompilerIncludeStru))) {
        block_->ReleaseData(at, false);
        break;
      }
      auto* stru = reinterpret_cast<CompilerIncludeStru*>(data);
      CCompilerInclude* unit;
      try {
        unit = new CCompilerInclude(stru, block_.get(), at);
      } catch (...) {
        block_->ReleaseData(at, false);
        BreakIfConfigured();
        throw;
      }
      // Units are appended, which keeps the list in chain order. RemoveStoredInclude depends on
      // this, since it uses one predecessor for both.
      if (last != nullptr) {
        last->SetNext(unit);
      } else {
        firstInclude_ = unit;
      }
      last = unit;
      at = stru->next;
    }
  }
  if (writable) {
    // Another version of the built-in unit is taken out and replaced. The new one is compiled as
    // it is added, so the loop below passes over it.
    if (root_->sysIncludeVersion != kSysIncludeVersion) {
      if (CCompilerInclude* old = FindCompilerInclude(kSysIncludeName)) {
        CCompilerInclude* previous = nullptr;
        for (CCompilerInclude* u = firstInclude_; u != old; u = u->Next()) previous = u;
        RemoveStoredInclude(old, previous);
      }
      AddSysCompilerInclude();
      root_->sysIncludeVersion = kSysIncludeVersion;
      fileManager_->SetCacheChanged(0);
    }
    // This also covers a current version number with the unit missing from the loaded list.
    if (FindCompilerInclude(kSysIncludeName) == nullptr) {
      AddSysCompilerInclude();
      root_->sysIncludeVersion = kSysIncludeVersion;
      fileManager_->SetCacheChanged(0);
    }
  }
  for (CCompilerInclude* unit = firstInclude_; unit; unit = unit->Next()) {
    if (unit->GetCompilerInfo() != nullptr && unit->State() != 0) continue;
    unit->SetState(2);
    std::unique_ptr<CCompilerInfo> compiled;
    try {
      // The mapping must last for the whole compile, and both the handler and the normal path pay
      // it back with one UnmapCode.
      compiled.reset(CompileIncludeText(this, unit->MapCode()));
    } catch (...) {
      unit->UnmapCode();
      unit->SetState(1);
      throw;
    }
    unit->UnmapCode();
    if (const CNonterminalInfo_Error* error = ErrorOf(compiled.get())) {
      // The logged line is the unit's name followed directly by the message.
      const std::u16string line = unit->Name() + error->Message();
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(nullptr, line.c_str(), 1);
      const bool sys = std::u16string_view(unit->Name()) == kSysIncludeName;
      unit->SetState(1);
      // A library that is missing or refused leaves the other units compiling.
      if (!sys && error->Kind() == 1) continue;
      // An error in the built-in unit, or one of another kind, ends the loop, so the units behind
      // it are not compiled in this call.
      return false;
    }
    unit->SetCompilerInfo(compiled.release());
    unit->SetState(1);
  }
  return true;
}

}  // namespace qor
