// The demo's box-search part: a database of its own in the demo's folder.
#pragma once

#include <filesystem>

// Searches boxed records of a table and its derived table by box and by
// segment, with and without the derived table, before and after reopening;
// true when every answer is the expected one and reopening changes none.
bool BoxSearchTour(const std::filesystem::path& dir);
