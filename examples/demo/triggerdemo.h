// A trigger that fills a new record and a calculated field, with undo.
#pragma once

#include <filesystem>

namespace demo {

bool TriggerTour(const std::filesystem::path& dir);

}  // namespace demo
