// The demo's sorting and record-text part: a database of its own in the
// demo's folder.
#pragma once

#include <filesystem>

// Sorts a small table by a text field and by two fields, and prints each
// record's text form; true when the orders and the texts are as expected.
bool RecordTextTour(const std::filesystem::path& dir);
