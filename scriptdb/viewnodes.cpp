/*
 * Builds database views, and models made of them, from executable nodes, and clones those nodes. A
 * view node owns its column arrays and fills a new view with them, then gives it a record list:
 * filter nodes take theirs from the define's slot, this-record nodes from a one-item list inside
 * the node. The register variants leave creation and release of the object to callbacks. Ownership
 * runs through raw new[] arrays, so the counts kept beside them must match for freeing and
 * cloning.
 */
#include "scriptdb/viewnodes.h"

#include <cstring>

#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/bytes.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {
namespace {

// Copies the array but not the fields, which both copies then share. A length of 0 still allocates
// one slot, so the result isn't null; that slot stays unset, as the length says there is nothing
// to read.
CDBField** CopyPath(const CDBField* const* path, int32_t length) {
  auto* copy = new CDBField*[static_cast<size_t>(length > 0 ? length : 1)];
  for (int32_t i = 0; i < length; ++i) copy[i] = const_cast<CDBField*>(path[i]);
  return copy;
}

// Deep copies of count paths and their lengths.
void CopyPaths(CDBField* const* const* paths, const int32_t* lengths, int32_t count, CDBField***& pathsOut,
               int32_t*& lengthsOut) {
  // Both arrays start zeroed, and the catch block relies on it: if the copy at i = 1 of 3 throws,
  // p[0] is freed while p[1] and p[2] are still null, which delete[] ignores.
  std::unique_ptr<CDBField**[]> p(new CDBField**[static_cast<size_t>(count > 0 ? count : 1)]());
  std::unique_ptr<int32_t[]> l(new int32_t[static_cast<size_t>(count > 0 ? count : 1)]());
  try {
    for (int32_t i = 0; i < count; ++i) {
      l[i] = lengths[i];
      p[i] = CopyPath(paths[i], lengths[i]);
    }
  } catch (...) {
    for (int32_t i = 0; i < count; ++i) delete[] p[i];
    throw;
  }
  pathsOut = p.release();
  lengthsOut = l.release();
}

// The count must be the one the array was built with. The null test serves nodes without record
// paths, such as a clone that fails before its paths are copied.
void DeletePaths(CDBField*** paths, int32_t count) {
  if (!paths) return;
  for (int32_t i = 0; i < count; ++i) delete[] paths[i];
  delete[] paths;
}

}  // namespace

WChar* DuplicateViewName(const WChar* name) {
  if (!name) return nullptr;
  size_t n = 0;
  while (name[n]) ++n;
  // The extra unit holds the terminator: "ab" gives n = 2 and copies 3 units. An empty name gives
  // a one-unit array and so stays distinct from a null name.
  auto* copy = new WChar[n + 1];
  std::memcpy(copy, name, (n + 1) * sizeof(WChar));
  return copy;
}

// ---- CDBViewExeNode --------------------------------------------------------

CDBViewExeNode::CDBViewExeNode(CDBField*** paths, WChar** names, int32_t* pathLengths, int32_t count)
    : m_FieldViewFields(paths), m_FieldViewNames(names), m_FieldViewFieldCounts(pathLengths),
      m_FieldViewCount(count > 0 ? count : 0) {}

CDBViewExeNode::~CDBViewExeNode() {
  delete[] m_UsedFieldViews;
  if (m_FieldViewNames) {
    for (int32_t i = 0; i < m_FieldViewCount; ++i) delete[] m_FieldViewNames[i];
    delete[] m_FieldViewNames;
  }
  DeletePaths(m_FieldViewFields, m_FieldViewCount);
  delete[] m_FieldViewFieldCounts;
}

// Fits nodes whose CreateView returns the CDBView itself as the object. The register nodes have
// their own version, because their object comes from a callback and need not be a CDBView.
void CDBViewExeNode::FreeView(void* object) { delete static_cast<CDBView*>(object); }

// Takes the array over and drops the former one. It must come from new[] and hold one byte per
// column, because CopyFlagsTo reads m_FieldViewCount bytes from it.
void CDBViewExeNode::SetUsedFieldViews(uint8_t* flags) {
  delete[] m_UsedFieldViews;
  m_UsedFieldViews = flags;
}

void CDBViewExeNode::FillColumns(CDBView& view) const {
  view.SetFields(m_FieldViewNames, m_FieldViewFields, m_FieldViewFieldCounts, m_FieldViewCount);
}

void CDBViewExeNode::CopyColumnsTo(CDBField***& paths, WChar**& names, int32_t*& lengths) const {
  CopyPaths(m_FieldViewFields, m_FieldViewFieldCounts, m_FieldViewCount, paths, lengths);
  // The Clone methods pass unset pointers, so names needs a value before the early return.
  names = nullptr;
  if (!m_FieldViewNames) return;
  // By now paths and lengths are complete copies that no node owns yet, so a failure while copying
  // names has to free them too. The zeroed slots let the cleanup loop run over the full count
  // wherever the copying stopped.
  try {
    names = new WChar*[static_cast<size_t>(m_FieldViewCount > 0 ? m_FieldViewCount : 1)]();
    for (int32_t i = 0; i < m_FieldViewCount; ++i) names[i] = DuplicateViewName(m_FieldViewNames[i]);
  } catch (...) {
    if (names)
      for (int32_t i = 0; i < m_FieldViewCount; ++i) delete[] names[i];
    delete[] names;
    DeletePaths(paths, m_FieldViewCount);
    delete[] lengths;
    throw;
  }
}

void CDBViewExeNode::CopyFlagsTo(CDBViewExeNode& copy) const {
  if (!m_UsedFieldViews) return;
  auto* flags = new uint8_t[static_cast<size_t>(m_FieldViewCount > 0 ? m_FieldViewCount : 1)];
  std::memcpy(flags, m_UsedFieldViews, static_cast<size_t>(m_FieldViewCount));
  copy.SetUsedFieldViews(flags);
}

// ---- filter views ----------------------------------------------------------

CDBRelFilterExeNode_View::CDBRelFilterExeNode_View(CDBRelFilterDefineExeNode* define, CDBField*** paths,
                                                   WChar** names, int32_t* pathLengths, int32_t count)
    : CDBViewExeNode(paths, names, pathLengths, count), CDBRelFilterDefineRef(define) {}

// The returned object and view are the same pointer here, as the base FreeView expects. A node
// without a define gives the view a null list.
void* CDBRelFilterExeNode_View::CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) {
  auto* v = new CDBView();
  FillColumns(*v);
  v->SetFromList(Define() ? Define()->Slot(info) : nullptr);
  view = v;
  return v;
}

CExeNode* CDBRelFilterExeNode_View::Clone(CExeNodeCloneInfo& info) const {
  CDBField*** paths;
  WChar** names;
  int32_t* lengths;
  CopyColumnsTo(paths, names, lengths);
  auto* copy = new CDBRelFilterExeNode_View(Define(), paths, names, lengths, m_FieldViewCount);
  std::unique_ptr<CExeNode> guard(copy);
  CopyFlagsTo(*copy);
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  return guard.release();
}

// Takes over the record nodes, their paths and their counts, but not regViewName: the destructor
// leaves that text alone and Clone passes the same pointer on, so it must outlive the node and its
// clones.
CDBRelFilterExeNode_RegisterDBView::CDBRelFilterExeNode_RegisterDBView(
    RegViewCreateFunc create, RegReleaseFunc release, const WChar* regViewName, CDBRelFilterDefineExeNode* define,
    CDBField*** paths, WChar** names, int32_t* pathLengths, int32_t count, int32_t recordNodeCount,
    CThisRecordExeNode_Register** recordNodes, CDBField*** recordNodeFields, int32_t* recordNodeFieldCounts)
    : CDBRelFilterExeNode_View(define, paths, names, pathLengths, count),
      m_CreateViewFunc(create),
      m_FreeViewFunc(release),
      m_RecordNodeCount(recordNodeCount > 0 ? recordNodeCount : 0),
      m_RecordNodes(recordNodes),
      m_RecordNodeFields(recordNodeFields),
      m_RecordNodeFieldCounts(recordNodeFieldCounts),
      m_RegViewName(regViewName) {}

CDBRelFilterExeNode_RegisterDBView::~CDBRelFilterExeNode_RegisterDBView() {
  if (m_RecordNodes) {
    for (int32_t i = 0; i < m_RecordNodeCount; ++i) delete m_RecordNodes[i];
    delete[] m_RecordNodes;
  }
  DeletePaths(m_RecordNodeFields, m_RecordNodeCount);
  delete[] m_RecordNodeFieldCounts;
}

void* CDBRelFilterExeNode_RegisterDBView::CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) {
  view = nullptr;
  if (!m_CreateViewFunc) return nullptr;
  // Zeroed, so a missing record node leaves a null and view i still lines up with path i and count
  // i in the call to the creator.
  std::unique_ptr<CDBView*[]> records(new CDBView*[static_cast<size_t>(m_RecordNodeCount > 0 ? m_RecordNodeCount : 1)]());
  for (int32_t i = 0; i < m_RecordNodeCount; ++i) {
    if (m_RecordNodes && m_RecordNodes[i]) m_RecordNodes[i]->CreateView(info, records[i]);
  }
  // The creator takes the array over with the views in it.
  void* object = m_CreateViewFunc(view, records.release(), m_RecordNodeFields, m_RecordNodeFieldCounts,
                                  m_RecordNodeCount);
  if (view) {
    FillColumns(*view);
    view->SetFromList(Define() ? Define()->Slot(info) : nullptr);
  }
  return object;
}

void CDBRelFilterExeNode_RegisterDBView::FreeView(void* object) {
  if (m_FreeViewFunc) m_FreeViewFunc(object);
}

CExeNode* CDBRelFilterExeNode_RegisterDBView::Clone(CExeNodeCloneInfo& info) const {
  CDBField*** paths;
  WChar** names;
  int32_t* lengths;
  CopyColumnsTo(paths, names, lengths);
  // Columns first, so that a failure below frees them with the node.
  auto* copy = new CDBRelFilterExeNode_RegisterDBView(m_CreateViewFunc, m_FreeViewFunc, m_RegViewName, Define(),
                                                      paths, names, lengths, m_FieldViewCount, 0, nullptr,
                                                      nullptr, nullptr);
  std::unique_ptr<CExeNode> guard(copy);
  if (m_RecordNodeCount > 0) {
    // The zeroed array and its count are in place before the first child is cloned, so the copy
    // can be destroyed at any stage: if the second of 2 clones throws, the destructor meets one
    // node and one null.
    copy->m_RecordNodes = new CThisRecordExeNode_Register*[static_cast<size_t>(m_RecordNodeCount)]();
    copy->m_RecordNodeCount = m_RecordNodeCount;
    for (int32_t i = 0; i < m_RecordNodeCount; ++i) {
      if (m_RecordNodes[i])
        copy->m_RecordNodes[i] = static_cast<CThisRecordExeNode_Register*>(m_RecordNodes[i]->Clone(info));
    }
    CDBField*** recordPaths;
    int32_t* recordLengths;
    CopyPaths(m_RecordNodeFields, m_RecordNodeFieldCounts, m_RecordNodeCount, recordPaths, recordLengths);
    copy->m_RecordNodeFields = recordPaths;
    copy->m_RecordNodeFieldCounts = recordLengths;
  }
  CopyFlagsTo(*copy);
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  return guard.release();
}

// ---- this-record views ------------------------------------------------------

CThisRecordExeNode_View::CThisRecordExeNode_View(int32_t recordOffset, CDBField*** paths, WChar** names,
                                                 int32_t* pathLengths, int32_t count)
    : CDBViewExeNode(paths, names, pathLengths, count), m_OwnItem{0, kNullFileAddress}, m_RecordOffset(recordOffset) {
  m_OwnFromList.address = kNullFileAddress;
  m_OwnFromList.count = 1;
  m_OwnFromList.reserved = 0;
  // The list points into this same node, so a member-by-member copy would still refer to the
  // original's item. Going through the constructor, as Clone does, gives each copy its own.
  m_OwnFromList.items = &m_OwnItem;
}

void CThisRecordExeNode_View::UpdateOwnList(CExeNodeRuntimeInfo* info) {
  CDBRecord* record = nullptr;
  if (m_RecordOffset == kExeUnpatchedOffset) {
    // No record slot: the script's table holds a single record.
    if (m_FieldViewCount > 0 && m_FieldViewFieldCounts[0] > 0 && m_FieldViewFields[0][0])
      record = m_FieldViewFields[0][0]->Table()->GetPropRecord();
  } else if (info && info->GetData() && m_RecordOffset >= 0 && m_RecordOffset + 8 <= info->GetDataSize()) {
    // The bounds test asks for the eight bytes of the pointer: with 16 bytes of data, offset 8
    // passes (8 + 8 = 16) and offset 12 doesn't (12 + 8 = 20).
    record = utilon::Load<CDBRecord*>(info->GetData() + m_RecordOffset);
  }
  m_OwnItem.record = record ? record->Addr() : kNullFileAddress;
  // A record that wasn't found gives an empty list, not one item with a null address.
  m_OwnFromList.count = record ? 1 : 0;
}

void* CThisRecordExeNode_View::CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) {
  UpdateOwnList(info);
  auto* v = new CDBView();
  FillColumns(*v);
  v->SetFromList(&m_OwnFromList);
  view = v;
  return v;
}

CExeNode* CThisRecordExeNode_View::Clone(CExeNodeCloneInfo&) const {
  CDBField*** paths;
  WChar** names;
  int32_t* lengths;
  CopyColumnsTo(paths, names, lengths);
  auto* copy = new CThisRecordExeNode_View(m_RecordOffset, paths, names, lengths, m_FieldViewCount);
  std::unique_ptr<CExeNode> guard(copy);
  CopyFlagsTo(*copy);
  copy->CopyNodeState(*this);
  return guard.release();
}

CThisRecordExeNode_Register::CThisRecordExeNode_Register(RegRecordCreateFunc create, RegReleaseFunc release,
                                                         int32_t recordOffset, CDBField*** paths, WChar** names,
                                                         int32_t* pathLengths, int32_t count)
    : CThisRecordExeNode_View(recordOffset, paths, names, pathLengths, count),
      m_CreateViewFunc(create),
      m_FreeViewFunc(release) {}

void* CThisRecordExeNode_Register::CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) {
  UpdateOwnList(info);
  // Cleared before the callback runs, so that a callback which sets no view can be told apart
  // below; its object is returned all the same.
  view = nullptr;
  if (!m_CreateViewFunc) return nullptr;
  void* object = m_CreateViewFunc(view);
  if (view) {
    FillColumns(*view);
    view->SetFromList(&m_OwnFromList);
  }
  return object;
}

void CThisRecordExeNode_Register::FreeView(void* object) {
  if (m_FreeViewFunc) m_FreeViewFunc(object);
}

CExeNode* CThisRecordExeNode_Register::Clone(CExeNodeCloneInfo&) const {
  CDBField*** paths;
  WChar** names;
  int32_t* lengths;
  CopyColumnsTo(paths, names, lengths);
  auto* copy = new CThisRecordExeNode_Register(m_CreateViewFunc, m_FreeViewFunc, m_RecordOffset, paths, names,
                                               lengths, m_FieldViewCount);
  std::unique_ptr<CExeNode> guard(copy);
  CopyFlagsTo(*copy);
  copy->CopyNodeState(*this);
  return guard.release();
}

// ---- models -----------------------------------------------------------------

CDBModelExeNode::CDBModelExeNode(int32_t capacity) : CMultiChildExeNode(capacity > 0 ? capacity : 0) {
  // A negative capacity counts as 0; cast to size_t, -1 would become a huge number and reserve
  // would throw.
  m_ViewNames.reserve(static_cast<size_t>(capacity > 0 ? capacity : 0));
}

// Takes both arguments over. Name i must stay beside child i, since CreateModel and Clone look
// both up by the same index.
void CDBModelExeNode::AddView(WChar* name, CExeNode* viewNode) {
  std::unique_ptr<WChar[]> owned(name);
  std::unique_ptr<CExeNode> node(viewNode);
  m_ViewNames.emplace_back();  // the name's place first, so both grow or neither
  try {
    AddChild(node.release());
  } catch (...) {
    m_ViewNames.pop_back();
    throw;
  }
  m_ViewNames.back() = std::move(owned);
}

void* CDBModelExeNode::CreateModel(CExeNodeRuntimeInfo* info) {
  auto model = std::make_unique<CDBModel>(GetChildCount());
  for (int32_t i = 0; i < GetChildCount(); ++i) {
    auto* viewNode = dynamic_cast<CDBViewExeNode*>(exevo::FusedSource(GetChild(i)));
    if (!viewNode) continue;
    CDBView* view = nullptr;
    viewNode->CreateView(info, view);
    if (!view) continue;
    // The index is the child's, not the view's place in the model: if child 1 of 3 gives no view,
    // child 2 still gets name 2 although its view is added second.
    view->SetName(m_ViewNames[static_cast<size_t>(i)].get());
    model->AddView(view);
  }
  return model.release();
}

// Rebuilds through AddView in child order, which keeps names and children paired; a null name
// stays null in the copy.
CExeNode* CDBModelExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto copy = std::make_unique<CDBModelExeNode>(GetChildCount());
  for (int32_t i = 0; i < GetChildCount(); ++i)
    copy->AddView(DuplicateViewName(m_ViewNames[static_cast<size_t>(i)].get()), CloneExeNode(GetChild(i), info));
  copy->CopyNodeState(*this);
  return copy.release();
}

}  // namespace qor
