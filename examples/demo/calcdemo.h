// The relationship engine: an input edit recalculates the cells that read
// it, undo gives every value back, and a cycle fails its edit.
#pragma once

#include <filesystem>

namespace demo {

bool CalculationTour(const std::filesystem::path& dir);

}  // namespace demo
