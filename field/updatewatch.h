// Whether any update trigger or update observer exists in the process. The
// update events of a cell write (a calculation makes millions) return at
// once while none does. The first trigger loaded or added and the first
// observer registered set it for good: a host that unregisters again only
// pays the walk it paid before.
#pragma once

#include "vorn/vornexport.h"

namespace qor {

VORN_API void NoteUpdateWatch();
VORN_API bool AnyUpdateWatch();

}  // namespace qor
