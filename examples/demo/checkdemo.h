// The checker's part of the tour.
#pragma once

#include <string>

namespace demo {

// Checks the closed database at `path`, then a copy with two damages, and
// prints the report lines of both. False when the clean file fails or the
// damaged one passes.
bool CheckTour(const std::u16string& path);

}  // namespace demo
