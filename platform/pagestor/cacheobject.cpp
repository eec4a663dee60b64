// Use counting of cached objects. (CBlockCacheObject::SetChanged lives with
// the block, which keeps the item.)
#include "platform/pagestor/cacheobject.h"

void CCacheObjectOwner::IncUsedCount(int count, bool /*locked*/) { usedCount_ += count; }

void CCacheObjectOwner::DecUsedCount(int count, bool /*locked*/) { usedCount_ -= count; }

// A copy is a free-standing object: its own lock and count and no owner, as
// only the original is kept by a block. Assignment keeps the target's own.
CCacheObject::CCacheObject(const CCacheObject&) : owner_(nullptr) {}

CCacheObject::CCacheObject(CCacheObject&&) noexcept : owner_(nullptr) {}

CCacheObject& CCacheObject::operator=(const CCacheObject&) { return *this; }

CCacheObject& CCacheObject::operator=(CCacheObject&&) noexcept { return *this; }
