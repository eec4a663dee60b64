// Scripts reading the database: a field reached through a foreign key.
#pragma once

#include <filesystem>

namespace demo {

// Makes a small database in dir with walls and windows, compiles a script of
// the window table that reads its wall's width through the key, runs it on
// each window and prints the results. False on any failure.
bool FieldScriptTour(const std::filesystem::path& dir);

}  // namespace demo
