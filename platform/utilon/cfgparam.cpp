/*
 * Stores the numeric items as independent atomics and the one text item under a mutex, with the
 * numeric calls passing that text as an address.
 */
#include "platform/utilon/cfgparam.h"

namespace {

bool ValidItem(int item) { return item >= 0 && item < kCfgItemCount; }

}  // namespace

CCfgParamSet::CCfgParamSet(const CCfgParamSet& other) { *this = other; }

CCfgParamSet& CCfgParamSet::operator=(const CCfgParamSet& other) {
  if (this == &other) return *this;
  // Each item is copied atomically by itself, so a set on another thread during the loop may reach
  // some items and miss others.
  for (size_t i = 0; i < values_.size(); ++i) values_[i].store(other.values_[i].load());
  // GetCfgText releases the other set's lock before SetCfgText takes this one, so two sets
  // assigned to each other at once cannot deadlock.
  SetCfgText(CFG_WRITETHROUGH_DBNAMES, other.GetCfgText(CFG_WRITETHROUGH_DBNAMES));
  return *this;
}

uint64_t CCfgParamSet::TextAddress() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  if (writeThroughNames_.empty()) return 0;
  return reinterpret_cast<uint64_t>(writeThroughNames_.c_str());
}

bool CCfgParamSet::SetCfgValue(int item, uint64_t value) {
  if (!ValidItem(item)) return false;
  if (item == CFG_WRITETHROUGH_DBNAMES) {
    const char16_t* text = reinterpret_cast<const char16_t*>(value);
    size_t n = 0;
    while (text != nullptr && n < kCfgTextLimit && text[n] != 0) ++n;
    // Address 0 leaves n at 0 and so stores an empty text.
    return SetCfgText(item, std::u16string_view(text, n));
  }
  values_[static_cast<size_t>(item)].store(value);
  return true;
}

std::u16string CCfgParamSet::GetCfgText(int item) const {
  if (item != CFG_WRITETHROUGH_DBNAMES) return {};
  std::lock_guard<std::mutex> lock(textMutex_);
  return writeThroughNames_;
}

bool CCfgParamSet::SetCfgText(int item, std::u16string_view text) {
  if (item != CFG_WRITETHROUGH_DBNAMES) return false;
  // Copied before locking and swapped in below; the old text is freed after the lock is released.
  std::u16string copy(text.substr(0, kCfgTextLimit));
  std::lock_guard<std::mutex> lock(textMutex_);
  writeThroughNames_.swap(copy);
  return true;
}

void CCfgParamSet::Reset() {
  for (auto& v : values_) v.store(0);
  std::lock_guard<std::mutex> lock(textMutex_);
  writeThroughNames_.clear();
}

CCfgParamSet* CCfgParamManager::GetInstance() {
  // Never destroyed: objects torn down at exit may still read items.
  static CCfgParamSet* instance = new CCfgParamSet;
  return instance;
}
