// The filter managers of a database: loading them from the stored chain,
// adding, finding, renaming, resizing and deleting them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "display/filtermanager.h"
#include "platform/pagestor/atomscope.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "table/schemachange.h"
#include "table/tablename.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr const char16_t* kFilterNotWritten =
    u"过滤器管理器未能写入文件，关闭并重新打开前拒绝一切修改！\n";

// Counts and chains read from the file are bounded before they are walked.
constexpr int kMaxStoredFilterManagers = 1 << 16;

// The whole array is zeroed first, so nothing of a longer earlier name stays in the file, and the
// last unit is never copied into: a name of 200 units is stored as its first 127 and a terminator.
void CopyName(char16_t (&to)[128], const WString& name) {
  std::fill(std::begin(to), std::end(to), u'\0');
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 127), to);
}

}  // namespace

CDatabase::FilterManagerList::FilterManagerList() = default;
CDatabase::FilterManagerList::~FilterManagerList() = default;

// Clearing also resets loaded, so the next EnsureFilterManagers walks the stored chain again
// instead of taking the empty list for the answer.
void CDatabase::FilterManagerList::clear() {
  items.clear();
  loaded = false;
}

// ---------------------------------------------------------------------------
// Loading

bool CDatabase::EnsureFilterManagers() const {
  // Closed: an empty list, and nothing made that a later close would miss.
  if (root_ == nullptr || block_ == nullptr) return false;
  // The index has to exist before the loading below, which clears and refills it without a check
  // of its own.
  if (filterNameIndex_ == nullptr) filterNameIndex_ = std::make_unique<CDBNameIndex>();
  if (!filterManagers_.loaded) LoadFilterManagers();
  return true;
}

void CDatabase::LoadFilterManagers() const {
  filterManagers_.clear();
  filterNameIndex_->Clear();
  // Set before the walk: a chain that breaks off early still counts as loaded, and later lookups
  // work with the managers read so far.
  filterManagers_.loaded = true;
  const int stored = root_->filterManagerCount;
  // A negative count becomes 0, so nothing is walked; a count of 70000 becomes 65536.
  const int limit = std::clamp(stored, 0, kMaxStoredFilterManagers);
  std::set<FileAddress> seen;
  FileAddress at = root_->firstFilterManager;
  // The walk ends at the limit, at a null address or at an address met before. With a count of 3
  // and a chain A, B, A it stops with two managers.
  while (static_cast<int>(filterManagers_.size()) < limit && !at.IsNull() &&
         seen.insert(at).second) {
    // A smaller item would be read past its end once it is cast to the descriptor.
    if (block_->Size(at) < static_cast<int>(sizeof(FilterMgrStru))) break;
    auto* stru = reinterpret_cast<FilterMgrStru*>(block_->GetData(at));
    if (stru == nullptr) break;
    std::unique_ptr<CFilterManager> manager;
    try {
      manager = std::make_unique<CFilterManager>(block_.get(), at, stru, const_cast<CDatabase*>(this));
    } catch (const std::bad_alloc&) {
      // No manager was made to hold the mapping from GetData, so it is given back here.
      block_->ReleaseData(at, false);
      BreakIfConfigured();
      throw;
    }
    const int index = static_cast<int>(filterManagers_.size());
    manager->SetIndex(index);
    filterManagers_.items.push_back(std::move(manager));
    // A damaged name without a terminator is read up to its last unit.
    WChar name[128];
    std::copy_n(stru->name, 127, name);
    name[127] = 0;
    // Names are indexed in the form BoundedName gives, the same form the lookups search for.
    filterNameIndex_->Add(BoundedName(name).c_str(), index);
    at = stru->next;
  }
  // The comparison is with the stored count, not the clamped one, so negative and oversized counts
  // are logged too. The managers that were read stay usable.
  if (static_cast<int>(filterManagers_.size()) != stored) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库的过滤器链与过滤器数不符！\n", 0);
  }
}

// ---------------------------------------------------------------------------
// Finding

int CDatabase::FilterManagerCount() const {
  if (!EnsureFilterManagers()) return 0;
  return static_cast<int>(filterManagers_.size());
}

// A closed database answers kNameAllowed, which is why AddFilterManager checks root_ and block_
// for itself.
int CDatabase::CanAddFilterManager(const WChar* name) {
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  if (!EnsureFilterManagers()) return kNameAllowed;
  return filterNameIndex_->Find(BoundedName(name)) >= 0 ? kNameUsed : kNameAllowed;
}

int CDatabase::FindFilterManager(const WChar* name) const {
  if (name == nullptr || !EnsureFilterManagers()) return -1;
  return filterNameIndex_->Find(BoundedName(name));
}

CFilterManager* CDatabase::GetFilterManager(int index) const {
  if (!EnsureFilterManagers()) return nullptr;
  if (index < 0 || index >= static_cast<int>(filterManagers_.size())) return nullptr;
  return filterManagers_[static_cast<size_t>(index)];
}

// No index is passed, so a manager's own present name counts as used here, while
// SetFilterManagerName accepts it.
int CDatabase::CanSetFilterManagerName(const WChar* name) const {
  return FindFilterManager(name) >= 0 ? kNameUsed : kNameAllowed;
}

// ---------------------------------------------------------------------------
// Changing

int CDatabase::AddFilterManager(const WChar* name, int itemSize) {
  // Besides judging the name, this check loads the list, which the index taken from its size below
  // depends on.
  if (CanAddFilterManager(name) != kNameAllowed) return -1;
  if (root_ == nullptr || block_ == nullptr || IsReadOnly()) return -1;
  if (itemSize < 0 || itemSize > kFilterMaxSize) return -1;
  const WString bounded = BoundedName(name);
  const int index = static_cast<int>(filterManagers_.size());
  AtomScope atoms(fileManager_.get(), tempFileManager_);
  if (!atoms.Began()) return -1;
  try {
    const FileAddress at = CFilterManager::NewFilterManager(block_.get(), bounded.c_str(), itemSize);
    auto* stru = at.IsNull() ? nullptr : reinterpret_cast<FilterMgrStru*>(block_->GetData(at));
    if (stru == nullptr) {
      if (!at.IsNull()) CFilterManager::FreeFilterManager(block_.get(), at);
      return -1;
    }
    std::unique_ptr<CFilterManager> manager;
    try {
      // Until the manager exists the mapping belongs to this method; on failure it is released
      // first and only then is the item freed.
      manager = std::make_unique<CFilterManager>(block_.get(), at, stru, this);
    } catch (...) {
      block_->ReleaseData(at, false);
      CFilterManager::FreeFilterManager(block_.get(), at);
      throw;
    }
    manager->SetIndex(index);
    // The new manager joins the end of both chain and list, because loading numbers managers in
    // chain order. With three present, the third's next gets the new address, the new index is 3
    // and the count becomes 4.
    if (filterManagers_.empty()) {
      root_->firstFilterManager = at;
    } else {
      CFilterManager* last = filterManagers_.items.back().get();
      last->Stru()->next = at;
      last->SetStruChanged();
    }
    filterManagers_.items.push_back(std::move(manager));
    root_->filterManagerCount = index + 1;
    // This mark goes with the direct writes to root_, as SetStruChanged goes with writes to a
    // descriptor.
    fileManager_->SetCacheChanged(0);
    filterNameIndex_->Add(bounded.c_str(), index);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  if (!atoms.End()) {
    // The manager is only in memory: the file keeps the state from before.
    lastFileError_ = atoms.LastError();
    Refuse(kFilterNotWritten);
    return -1;
  }
  return index;
}

void CDatabase::SetFilterManagerName(int index, const WChar* name) {
  CFilterManager* manager = GetFilterManager(index);
  if (manager == nullptr || name == nullptr || IsReadOnly()) return;
  const WString bounded = BoundedName(name);
  if (bounded.empty()) return;
  // Two managers of one name would leave the name index wrong.
  const int holder = filterNameIndex_->Find(bounded);
  if (holder >= 0 && holder != index) return;
  SchemaChange change(this, SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  // The index and the stored name change together; otherwise FindFilterManager would keep finding
  // the old name until the next load.
  filterNameIndex_->UpdateName(index, bounded.c_str());
  CopyName(manager->Stru()->name, bounded);
  manager->SetStruChanged();
  change.End();
}

void CDatabase::SetFilterManagerFilterSize(int index, int itemSize) {
  CFilterManager* manager = GetFilterManager(index);
  if (manager == nullptr || IsReadOnly()) return;
  if (itemSize < 0 || itemSize > kFilterMaxSize) return;
  // An unchanged size returns before Clear, so the manager's contents are left alone.
  if (itemSize == manager->FilterSize()) return;
  SchemaChange change(this, SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  // Clear runs while filterSize still holds the old size.
  manager->Clear(false);
  manager->Stru()->filterSize = itemSize;
  manager->SetStruChanged();
  change.End();
}

void CDatabase::DeleteFilterManager(int index) {
  CFilterManager* manager = GetFilterManager(index);
  if (manager == nullptr || IsReadOnly()) return;
  SchemaChange change(this, SchemaChange::kFull);
  if (!change.Began()) return;
  {

    manager->Clear(false);
    root_->filterManagerCount = static_cast<int32_t>(filterManagers_.size()) - 1;
    // The successor's address is read while the descriptor is still mapped. Deleting index 1 of A,
    // B, C makes A's next point to C.
    const FileAddress next = manager->Stru()->next;
    if (index == 0) {
      root_->firstFilterManager = next;
    } else {
      CFilterManager* previous = filterManagers_[static_cast<size_t>(index) - 1];
      previous->Stru()->next = next;
      previous->SetStruChanged();
    }
    fileManager_->SetCacheChanged(0);
    // The manager is kept alive past the erase, since its address is still needed below.
    std::unique_ptr<CFilterManager> gone = std::move(filterManagers_.items[static_cast<size_t>(index)]);
    filterManagers_.items.erase(filterManagers_.items.begin() + index);
    filterNameIndex_->Delete(index);
    // The name index hands out list positions, so the entries behind the gap move down with the
    // list: in A, B, C without B, C goes from 2 to 1.
    filterNameIndex_->DecIndex(index + 1);
    for (size_t i = static_cast<size_t>(index); i < filterManagers_.size(); ++i) {
      filterManagers_[i]->SetIndex(static_cast<int>(i));
    }

    // The address is copied first because reset destroys the object that manager points to.
    const FileAddress at = manager->Address();
    gone.reset();
    // The descriptor is read again: the manager's mapping is gone.
    CFilterManager::FreeFilterManager(block_.get(), at);
  }
  change.End();
}

}  // namespace qor
