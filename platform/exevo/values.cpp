/*
 * Creates text objects through a replaceable factory kept in one atomic pointer, which starts at
 * the built-in PlainText maker, so MakeText works before SetTextFactory is called.
 */
#include "platform/exevo/values.h"

#include <atomic>
#include <string>

namespace exevo {
namespace {

// The default text object: an immutable UTF-16 text with an atomic count.
class PlainText final : public IObject {
 public:
  // A null text gives an empty string whatever the length, since building a u16string from null is
  // invalid.
  PlainText(const char16_t* text, size_t length) : m_Text(text ? std::u16string(text, length) : std::u16string()) {}
  void AddRef() override { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    // Acquire-release ordering makes other threads' earlier uses of the object visible before it
    // is deleted.
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  const char16_t* GetText(size_t& length) const override {
    length = m_Text.size();
    return m_Text.c_str();
  }

 private:
  ~PlainText() override = default;
  std::u16string m_Text;
  std::atomic<int> m_nRefs{1};
};

ObjRef MakePlainText(const char16_t* text, size_t length) { return ObjRef::Adopt(new PlainText(text, length)); }

std::atomic<TextFactory> g_TextFactory{&MakePlainText};

}  // namespace

ObjRef MakeText(const char16_t* text, size_t length) {
  return g_TextFactory.load(std::memory_order_acquire)(text, length);
}

void SetTextFactory(TextFactory factory) {
  g_TextFactory.store(factory ? factory : &MakePlainText, std::memory_order_release);
}

}  // namespace exevo
