// Small builders for hand-made trees in the tests, and a counted test object.
#pragma once

#include <memory>

#include "platform/exevo/exevo.h"

namespace exevo_test {

// Counted object whose live instances are counted, so a test can see leaks
// and early releases.
class CountedObject final : public exevo::IObject {
 public:
  static int& Alive() {
    static int alive = 0;
    return alive;
  }
  static exevo::ObjRef Make(exevo::Box3d box = exevo::EmptyBox()) {
    return exevo::ObjRef::Adopt(new CountedObject(box));
  }
  void AddRef() override { ++m_nRefs; }
  void Release() override {
    if (--m_nRefs == 0) delete this;
  }
  bool GetBox(exevo::Box3d& box) const override {
    box = m_Box;
    return true;
  }
  int Refs() const { return m_nRefs; }

 private:
  explicit CountedObject(exevo::Box3d box) : m_Box(box) { ++Alive(); }
  ~CountedObject() override { --Alive(); }
  int m_nRefs = 1;
  exevo::Box3d m_Box;
};

inline CExeNode* Int(int32_t v) { return new CConstExeNode_Int(v); }
inline CExeNode* Int64(int64_t v) { return new CConstExeNode_Int64(v); }
inline CExeNode* Dbl(double v) { return new CConstExeNode_Double(v); }
inline CExeNode* Bool(bool v) { return new CConstExeNode_Bool(v); }
// Address of a slot of the running frame (global false) or the global area.
inline CExeNode* Var(int32_t offset, bool global = false) { return new CVarOffsetExeNode(Int(offset), global); }
inline CExeNode* ReadInt(int32_t offset, bool global = false) { return new CGetPointerValueExeNode_Int(Var(offset, global)); }
inline CExeNode* ReadInt64(int32_t offset, bool global = false) {
  return new CGetPointerValueExeNode_Int64(Var(offset, global));
}
inline CExeNode* ReadDouble(int32_t offset, bool global = false) {
  return new CGetPointerValueExeNode_Double(Var(offset, global));
}
inline CExeNode* ReadString(int32_t offset, bool global = false) {
  return new CGetPointerValueExeNode_String(Var(offset, global));
}

// A statement list holding the given nodes in order.
template <class... Nodes>
CSentencesExeNode* List(Nodes... nodes) {
  auto* list = new CSentencesExeNode(static_cast<int32_t>(sizeof...(Nodes)));
  (list->AddChild(nodes), ...);
  return list;
}

}  // namespace exevo_test
