// Helpers shared by the file system implementations of this layer (not
// part of its interface).
#pragma once

#include <string>
#include <string_view>

#include "platform/os/status.h"

namespace os::internal {

// Status for an errno value of a failed call.
Status StatusFromErrno(int err);

// Name matching with '*' (any run) and '?' (one unit); "*.*" and an empty
// pattern match every name, as the platform's folder search does.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

// UTF-16 path to the UTF-8 path the kernel takes, '\\' read as '/'.
// Invalid for empty paths, malformed UTF-16 and embedded NULs.
Status NativePath(std::u16string_view path, std::string* out);

// The same path as a key for the in-memory file systems: '\\' read as '/',
// runs of separators and a trailing separator dropped.
std::u16string NormalPath(std::u16string_view path);

}  // namespace os::internal
