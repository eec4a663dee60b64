// The schema tour of the sample host: a table holding records gains a
// field, makes it a unique index and loses another field.
#pragma once

#include <string>

// Works on its own database files in dir and removes them; true when every
// value is in place after reopening.
bool SchemaTour(const std::u16string& dir);
