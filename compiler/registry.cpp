// The host's registries: native functions, calculator factories, and the
// views, records and models whose generated texts scripts compile.
#include "compiler/compiler.h"
#include "compiler/library.h"
#include "platform/os/text.h"
#include "platform/utilon/notify.h"

namespace qor {
namespace {

// The buffers in which the open registrations write their texts.
std::u16string& ViewBuffer() {
  // The buffer is one per process, not one per compiler, so only one view registration can be open
  // at a time: a second BeginRegisterView clears whatever the first has written.
  static std::u16string buffer;
  return buffer;
}
std::u16string& ModelBuffer() {
  static std::u16string buffer;
  return buffer;
}

std::u16string_view Text(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// Appends when the text stays within the buffer's capacity.
bool Append(std::u16string& buffer, std::initializer_list<std::u16string_view> parts) {
  // The total is measured before anything is written, so a refused call leaves the buffer exactly
  // as it was, never with half a field in it. The closing ");" is added by the End functions
  // without passing through this check.
  size_t add = 0;
  for (auto p : parts) add += p.size();
  if (buffer.size() + add >= kRegisterTextCapacity) return false;
  for (auto p : parts) buffer.append(p);
  return true;
}

// Stores obj under the name (the caller's text becomes the key), keeping an
// object it replaces in the graveyard.
template <class Map, class Obj>
void StoreRegistered(Map& map, std::vector<std::unique_ptr<Obj>>& graveyard, const char16_t* name,
                     std::unique_ptr<Obj> obj) {
  // The old entry has to be erased first, because emplace leaves an existing key and its object in
  // place. Moving the replaced object to the graveyard keeps its address valid for callers still
  // holding a pointer from one of the Find functions.
  auto it = map.find(std::u16string_view(name));
  if (it != map.end()) {
    graveyard.push_back(std::move(it->second));
    map.erase(it);
  }
  map.emplace(std::u16string_view(name), std::move(obj));
}

}  // namespace

// A later registration replaces an earlier one of the same name. A null entry is stored like any
// other, and FindRegFunc then answers as if the name were missing.
void CCompiler::RegisterFunc(const char16_t* name, void* entry) {
  if (!name) return;
  // The newest caller's text becomes the key.
  m_RegFuncs.erase(std::u16string_view(name));
  m_RegFuncs.emplace(std::u16string_view(name), entry);
}

void* CCompiler::FindRegFunc(std::u16string_view name) const {
  auto it = m_RegFuncs.find(name);
  return it == m_RegFuncs.end() ? nullptr : it->second;
}

void* CCompiler::FindProcAddress(std::u16string_view name) const {
  std::string narrow = os::Utf16ToUtf8Lossy(name);
  // The limit counts UTF-8 bytes after conversion, not characters, so names that agree in their
  // first 255 bytes look up the same entry.
  if (narrow.size() > 255) narrow.resize(255);
  // Libraries are asked in the order they are held, so when two export the same name the first one
  // wins.
  for (const auto& library : m_Libraries) {
    if (void* entry = library->FindProc(narrow.c_str())) return entry;
  }
  return nullptr;
}

bool CCompiler::RegisterCalculatorCreateFunc(const char16_t* name, CalculatorCreateFunc factory) {
  if (!name || !factory) return false;
  // Unlike RegisterFunc, the first registration wins: emplace does not overwrite, and a duplicate
  // name gives false. To change a factory, unregister the old one first.
  return m_CalculatorCreateFuncs.emplace(std::u16string_view(name), factory).second;
}

CalculatorCreateFunc CCompiler::FindCalculatorCreateFuncs(const char16_t* name) const {
  if (!name) return nullptr;
  auto it = m_CalculatorCreateFuncs.find(std::u16string_view(name));
  return it == m_CalculatorCreateFuncs.end() ? nullptr : it->second;
}

CalculatorCreateFunc CCompiler::UnRegisterCalculatorCreateFunc(const char16_t* name) {
  if (!name) return nullptr;
  auto it = m_CalculatorCreateFuncs.find(std::u16string_view(name));
  if (it == m_CalculatorCreateFuncs.end()) return nullptr;
  // Copied out before the erase, which invalidates the iterator.
  CalculatorCreateFunc factory = it->second;
  m_CalculatorCreateFuncs.erase(it);
  return factory;
}

void CCompiler::BeginRegisterView(const char16_t* name, const char16_t* table, const char16_t* filter,
                                  RegViewCreateFunc create, RegReleaseFunc release) {
  if (!name) return;
  auto view = std::make_unique<CRegisterDBView>();
  view->m_Name = name;
  view->m_Table = table;
  view->m_Create = create;
  view->m_Release = release;
  // Taken before the move below empties the local pointer. From then on the map owns the view, so
  // FindRegView can already return it while it is open, but its m_Text is filled only by
  // EndRegisterView.
  m_CurRegView = view.get();
  StoreRegistered(m_RegViews, m_ReplacedViews, name, std::move(view));
  std::u16string& b = ViewBuffer();
  b.clear();
  // Name A, table T and filter x>0 give: view vA(T, "x>0");
  Append(b, {u"view v", Text(name), u"(", Text(table), u", \"", Text(filter), u"\");"});
}

// Returns the zero-based index of the field, or -1 if no view is open or the text is full. The
// first field also opens the list, so fields a and b on view A add "vA(a" and then ", b".
int CCompiler::RegisterViewProp(const char16_t* name, const char16_t* fieldPath) {
  CRegisterDBView* view = m_CurRegView;
  if (!view) return -1;
  std::u16string& b = ViewBuffer();
  bool ok = view->m_FieldCount == 0 ? Append(b, {u"v", Text(view->m_Name), u"(", Text(fieldPath)})
                                    : Append(b, {u", ", Text(fieldPath)});
  if (!ok) return -1;
  view->m_FieldNames.push_back(name);
  return view->m_FieldCount++;
}

int CCompiler::RegisterViewIterator(const char16_t* recordName, const char16_t* iteratorName,
                                    const char16_t* fieldPath) {
  CRegisterDBView* view = m_CurRegView;
  if (!view || !recordName) return -1;
  // The record must already be closed by EndRegisterRecord, since CopyProps reads the finished
  // text that only EndEdit stores.
  const CRegisterRecord* record = FindRegRecord(recordName);
  if (!record) return -1;  // the view stays as it was
  std::u16string part;
  if (view->m_FieldCount == 0) {
    part = u"v";
    part += Text(view->m_Name);
    part += u"(";
  } else {
    part = u",";
  }
  // The piece is built apart from the shared buffer, so if it does not fit, the view's text, names
  // and count all stay unchanged.
  record->CopyProps(part, Text(fieldPath));
  if (!Append(ViewBuffer(), {part})) return -1;
  view->m_FieldNames.insert(view->m_FieldNames.end(), record->PropNames().begin(), record->PropNames().end());
  view->m_FieldCount += record->PropCount();
  view->m_Iterators.push_back({record->Name(), iteratorName, fieldPath});
  // This is the index of the iterator, not of a field: the first iterator returns 0 even when its
  // record brought in several fields.
  return static_cast<int>(view->m_Iterators.size()) - 1;
}

void CCompiler::EndRegisterView() {
  CRegisterDBView* view = m_CurRegView;
  if (!view) return;
  std::u16string& b = ViewBuffer();
  // Closes the list opened by the first field, so "vA(a, b" becomes "vA(a, b);". A view without
  // fields keeps only its "view" sentence.
  if (view->m_FieldCount > 0) b.append(u");");
  view->m_Text = b;
  m_CurRegView = nullptr;
}

CRegisterDBView* CCompiler::FindRegView(std::u16string_view name) const {
  auto it = m_RegViews.find(name);
  return it == m_RegViews.end() ? nullptr : it->second.get();
}

void CCompiler::BeginRegisterRecord(const char16_t* name, RegRecordCreateFunc create, RegReleaseFunc release) {
  if (!name) return;
  // The record keeps the compiler because InitFields later compiles the record's text with it.
  auto record = std::make_unique<CRegisterRecord>(this);
  record->BeginEdit(name, create, release);
  m_CurRegRecord = record.get();
  StoreRegistered(m_RegRecords, m_ReplacedRecords, name, std::move(record));
}

int CCompiler::RegisterRecordProp(const char16_t* name, const char16_t* fieldPath) {
  return m_CurRegRecord ? m_CurRegRecord->AddProp(name, fieldPath) : -1;
}

void CCompiler::RegisterRecordInherited(const char16_t* parentName) {
  if (!m_CurRegRecord) return;
  CRegisterRecord* parent = parentName ? FindRegRecord(parentName) : nullptr;
  if (!parent) {
    ShowMessage(u"非法的继承");
    // Throws a string literal, so a handler must catch const char*. The record stays current, and
    // it can still be extended or ended afterwards.
    throw "非法的继承";
  }
  m_CurRegRecord->AddInherited(parent);
}

void CCompiler::EndRegisterRecord() {
  if (!m_CurRegRecord) return;
  m_CurRegRecord->EndEdit();
  m_CurRegRecord = nullptr;
}

CRegisterRecord* CCompiler::FindRegRecord(std::u16string_view name) const {
  auto it = m_RegRecords.find(name);
  return it == m_RegRecords.end() ? nullptr : it->second.get();
}

void CCompiler::BeginRegisterModel(const char16_t* name, RegModelCreateFunc create) {
  if (!name) return;
  auto model = std::make_unique<CRegisterModel>();
  model->m_Name = name;
  model->m_Create = create;
  m_CurRegModel = model.get();
  StoreRegistered(m_RegModels, m_ReplacedModels, name, std::move(model));
  ModelBuffer().clear();
}

int CCompiler::RegisterModelProp(const char16_t* memberName) {
  CRegisterModel* model = m_CurRegModel;
  if (!model) return -1;
  // Members a and b build "model(a, b", which EndRegisterModel closes with ");". There is no
  // leading sentence as for views, so a model without members ends with an empty text.
  bool ok = model->m_MemberCount == 0 ? Append(ModelBuffer(), {u"model(", Text(memberName)})
                                      : Append(ModelBuffer(), {u", ", Text(memberName)});
  if (!ok) return -1;
  return model->m_MemberCount++;
}

void CCompiler::EndRegisterModel() {
  CRegisterModel* model = m_CurRegModel;
  if (!model) return;
  if (model->m_MemberCount > 0) ModelBuffer().append(u");");
  model->m_Text = ModelBuffer();
  m_CurRegModel = nullptr;
}

CRegisterModel* CCompiler::FindRegModel(std::u16string_view name) const {
  auto it = m_RegModels.find(name);
  return it == m_RegModels.end() ? nullptr : it->second.get();
}

}  // namespace qor
