/*
 * Folds pushed values into a hash and two weighted sums, which GetSignature combines. Non-real
 * pushes all end in PushBytes, while reals touch only the sums and counters. Every push raises
 * count_, so a real also shifts the position hashed with later texts and integers.
 */
#include "fieldtypes/datasignature.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/utilon/murmurhash.h"

namespace qor {

void DataSignature::PushBytes(const void* bytes, int32_t length) {
  // The position goes into the hash first, so the order of pushes counts.
  const int32_t position = count_;
  MurmurHashBlock(&position, 4, hash_, &hash_);
  MurmurHashBlock(bytes, length, hash_, &hash_);
  ++count_;
}

void DataSignature::Push(int32_t value) { PushBytes(&value, 4); }

void DataSignature::Push(const char* bytes, int32_t length) { PushBytes(bytes, length); }

void DataSignature::Push(const char16_t* text, int32_t length) {
  // Twice the characters, kept within what an int32 byte count can say.
  const int32_t units = length <= 0 ? 0 : std::min(length, INT32_MAX / 2);
  PushBytes(text, units * 2);
}

void DataSignature::Push(const char* text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  PushBytes(text, static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n));
}

void DataSignature::Push(const char16_t* text) {
  const size_t n = text != nullptr ? std::char_traits<char16_t>::length(text) : 0;
  Push(text, static_cast<int32_t>(n > INT32_MAX / 2 ? INT32_MAX / 2 : n));
}

// Approximates the logarithm from the binary exponent plus a quadratic in the mantissa. For n = 0,
// y is 1.5708, e - 1 is 0 and t is 0.0708, giving about 0.652 where log2 gives 0.6515.
double DataSignature::Weight(int32_t n) {
  const double y = static_cast<double>(n) + 1.5707963267948966;
  int e = 0;
  const double half = std::frexp(y, &e);  // y = half * 2^e, 0.5 <= half < 1
  const double m = half * 2.0;
  const double t = m - 1.5;
  // Grouped this way on purpose: the constant first, then the product.
  return static_cast<double>(e - 1) +
         (0.5849625007211562 + (t * 0.9617966939259756) * (1.0 - t * 0.2222222222222222));
}

void DataSignature::Push(double value) {
  const double w = Weight(realCount_);
  ++count_;
  ++realCount_;
  doubleSum_ += w * value;
  // The running sum's magnitude is added, not the value's, because the rounding error of each
  // addition scales with the partial sum.
  doubleAbsSum_ += std::fabs(doubleSum_);
}

void DataSignature::Push(float value) {
  const double w = Weight(realCount_);
  ++count_;
  ++realCount_;
  ++floatCount_;
  floatSum_ += w * static_cast<double>(value);
  floatAbsSum_ += std::fabs(floatSum_);
}

double DataSignature::GetSignature() const {
  const double hash = static_cast<double>(hash_);
  // Zero sums would wipe out the hash in the product, so the hash stands alone.
  if (doubleSum_ == 0.0 && floatSum_ == 0.0) return hash;
  return (floatSum_ * std::ldexp(1.0, -16) + doubleSum_) * hash;
}

double DataSignature::GetDeviation() const {
  return (floatAbsSum_ * std::ldexp(1.0, -16) * std::ldexp(1.0, -23) +
          doubleAbsSum_ * std::ldexp(1.0, -52)) *
         static_cast<double>(hash_);
}

double DataSignature::GetDeviation(double doubleTolerance, double floatTolerance) const {
  return (floatAbsSum_ * std::ldexp(1.0, -16) * floatTolerance + doubleTolerance * doubleAbsSum_) *
         static_cast<double>(hash_);
}

}  // namespace qor
