/*
 * Lets CRTree serve keys that pair a box with a table ID, storing the ID as the entry's tag and
 * converting boxes between CBox3 and RTreeBox. Searches and Exist pack the tree, the queried table
 * and the instance-only choice into a Query. The base tree hands that Query and an entry's tag to
 * PassTag, which lets IsInRange decide.
 */
#include "table/rtreeex.h"

#include "table/tablesorttree.h"

namespace qor {

CRTreeEx::CRTreeEx(CBlock* block, const FileAddress& rootSlot, CTableSortTree* sortTree)
    : CRTree(block, rootSlot), sortTree_(sortTree) {
  UsePlainInsertRules();
}

CRTreeEx::~CRTreeEx() = default;

CRTreeProp::~CRTreeProp() = default;

RTreeBox CRTreeEx::ToRTreeBox(const CBox3<double>& b) {
  return RTreeBox{b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
}

CBox3<double> CRTreeEx::FromRTreeBox(const RTreeBox& b) {
  return CBox3<double>{{b.minX, b.minY, b.minZ}, {b.maxX, b.maxY, b.maxZ}};
}

// Equal IDs match before the sort tree is consulted, so a table finds its own entries even with a
// null sort tree or an ID it does not know. With item 7 and query 5, instanceOnly gives false;
// otherwise both IDs must be valid before the sort tree is asked.
bool CRTreeEx::IsInRange(int itemTable, int queryTable, bool instanceOnly) const {
  if (itemTable == queryTable) return true;
  if (instanceOnly || sortTree_ == nullptr) return false;
  if (!sortTree_->IsValidID(itemTable) || !sortTree_->IsValidID(queryTable)) return false;
  return sortTree_->IsInRange(itemTable, queryTable, false);
}

bool CRTreeEx::PassTag(const void* context, int32_t tag) {
  const auto* q = static_cast<const Query*>(context);
  return q->tree->IsInRange(tag, q->tableID, q->instanceOnly);
}

bool CRTreeEx::Insert(const RTreeKeyEx& key, const FileAddress& address) {
  return InsertTagged(ToRTreeBox(key.box), key.tableID, address);
}

bool CRTreeEx::Delete(const RTreeKeyEx& key, const FileAddress& address) {
  return CRTree::Delete(ToRTreeBox(key.box), address);
}

bool CRTreeEx::Update(const RTreeKeyEx& key, const FileAddress& oldAddress,
                      const FileAddress& newAddress) {
  // The key's table ID is not passed on, so a caller cannot change an entry's table through this
  // call.
  return CRTree::Update(ToRTreeBox(key.box), oldAddress, newAddress);
}

bool CRTreeEx::Exist(const RTreeKeyEx& key, const FileAddress& address) {
  const Query q{this, key.tableID, false};
  const TagFilter filter{&PassTag, &q};
  return ExistFiltered(ToRTreeBox(key.box), address, &filter);
}

void CRTreeEx::Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
                      CFileAddressList* result, double tolerance, bool instanceOnly) {
  const Query q{this, tableID, instanceOnly};
  // The filter only points at q, so both must stay alive until SearchFiltered returns.
  const TagFilter filter{&PassTag, &q};
  SearchFiltered(RTreePoint{p0.x, p0.y, p0.z}, RTreePoint{p1.x, p1.y, p1.z}, result, tolerance,
                 &filter);
}

void CRTreeEx::Search(const RTreeKeyEx& key, CFileAddressList* result, double tolerance,
                      bool instanceOnly) {
  const Query q{this, key.tableID, instanceOnly};
  const TagFilter filter{&PassTag, &q};
  SearchFiltered(ToRTreeBox(key.box), result, tolerance, &filter);
}

namespace {
// Carries the caller's test and its data through the base tree's single void pointer, since that
// test expects a CBox3.
struct ForwardTest {
  RTreeExTestFunc test;
  void* userData;
};
bool Forward(const RTreeBox& box, void* data) {
  const auto* f = static_cast<const ForwardTest*>(data);
  return f->test(CRTreeEx::FromRTreeBox(box), f->userData);
}
}  // namespace

void CRTreeEx::Search(void* userData, int tableID, CFileAddressList* result, RTreeExTestFunc test,
                      bool instanceOnly) {
  // Forward calls the test unchecked, so a null one ends here with result untouched.
  if (test == nullptr) return;
  const Query q{this, tableID, instanceOnly};
  const TagFilter filter{&PassTag, &q};
  ForwardTest forward{test, userData};
  SearchFiltered(&forward, result, &Forward, &filter);
}

CBox3<double> CRTreeEx::TotalBox() { return FromRTreeBox(CRTree::TotalBox()); }

}  // namespace qor
