/*
 * Hands out the version text fixed when this source is compiled.
 */
#include "vorn/vorndef.h"

namespace qor {

const char* VersionText() { return VORN_VERSION_TEXT; }

}  // namespace qor
