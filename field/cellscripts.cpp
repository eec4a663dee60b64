#include "field/cellscripts.h"

namespace qor {

int64_t CalcScriptHash(const WChar* text) {
  if (text == nullptr) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; text[i] != 0; ++i) {
    const uint32_t product = (i + 1u) * static_cast<uint32_t>(static_cast<uint16_t>(text[i]));
    sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
  }
  return static_cast<int64_t>(sum & 0x7FFFFFFFFFFFFFFFull);
}

}  // namespace qor
