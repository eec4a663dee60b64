// The database's text and coordinate-system pools: made over the main block
// whenever the schema objects load, so that every field of the database
// (and every worker thread) finds them in place, and read from their stored
// chains when the file has them.
#include <memory>
#include <new>

#include "fieldtypes/refpools.h"
#include "platform/utilon/debugbreak.h"
#include "vorn/vorndbmgr.h"

namespace qor {

void CDatabase::LoadPools() {
  ReleasePools();
  if (root_ == nullptr || block_ == nullptr) return;
  try {
    stringPool_ = std::make_unique<CRefStringDBObjectPool>(&root_->stringPoolRoot, block_.get(),
                                                            fileManager_.get(), dbName_);
    coorPool_ = std::make_unique<CRefCoorDBObjectPool>(&root_->coordPoolRoot, block_.get(),
                                                        fileManager_.get(), dbName_);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  if (root_->stringPoolRoot.page != -1) stringPool_->load();
  if (root_->coordPoolRoot.page != -1) coorPool_->load();
}

void CDatabase::ReleasePools() {
  // Only the objects go; the stored items stay.
  stringPool_.reset();
  coorPool_.reset();
}

}  // namespace qor
