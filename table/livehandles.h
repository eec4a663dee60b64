// The field objects, record handles and the other objects that scripts and
// debug entry points name by raw pointer, as long as they exist, so that
// the debug entry points (plain integers typed into a watch window) and the
// built-in script functions (a `void *` a script may forge) can refuse a
// value that is not one of them instead of dereferencing it. Thread-safe.
#pragma once

namespace qor {

enum class LiveHandleKind { kField, kRecord, kDatabase, kThisFieldRecord };

void NoteLiveHandle(const void* object, LiveHandleKind kind, bool alive);
bool IsLiveHandle(const void* object, LiveHandleKind kind);

}  // namespace qor
