/*
 * Wraps string values as reference-counted objects that execution nodes can hold, and keeps one
 * process-wide count of the live ones, raised by the constructor and lowered by the destructor.
 */
#include "compiler/scripttext.h"

#include <atomic>
#include <limits>
#include <new>

namespace qor {
namespace {
std::atomic<int64_t> g_LiveStrings{0};
}  // namespace

CScriptString::CScriptString(const char16_t* text, int32_t length) : CString(text, length) {
  g_LiveStrings.fetch_add(1, std::memory_order_relaxed);
}

CScriptString::~CScriptString() { g_LiveStrings.fetch_sub(1, std::memory_order_relaxed); }

const char16_t* CScriptString::GetText(size_t& length) const {
  length = static_cast<size_t>(GetLength());
  return CString::GetText();
}

int64_t CScriptString::LiveCount() { return g_LiveStrings.load(std::memory_order_relaxed); }

exevo::ObjRef MakeScriptText(const char16_t* text, size_t length) {
  // Checked while still a size_t: narrowing first could turn an oversized length into a small or
  // negative int32_t.
  if (length > static_cast<size_t>(CStringDM::kMaxCapacity)) throw std::bad_alloc();
  auto* s = new CScriptString(text, static_cast<int32_t>(length));
  s->Ref();
  return exevo::ObjRef::Adopt(s);
}

}  // namespace qor
