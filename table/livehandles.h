// The field objects and record handles that exist right now, so that the
// debug entry points, which take plain integers typed into a watch window,
// can refuse a value that is not one of them instead of dereferencing it.
// Thread-safe.
#pragma once

namespace qor {

enum class LiveHandleKind { kField, kRecord };

void NoteLiveHandle(const void* object, LiveHandleKind kind, bool alive);
bool IsLiveHandle(const void* object, LiveHandleKind kind);

}  // namespace qor
