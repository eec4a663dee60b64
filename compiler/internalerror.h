// Internal faults of the compiler (a broken contract inside the library, not
// a script error) are thrown; script errors are values.
#pragma once

namespace qor {

[[noreturn]] void ThrowInternalError(const char* text);

}  // namespace qor
