// Condenses a sequence of pushed values into one double: integers and texts
// feed a running 32-bit hash seeded by their position, doubles and floats
// feed weighted sums that scale the hash. The deviation bounds what
// rounding of the pushed reals can change in the signature.
#pragma once

#include <cstdint>

#include "vorn/vornexport.h"

namespace qor {

class VORN_API DataSignature {
 public:
  DataSignature() = default;

  void Push(int32_t value);
  void Push(const char* bytes, int32_t length);
  // length in characters.
  void Push(const char16_t* text, int32_t length);
  // Terminated texts: their characters without the terminator.
  void Push(const char* text);
  void Push(const char16_t* text);
  void Push(double value);
  void Push(float value);

  double GetSignature() const;
  // With the machine epsilons of doubles and floats.
  double GetDeviation() const;
  double GetDeviation(double doubleTolerance, double floatTolerance) const;

  // The weight of the real pushed at position n among the reals, close to
  // log2(n + pi/2).
  static double Weight(int32_t n);

  int32_t Count() const { return count_; }
  int32_t RealCount() const { return realCount_; }
  int32_t FloatCount() const { return floatCount_; }
  uint32_t Hash() const { return hash_; }

 private:
  void PushBytes(const void* bytes, int32_t length);

  int32_t count_ = 0;
  int32_t realCount_ = 0;
  int32_t floatCount_ = 0;
  uint32_t hash_ = 0;
  double doubleSum_ = 0.0;
  double floatSum_ = 0.0;
  double doubleAbsSum_ = 0.0;
  double floatAbsSum_ = 0.0;
};

}  // namespace qor
