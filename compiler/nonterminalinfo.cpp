/*
 * Frees what the parser's semantic values hold and works out sizes and member offsets of script
 * types. Ownership runs through raw pointers: destructors delete them, and setters delete the old
 * pointer before keeping the new one. A data type takes its size from its base type define, while
 * a structured type define adds up the data types of its members, so those must be complete before
 * the define is constructed. Base pointers are borrowed, so a type define must stay alive while
 * sizes are asked of data types built on it.
 */
#include "compiler/nonterminalinfo.h"

#include "platform/exevo/exenode.h"

namespace qor {

CNonterminalInfo::~CNonterminalInfo() { delete m_Node; }

void CNonterminalInfo::SetExeNode(CExeNode* node) {
  // Setting the node already held must do nothing; otherwise the delete would leave m_Node
  // dangling.
  if (node == m_Node) return;
  delete m_Node;
  m_Node = node;
}

CExeNode* CNonterminalInfo::GetExeNode(bool take) {
  CExeNode* node = m_Node;
  // Clearing the pointer keeps the destructor from deleting a node the caller now owns.
  if (take) m_Node = nullptr;
  return node;
}

int32_t CNonterminalInfo_DataType::Size() const {
  // m_Levels counts dimensions as well as pointers. Dimensions {2, 5} over a 4-byte base give 4 *
  // 10 = 40 at two levels, but 8 * 10 = 80 at three, where the elements are pointers.
  int32_t element = HasPointerLevel() ? 8 : (m_Base ? m_Base->m_Size : 0);
  if (m_Dimensions.empty()) return element;
  int64_t total = element;
  for (int32_t d : m_Dimensions) total *= d;
  return static_cast<int32_t>(total);
}

int32_t CNonterminalInfo_DataType::ElementSize() const {
  if (m_Levels - DimensionCount() <= 0) return m_Base ? m_Base->m_Size : 0;
  return 8;
}

CNonterminalInfo_DataType* CNonterminalInfo_DataType::SubType(int n) const {
  // With levels 3 and dimensions {2, 5}, n = 1 leaves levels 2 and {5}; n = 2 leaves one level and
  // no dimensions, a plain pointer. A negative n would start the copy before the vector.
  auto* sub = new CNonterminalInfo_DataType(m_Base, m_Levels - n, m_Reference);
  if (n < DimensionCount()) sub->m_Dimensions.assign(m_Dimensions.begin() + n, m_Dimensions.end());
  return sub;
}

void CNonterminalInfo_DataType::AddDimension(int32_t n) {
  m_Dimensions.push_back(n);
  // Raising the level with the dimension keeps their difference, the pointer depth, unchanged.
  ++m_Levels;
}

void CNonterminalInfo_DataType::WrapInArray() {
  m_Dimensions.insert(m_Dimensions.begin(), 1);
  ++m_Levels;
}

CNonterminalInfo_VarDefine::CNonterminalInfo_VarDefine(std::u16string_view name,
                                                       CNonterminalInfo_DataType* type)
    : CNonterminalInfo(kKind), m_Name(name), m_Type(type) {}

CNonterminalInfo_VarDefine::~CNonterminalInfo_VarDefine() {
  delete m_Type;
  delete m_ConstValue;
}

CNonterminalInfo_TypeDefine::CNonterminalInfo_TypeDefine(std::u16string_view name,
                                                         CompilerDataType kind, int32_t size)
    : m_Size(size), m_Name(name), m_Kind(kind) {}

CNonterminalInfo_TypeDefine::CNonterminalInfo_TypeDefine(
    std::u16string_view name, CompilerDataType kind,
    std::vector<CNonterminalInfo_VarDefine*> members)
    : m_Name(name), m_Kind(kind), m_Members(std::move(members)) {
  // A member that would reach or cross the next multiple of 4 from an
  // unaligned offset starts at that multiple; the total is rounded up to 4.
  int32_t offset = 0;
  for (CNonterminalInfo_VarDefine* member : m_Members) {
    int32_t size = member->m_Type ? member->m_Type->Size() : 0;
    // Sizes 1, 2, 1 land at offsets 0, 1 and 4, because the last would end exactly at 4, and the
    // total 5 becomes 8. An 8-byte member after a 4-byte one stays at 4.
    if (offset % 4 != 0 && offset / 4 < (offset + size) / 4) offset = (offset / 4 + 1) * 4;
    member->m_Offset = offset;
    offset += size;
  }
  if (offset % 4 != 0) offset = (offset / 4 + 1) * 4;
  m_Size = offset;
}

CNonterminalInfo_TypeDefine::CNonterminalInfo_TypeDefine(std::u16string_view name,
                                                         CNonterminalInfo_DataType* alias)
    : m_Size(alias ? alias->Size() : 0), m_Name(name), m_Kind(DATATYPE_ALIAS), m_Alias(alias) {}

CNonterminalInfo_TypeDefine::~CNonterminalInfo_TypeDefine() {
  for (CNonterminalInfo_VarDefine* member : m_Members) delete member;
  delete m_Alias;
}

const CNonterminalInfo_VarDefine* CNonterminalInfo_TypeDefine::FindMember(std::u16string_view name) const {
  if (!IsStructuredDataType(m_Kind)) return nullptr;
  for (const CNonterminalInfo_VarDefine* member : m_Members) {
    if (member->m_Name == name) return member;
  }
  return nullptr;
}

CParamDefine::~CParamDefine() {
  delete m_Type;
  delete m_DefaultValue;
}

CNonterminalInfo_FuncDefine::CNonterminalInfo_FuncDefine(std::u16string_view name,
                                                         CNonterminalInfo_DataType* returnType)
    : m_Name(name), m_ReturnType(returnType) {}

CNonterminalInfo_FuncDefine::~CNonterminalInfo_FuncDefine() {
  delete m_ReturnType;
  // Deleting a CParamDefine does not delete its m_Next, so the link is read first.
  while (m_Params) {
    CParamDefine* next = m_Params->m_Next;
    delete m_Params;
    m_Params = next;
  }
}

// The three vectors grow together, so one index serves an entry's count, name and flag.
void CNonterminalInfo_ViewFieldList::AddEntry(std::u16string_view name, bool hasName) {
  m_EntryCounts.push_back(0);
  m_EntryNames.emplace_back(name);
  m_EntryHasName.push_back(hasName);
}

void CNonterminalInfo_ViewFieldList::AddField(FieldPath path) {
  if (m_EntryCounts.empty()) AddEntry({}, false);
  m_Fields.push_back(path);
  ++m_EntryCounts.back();
}

std::vector<std::vector<CNonterminalInfo_ViewFieldList::FieldPath>>
CNonterminalInfo_ViewFieldList::SplitFields() const {
  std::vector<std::vector<FieldPath>> out(m_EntryCounts.size());
  size_t next = 0;
  for (size_t e = 0; e < m_EntryCounts.size(); ++e) {
    // next runs on across entries: counts {2, 0, 1} split f0 f1 f2 into {f0, f1}, {} and {f2}.
    for (int32_t i = 0; i < m_EntryCounts[e] && next < m_Fields.size(); ++i) out[e].push_back(m_Fields[next++]);
  }
  return out;
}

CNonterminalInfo_Expr::~CNonterminalInfo_Expr() { delete m_Type; }

void CNonterminalInfo_Expr::SetDataType(CNonterminalInfo_DataType* type) {
  if (type == m_Type) return;
  delete m_Type;
  m_Type = type;
}

CNonterminalInfo_ExprList::~CNonterminalInfo_ExprList() {
  for (CNonterminalInfo* item : m_Items) delete item;
}

CNonterminalInfo_RecordVisitor::~CNonterminalInfo_RecordVisitor() { delete m_Visitor; }

CNonterminalInfo_CallFunction::~CNonterminalInfo_CallFunction() { delete m_ReturnType; }

void CNonterminalInfo_CallFunction::SetDataType(CNonterminalInfo_DataType* type) {
  if (type == m_ReturnType) return;
  delete m_ReturnType;
  m_ReturnType = type;
}

CNonterminalInfo_VarVisitor::~CNonterminalInfo_VarVisitor() {
  delete m_Type;
  delete m_ConstValue;
}

void CNonterminalInfo_VarVisitor::SetDataType(CNonterminalInfo_DataType* type) {
  if (type == m_Type) return;
  delete m_Type;
  m_Type = type;
}

}  // namespace qor
