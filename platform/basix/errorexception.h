// The exception for internal errors that a caller cannot handle through a
// result (for instance a compiler handed an impossible position).
#pragma once

#include <stdexcept>
#include <string>

class CErrorException : public std::runtime_error {
 public:
  explicit CErrorException(const char* text) : std::runtime_error(text != nullptr ? text : "") {}
  explicit CErrorException(const std::string& text) : std::runtime_error(text) {}
  const char* GetErrorMessage() const noexcept { return what(); }
};
