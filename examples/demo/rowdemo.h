// The demo's row-number part: a database of its own in the demo's folder.
#pragma once

#include <filesystem>

// Numbers the steps of a small work plan, inserts, moves and exchanges
// rows, lists the plan in row order after each, undoes the exchange and
// prints a record's text form; true when every order and the text are as
// expected.
bool RowTour(const std::filesystem::path& dir);
