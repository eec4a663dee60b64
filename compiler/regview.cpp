/*
 * Builds the field list of a registered record as script text, then compiles that text against a
 * table and caches the resulting layout. BeginEdit clears a buffer shared by the whole process,
 * AddInherited may seed it from a parent, AddProp extends it, and EndEdit closes it and copies it
 * to m_Text. CopyProps and InitFields read only m_Text, so they need a finished edit. Because of
 * the shared buffer, one record must be ended before the next is begun.
 */
#include "compiler/regview.h"

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/schema.h"
#include "platform/utilon/notify.h"

namespace qor {
namespace {

// The buffer in which the open record registration writes its text.
std::u16string& RecordBuffer() {
  static std::u16string buffer;
  return buffer;
}

}  // namespace

void CRegisterRecord::BeginEdit(const char16_t* name, RegRecordCreateFunc create, RegReleaseFunc release) {
  m_Name = name;
  m_Create = create;
  m_Release = release;
  m_PropNames.clear();
  m_Text.clear();
  m_PropCount = 0;
  RecordBuffer().clear();
}

int CRegisterRecord::AddProp(const char16_t* name, const char16_t* fieldPath) {
  std::u16string_view path = fieldPath ? std::u16string_view(fieldPath) : std::u16string_view();
  std::u16string& b = RecordBuffer();
  std::u16string_view lead = m_PropCount == 0 ? u"this(" : u", ";
  // Lead and path are checked together, so a refused field leaves text, names and count in step.
  if (b.size() + lead.size() + path.size() >= kRegisterTextCapacity) return -1;
  b.append(lead);
  b.append(path);
  m_PropNames.push_back(name);
  return m_PropCount++;
}

void CRegisterRecord::AddInherited(CRegisterRecord* parent) {
  m_Parent = parent;
  if (m_PropCount > 0) {
    ShowMessage(u"继承必须写在最前面");
    throw "继承必须写在最前面";
  }
  std::u16string& b = RecordBuffer();
  b.clear();
  // Drops the closing ");" so that AddProp can go on: "this(a, b);" becomes "this(a, b", and the
  // child's first own field gets index 2.
  if (parent->m_Text.size() >= 2) b.assign(parent->m_Text, 0, parent->m_Text.size() - 2);
  m_PropCount = parent->m_PropCount;
  m_PropNames = parent->m_PropNames;
}

void CRegisterRecord::EndEdit() {
  std::u16string& b = RecordBuffer();
  if (m_PropCount > 0) b.append(u");");
  m_Text = b;
}

// Returns the number of characters appended, not of fields.
int CRegisterRecord::CopyProps(std::u16string& destination, std::u16string_view fieldPath) const {
  size_t before = destination.size();
  std::u16string_view list(m_Text);
  // The field list between "this(" and ");".
  if (list.size() < 7) return 0;
  list = list.substr(5, list.size() - 7);
  if (fieldPath.empty()) {
    destination.append(list);
    return static_cast<int>(destination.size() - before);
  }
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(u',', start);
    size_t end = comma == std::u16string_view::npos ? list.size() : comma + 1;
    std::u16string_view item = list.substr(start, end - start);
    // The path goes after the last parenthesis, next to the field itself: with path r, "a, f(b)"
    // becomes "r.a, f(r.b)".
    size_t paren = item.rfind(u'(');
    if (paren == std::u16string_view::npos) {
      destination.append(fieldPath);
      destination.push_back(u'.');
      destination.append(item);
    } else {
      destination.append(item.substr(0, paren + 1));
      destination.append(fieldPath);
      destination.push_back(u'.');
      destination.append(item.substr(paren + 1));
    }
    start = end;
  }
  return static_cast<int>(destination.size() - before);
}

void CRegisterRecord::InitFields(CDBTable* table) {
  CCompilerSchema* schema = CompilerSchema();
  int64_t id = schema && table ? schema->TableObjectID(table) : -1;
  // Both must match, so a table whose object ID has changed gets a new layout.
  if (m_Current && m_Current->table == table && m_Current->tableObjectID == id) return;
  for (const auto& layout : m_Layouts) {
    if (layout->table == table && layout->tableObjectID == id) {
      m_Current = layout.get();
      return;
    }
  }
  CDatabase* database = schema && table ? schema->TableDatabase(table) : nullptr;
  std::unique_ptr<CCompilerInfo> unit(m_Compiler->Compile(m_Text.c_str(), database, table, nullptr, START_RECORD));
  auto* list = dynamic_cast<CNonterminalInfo_ViewFieldList*>(unit->GetNonterminalInfo(false));
  // Nothing has been cached yet, so the next call compiles again.
  if (!list) throw 0;
  auto layout = std::make_unique<RegRecordLayout>();
  layout->table = table;
  layout->tableObjectID = id;
  layout->paths = list->SplitFields();
  layout->pathLengths = list->EntryCounts();
  layout->entryNames = list->EntryNames();
  layout->entryCount = list->EntryCount();
  m_Current = layout.get();
  m_Layouts.push_back(std::move(layout));
}

}  // namespace qor
