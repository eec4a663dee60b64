/*
 * Parses script text with a table-driven shift-reduce loop and keeps the types, syntax items and
 * libraries that compiled units rely on. Construction registers the syntax items, builds the parse
 * table and creates the built-in types, all of which must exist before the first Compile. Compile
 * then pulls tokens from the lexer, shifts them or lets a syntax item reduce the top of the stack,
 * and returns a unit holding either the program or an error. A unit that parsed without error may
 * then have its trees fused. Native script libraries are loaded from approved folders and shared
 * by their resolved path.
 */
#include "compiler/compiler.h"

#include <algorithm>
#include <filesystem>

#include "compiler/actionkit.h"
#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "compiler/grammar.h"
#include "compiler/library.h"
#include "compiler/scripttext.h"
#include "compiler/syntaxitem.h"
#include "platform/exevo/fusednodes.h"
#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "platform/utilon/errorreportlog.h"

namespace qor {
namespace {

// The syntax-error message is bounded like the fixed buffer it was made for.
constexpr size_t kMaxMessage = 999;

CNonterminalInfo_Error* SyntaxError(const CCompilerStackData& lookahead) {
  if (!lookahead.HasDescription()) return new CNonterminalInfo_Error(lookahead.Position(), u"语法错误");
  std::u16string message = u"语法错误：";
  std::u16string_view d = lookahead.DescriptionView();
  // The limit covers the whole message: the heading takes 5 characters, so 994 remain for the
  // token's text.
  message.append(d.substr(0, kMaxMessage - message.size()));
  return new CNonterminalInfo_Error(lookahead.Position(), message);
}

// The type must have been created already, since its pointer goes straight into the member.
CNonterminalInfo_VarDefine* Member(const char16_t* name, const CNonterminalInfo_TypeDefine* type) {
  return new CNonterminalInfo_VarDefine(name, new CNonterminalInfo_DataType(type));
}

}  // namespace

CCompiler::CCompiler() { Initialize(os::PathJoin(os::ExecutableDirectory(), u"DBCAysTable.wat")); }

CCompiler::CCompiler(std::u16string_view tablePath) { Initialize(tablePath); }

// The containers are emptied by hand because automatic destruction would follow the order of their
// declaration in the class, not the dependencies between their contents.
CCompiler::~CCompiler() {
  // Signature units first (they use the built-in types), then type defines,
  // registered objects, libraries and tables.
  m_RelationFuncs.clear();
  m_ReplacedRelationFuncs.clear();
  m_BuiltinTypes.clear();
  m_RegViews.clear();
  m_RegRecords.clear();
  m_RegModels.clear();
  m_ReplacedViews.clear();
  m_ReplacedRecords.clear();
  m_ReplacedModels.clear();
  m_Libraries.clear();
}

void CCompiler::Initialize(std::u16string_view tablePath) {
  m_TablePath.assign(tablePath);
  m_CurRegView = nullptr;
  m_CurRegRecord = nullptr;
  m_CurRegModel = nullptr;
  RegisterKeywords();
  RegisterSeparators();
  RegisterSyntaxItems();
  // Building takes milliseconds: the parser always runs on the grammar's own
  // table, and a cache file holding anything else is written anew.
  BuildCAysTable();
  // The table must be built first, because loading compares the file with it. The loaded copy is
  // then dropped, so m_TableLoaded says whether the cache file was up to date, not which table is
  // in use.
  m_TableLoaded = LoadCAysTable(m_TablePath);
  if (!m_TableLoaded) SaveCAysTable(m_TablePath);
  CreateBuiltinTypes();
  exevo::SetTextFactory(&MakeScriptText);
}

void CCompiler::RegisterSyntaxItem(CSyntaxItem* item) {
  // Ownership is taken before the check, so an item with an unusable token is freed and not
  // leaked.
  std::unique_ptr<CSyntaxItem> owned(item);
  if (!item || !IsNonterminal(item->GetToken())) return;
  size_t slot = static_cast<size_t>(item->GetToken() - kFirstNonterminal);
  std::vector<int>& lengths = m_ProductionLengths[slot];
  // The lengths are stored beside the item so that Compile can check a production number and its
  // length before calling Reduce. Registering a second item for the same token replaces both.
  lengths.clear();
  for (int i = 0; i < item->GetProductionCount(); ++i) lengths.push_back(item->GetProductionLength(i));
  m_SyntaxItems[slot] = std::move(owned);
}

void CCompiler::RegisterSyntaxItems() {
#define VORN_REGISTER_SYNTAX_ITEM(name) RegisterSyntaxItem(new CSyntaxItem_##name);
  VORN_SYNTAX_ITEMS(VORN_REGISTER_SYNTAX_ITEM)
#undef VORN_REGISTER_SYNTAX_ITEM
}

CSyntaxItem* CCompiler::FindSyntaxItem(int nonterminal) const {
  if (!IsNonterminal(nonterminal)) return nullptr;
  return m_SyntaxItems[static_cast<size_t>(nonterminal - kFirstNonterminal)].get();
}

bool CCompiler::LoadCAysTable(std::u16string_view path) {
  // A file can pass every range check and still hold another table, one
  // that loops or reduces against the stack's shape.
  CAysTable table;
  return LoadCAysTableFile(path, m_Version, &table) && SameCAysTable(table, m_CAysTable);
}

void CCompiler::BuildCAysTable() {
  m_CAysTable = BuildCAysTableFromGrammar(nullptr);
  // Compile checks states against this count, so it has to change together with the table.
  m_StateCount = static_cast<int32_t>(m_CAysTable.size());
}

void CCompiler::SaveCAysTable(std::u16string_view path) {
  // A folder that cannot be written leaves the table in memory only.
  SaveCAysTableFile(path, m_Version, m_CAysTable);
}

CNonterminalInfo_TypeDefine* CCompiler::CreateVector2dTypeDefine() {
  return new CNonterminalInfo_TypeDefine(u"vector2d", DATATYPE_VECTOR2D,
                                         {Member(u"X", m_Double), Member(u"Y", m_Double)});
}

CNonterminalInfo_TypeDefine* CCompiler::CreateVector3dTypeDefine() {
  return new CNonterminalInfo_TypeDefine(
      u"vector3d", DATATYPE_VECTOR3D, {Member(u"X", m_Double), Member(u"Y", m_Double), Member(u"Z", m_Double)});
}

CNonterminalInfo_TypeDefine* CCompiler::CreateCoord3dTypeDefine() {
  return new CNonterminalInfo_TypeDefine(u"coordinates3d", DATATYPE_COORDINATES3D,
                                         {Member(u"Origin", m_Vector3d), Member(u"X", m_Vector3d),
                                          Member(u"Y", m_Vector3d), Member(u"Z", m_Vector3d)});
}

CNonterminalInfo_TypeDefine* CCompiler::CreateBoxTypeDefine() {
  return new CNonterminalInfo_TypeDefine(u"box", DATATYPE_BOX,
                                         {Member(u"MinPt", m_Vector3d), Member(u"MaxPt", m_Vector3d)});
}

CNonterminalInfo_TypeDefine* CCompiler::CreateFileAddressTypeDefine() {
  return new CNonterminalInfo_TypeDefine(u"FileAddress", DATATYPE_FILEADDRESS,
                                         {Member(u"Page", m_Int), Member(u"Offset", m_Int)});
}

// Order matters: the vector types use m_Double, coordinates3d and box use m_Vector3d, and
// FileAddress uses m_Int. Creating one of them earlier would store a type pointer that is not set
// yet. The list owns the defines, and the members are plain pointers into it.
void CCompiler::CreateBuiltinTypes() {
  auto add = [this](CNonterminalInfo_TypeDefine* t) {
    m_BuiltinTypes.emplace_back(t);
    return t;
  };
  auto plain = [&](const char16_t* name, CompilerDataType kind, int32_t size) {
    return add(new CNonterminalInfo_TypeDefine(name, kind, size));
  };
  m_Void = plain(u"void", DATATYPE_VOID, 0);
  m_Int = plain(u"int", DATATYPE_INT, 4);
  m_Int64 = plain(u"int64", DATATYPE_INT64, 8);
  m_Double = plain(u"double", DATATYPE_DOUBLE, 8);
  m_Bool = plain(u"bool", DATATYPE_BOOL, 1);
  m_Vector2d = add(CreateVector2dTypeDefine());
  m_Vector3d = add(CreateVector3dTypeDefine());
  m_Coord3d = add(CreateCoord3dTypeDefine());
  m_Box = add(CreateBoxTypeDefine());
  m_FileAddress = add(CreateFileAddressTypeDefine());
  // From here on the types are handles of 8 bytes without members, unlike the composite types
  // above, which are described by their member lists.
  m_Curve2d = plain(u"curve2d", DATATYPE_CURVE2D, 8);
  m_Curve3d = plain(u"curve3d", DATATYPE_CURVE3D, 8);
  m_Surface = plain(u"surface", DATATYPE_SURFACE, 8);
  m_Polygon = plain(u"polygon", DATATYPE_POLYGON, 8);
  m_Body = plain(u"body", DATATYPE_BODY, 8);
  m_String = plain(u"string", DATATYPE_STRING, 8);
  m_Stream = plain(u"stream", DATATYPE_STREAM, 8);
  m_FieldView = plain(u"fieldview", DATATYPE_FIELDVIEW, 8);
  m_View = plain(u"view", DATATYPE_VIEW, 8);
  m_Model = plain(u"model", DATATYPE_MODEL, 8);
}

// Null for a kind that has no built-in define, such as DATATYPE_STRUCT, whose types come from
// scripts.
const CNonterminalInfo_TypeDefine* CCompiler::BuiltinType(CompilerDataType kind) const {
  for (const auto& t : m_BuiltinTypes) {
    if (t->m_Kind == kind) return t.get();
  }
  return nullptr;
}

// Returns a unit even when compilation fails; the error is then its nonterminal info, which
// callers must check. The caller owns the unit.
CCompilerInfo* CCompiler::Compile(const char16_t* text, CDatabase* database, CDBTable* table,
                                  CDBField* field, CompilerToken start) {
  std::unique_ptr<CCompilerInfo> unit(new CCompilerInfo(this, database, table, field, start == START_MACRO));
  static const char16_t kEmpty[] = u"";
  if (!text) text = kEmpty;
  CCompilerStack stack;
  CCompilerStackData lookahead;
  // The start token is fed in as if it had been scanned first, so one table serves several kinds
  // of text. Its position of -1 keeps it apart from real text, which begins at 0.
  lookahead.SetToken(start);
  lookahead.SetPosition(-1);
  int position = 0;
  int32_t state = 0;
  CNonterminalInfo* result = nullptr;
  // Reductions since the last shift. A sound table needs at most a few per
  // nonterminal and entry that stood on the stack at that shift; more means
  // a table that loops.
  int64_t reductions = 0;
  int64_t depthAtShift = 0;
  for (;;) {
    int32_t t = lookahead.Token();
    // Both values index the table directly, so they are checked before each access.
    if (!IsTerminal(t) || state < 0 || state >= m_StateCount) {
      result = SyntaxError(lookahead);
      break;
    }
    const CAysTableCell* found = &m_CAysTable[static_cast<size_t>(state)].cells[t];
    if (t == IDENT && found->action != CAYS_SHIFT && found->action != CAYS_REDUCE) {
      // A name scanned before the structure before it was filed: reduce the
      // structure as for a type name, which then the name becomes.
      const CAysTableCell& asType = m_CAysTable[static_cast<size_t>(state)].cells[TYPENAME];
      if (asType.action == CAYS_REDUCE && asType.nonterminal == NT_Struct) found = &asType;
    }
    const CAysTableCell& cell = *found;
    if (cell.action == CAYS_SHIFT) {
      state = cell.next;
      CCompilerStackData& entry = stack.Push();
      lookahead.MoveDataTo(entry);
      entry.SetState(state);
      // The next token is scanned right after the shift, before pending reductions run, and the
      // lexer gets the unit as it is at that moment. That is why a name following a structure can
      // arrive as IDENT although it names that structure.
      NextToken(text, position, unit.get(), lookahead);
      reductions = 0;
      depthAtShift = stack.Count();
      continue;
    }
    if (cell.action != CAYS_REDUCE) {
      result = SyntaxError(lookahead);
      break;
    }
    size_t slot = static_cast<size_t>(cell.nonterminal - kFirstNonterminal);
    CSyntaxItem* item = IsNonterminal(cell.nonterminal) ? m_SyntaxItems[slot].get() : nullptr;
    const std::vector<int>* lengths = item ? &m_ProductionLengths[slot] : nullptr;
    // A missing item or an unknown production gives -1, which the next check turns into a syntax
    // error.
    int length = lengths && cell.production >= 0 && static_cast<size_t>(cell.production) < lengths->size()
                     ? (*lengths)[static_cast<size_t>(cell.production)]
                     : -1;
    // The length check keeps the pops below from emptying the stack too far. The bound grows with
    // the depth at the last shift: at depth 3 it allows 256 + 16 * kNonterminalCount reductions.
    if (length < 0 || length > stack.Count() ||
        ++reductions > 256 + int64_t{4} * kNonterminalCount * (depthAtShift + 1)) {  // only a damaged table gets here
      result = SyntaxError(lookahead);
      break;
    }
    // Reduce runs while the production's symbols are still on the stack, because the actions read
    // them by their distance from the top. They are popped afterwards.
    CNonterminalInfo* value = item->Reduce(&stack, cell.production, static_cast<CompilerToken>(t), unit.get());
    if (IsErrorInfo(value)) {
      result = value;
      break;
    }
    // The last entry popped is the leftmost symbol, so the new entry gets the position where its
    // text begins. An empty production pops nothing and keeps the position of the lookahead.
    int32_t at = lookahead.Position();
    for (int i = 0; i < length; ++i) {
      at = stack.Peek(1).Position();
      stack.Pop();
    }
    // Completes the fallback above: the structure was reduced as if a type name followed, so a
    // waiting name that now resolves to a type is turned into one before the next table lookup.
    if (cell.nonterminal == NT_Struct && lookahead.Token() == IDENT) {
      // The name after a structure was scanned before the structure existed.
      if (const CNonterminalInfo_TypeDefine* type = unit->FindTypeDefine(lookahead.DescriptionView())) {
        lookahead.SetRawToken(TYPENAME);
        lookahead.SetRawPointer(const_cast<CNonterminalInfo_TypeDefine*>(type));
      }
    }
    // The program is the root, so the loop ends here and its value is not pushed again.
    if (cell.nonterminal == NT_Program) {
      result = value;
      break;
    }
    // With the stack empty the parser is back in its initial state, 0.
    int32_t top = stack.IsEmpty() ? 0 : stack.Peek(1).State();
    int32_t next = m_CAysTable[static_cast<size_t>(top)].gotos[cell.nonterminal - kFirstNonterminal];
    // The value has not been pushed yet, so clearing the stack would not free it.
    if (next < 0) {
      delete value;
      result = SyntaxError(lookahead);
      break;
    }
    CCompilerStackData& entry = stack.Push();
    entry.SetInfo(cell.nonterminal, value);
    entry.SetPosition(at);
    entry.SetState(next);
    state = next;
  }
  stack.Clear();
  if (!IsErrorInfo(result)) {
    // A call may come before its function's body, so a missing body can be detected only now. The
    // error replaces the parsed program.
    if (const CNonterminalInfo_FuncDefine* f = actions::FindCalledWithoutBody(unit.get())) {
      delete result;
      std::u16string text(std::u16string_view(f->m_Name).substr(0, 1000));
      result = new CNonterminalInfo_Error(0, text + u" 函数没有函数体");
    }
  }
  unit->SetNonterminalInfo(result);
  // Fusing waits until the parse is over and no called function lacks a body. A unit with an error
  // has no finished program to work on.
  if (m_FuseTrees && !IsErrorInfo(result)) FuseUnit(*unit);
  return unit.release();
}

void CCompiler::FuseUnit(CCompilerInfo& unit) {
  // Every finished tree: the bodies of script functions and the program.
  for (CNonterminalInfo_FuncDefine* f = unit.FirstFuncDefine(); f; f = f->m_Next) {
    // Kind 0 with a body marks a script function. A bound native stores an address in place of a
    // tree and must be skipped.
    if (f->m_Kind == 0 && f->m_HasBody) exevo::FuseTree(f->GetExeNode(false));
  }
  if (CNonterminalInfo* program = unit.GetNonterminalInfo(false)) exevo::FuseTree(program->GetExeNode(false));
}

// Scans a single token without a unit. Text that the lexer skips entirely counts as empty, and so
// does null.
bool CCompiler::IsEmpty(const char16_t* text) {
  if (!text) return true;
  CCompilerStackData token;
  int position = 0;
  NextToken(text, position, nullptr, token);
  bool empty = token.Token() == END_OF_TEXT;
  token.Clear();
  return empty;
}

void CCompiler::AddLibrary(CLibrary* library) {
  // The list takes ownership, and the newest library goes to the front.
  if (library) m_Libraries.emplace_front(library);
}

bool CCompiler::AllowLibraryFolder(const char16_t* path) {
  if (!path) return false;
  std::error_code error;
  // canonical resolves links and relative parts and fails if the path does not exist. Storing the
  // folder in this form lets LoadScriptLibrary compare it with a resolved file path.
  const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(std::u16string(path)), error);
  if (error || !std::filesystem::is_directory(real, error)) return false;
  m_LibraryFolders.push_back(real.u16string());
  return true;
}

CLibrary* CCompiler::LoadScriptLibrary(std::u16string_view name, const char16_t*& message) {
  namespace fs = std::filesystem;
  // Every refusal leaves the path and the reason in the error report log.
  auto refuse = [&](const char16_t* text, std::u16string_view path, std::u16string_view reason) -> CLibrary* {
    message = text;
    std::u16string line = u"脚本库文件 ";
    line.append(path.substr(0, 1000));
    line.append(u" 未加载：");
    line.append(reason.substr(0, 1000));
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(nullptr, line.c_str(), 1);
    return nullptr;
  };
  if (m_LibraryFolders.empty()) return refuse(u"库文件不允许加载", name, u"没有允许加载的文件夹");
  if (name.empty()) return refuse(u"库文件不存在", name, u"文件名为空");
  const fs::path given{std::u16string(name)};
  // A bare name is looked for in the approved folders alone, never on the
  // system's search path.
  std::vector<fs::path> candidates;
  // A name with a folder part is tried exactly as given. A bare name is tried in the folders in
  // the order they were approved, and the first file that qualifies is used.
  if (given.has_parent_path()) {
    candidates.push_back(given);
  } else {
    for (const std::u16string& folder : m_LibraryFolders) candidates.push_back(fs::path(folder) / given);
  }
  // Remembers the first candidate that exists but was turned down, so that the final message can
  // tell "not allowed" from "not there".
  std::u16string outside;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // The resolved path is what gets judged, so a link inside an approved folder that leads
    // elsewhere is measured by its target.
    const fs::path real = fs::canonical(candidate, error);
    if (error) continue;
    bool approved = false;
    for (const std::u16string& folder : m_LibraryFolders) {
      const fs::path f(folder);
      // The comparison goes by path component: the folder matches when all its components open the
      // file's path. /lib therefore covers /lib/a.so but not /lib2/a.so, which a plain text prefix
      // would accept.
      approved = approved || std::mismatch(f.begin(), f.end(), real.begin(), real.end()).first == f.end();
    }
    if (!approved || !fs::is_regular_file(real, error)) {
      if (outside.empty()) outside = real.u16string();
      continue;
    }
    const std::u16string key = real.u16string();
    // Keyed by the resolved path, so different spellings of one file return the same CLibrary and
    // the module is loaded once.
    if (auto it = m_LoadedLibraries.find(key); it != m_LoadedLibraries.end()) return it->second;
    std::string reason;
    void* module = os::LoadNativeLibrary(key, &reason);
    // A file that qualifies but fails to load ends the search; later folders are not tried.
    if (!module) return refuse(u"库文件不存在", key, os::Utf8ToUtf16Lossy(reason));
    auto* library = new CLibrary(key, module);
    AddLibrary(library);
    // The map holds a plain pointer; AddLibrary has already given ownership to m_Libraries.
    m_LoadedLibraries.emplace(key, library);
    return library;
  }
  if (!outside.empty()) return refuse(u"库文件不允许加载", outside, u"不在允许加载的文件夹中");
  return refuse(u"库文件不存在", name, u"文件不存在");
}

}  // namespace qor
