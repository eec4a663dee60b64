// Operand reads used by the operator and statement nodes: constants, slot
// reads and the common operators over them are answered inline, anything
// else through the node's virtual getter. Every path gives what the node's
// own getter would give (cached values included).
#pragma once

#include <type_traits>

#include "platform/exevo/pointernodes.h"

namespace exevo {

// Unsigned subtraction does both bound checks in one comparison. With first 10 and last 15, tag 12
// gives 2 <= 5 and passes, while tag 9 wraps to a huge number and fails. Both ends count as
// inside, and first must not come after last.
inline bool TagIn(ExeNodeClass tag, ExeNodeClass first, ExeNodeClass last) {
  return static_cast<unsigned>(tag) - static_cast<unsigned>(first) <=
         static_cast<unsigned>(last) - static_cast<unsigned>(first);
}

// Leaves: constants and slot reads, read inline. True with the value in out
// when n is one; a missing node reads as the empty value. At one operand
// place the operand's class never changes, so the tests predict well.
#define EXEVO_LEAF(FnName, T, Conv)                                                                  \
  [[gnu::always_inline]] inline bool FnName(CExeNode* n, CExeNodeRuntimeInfo* info, T& out) {        \
    if (!n) {                                                                                        \
      out = T{};                                                                                     \
      return true;                                                                                   \
    }                                                                                                \
    const ExeNodeClass tag = n->GetClassTag();                                                       \
    if (tag == ExeNodeClass::ConstInt64) {                                                           \
      out = Conv(static_cast<CConstExeNode_Int64*>(n)->Value());                                     \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::GetPointerValueInt) {                                                   \
      out = Conv(static_cast<CGetPointerValueExeNode_Int*>(n)->Read(info));                          \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::GetPointerValueInt64) {                                                 \
      out = Conv(static_cast<CGetPointerValueExeNode_Int64*>(n)->Read(info));                        \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::ConstInt) {                                                             \
      out = Conv(static_cast<CConstExeNode_Int*>(n)->Value());                                       \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::GetPointerValueDouble) {                                                \
      out = Conv(static_cast<CGetPointerValueExeNode_Double*>(n)->Read(info));                       \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::ConstDouble) {                                                          \
      out = Conv(static_cast<CConstExeNode_Double*>(n)->Value());                                    \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::GetPointerValueBool) {                                                  \
      out = Conv(static_cast<CGetPointerValueExeNode_Bool*>(n)->Read(info));                         \
      return true;                                                                                   \
    }                                                                                                \
    if (tag == ExeNodeClass::ConstBool) {                                                            \
      out = Conv(static_cast<CConstExeNode_Bool*>(n)->Value());                                      \
      return true;                                                                                   \
    }                                                                                                \
    return false;                                                                                    \
  }

// When a leaf function returns false it has left out untouched, and the caller has to ask the
// node's getter instead. The four functions accept the same eight classes and differ in the final
// conversion alone, so LeafDouble on an int slot reads an int and then converts it.
EXEVO_LEAF(LeafBool, bool, AsBool)
EXEVO_LEAF(LeafInt, int32_t, AsInt)
EXEVO_LEAF(LeafInt64, int64_t, AsInt64)
EXEVO_LEAF(LeafDouble, double, AsDouble)
#undef EXEVO_LEAF

// Operand reads: leaves and the common operators inline, anything else through
// the node's virtual getter. Defined after the operator classes.
inline bool FetchBool(CExeNode* n, CExeNodeRuntimeInfo* info);
inline int32_t FetchInt(CExeNode* n, CExeNodeRuntimeInfo* info);
inline int64_t FetchInt64(CExeNode* n, CExeNodeRuntimeInfo* info);
inline double FetchDouble(CExeNode* n, CExeNodeRuntimeInfo* info);

// There is no inline shortcut here: pointers and the objects below go through the virtual getter,
// and a missing node gives null.
inline void* FetchPointer(CExeNode* n, CExeNodeRuntimeInfo* info) { return n ? n->GetPointer(info) : nullptr; }
#define EXEVO_FETCH_OBJECT(FnName, Getter) \
  inline ObjRef FnName(CExeNode* n, CExeNodeRuntimeInfo* info) { return n ? n->Getter(info) : ObjRef(); }
// A missing node gives a default constructed ObjRef, so callers need no null test on the node
// before the call.
EXEVO_FETCH_OBJECT(FetchCurve2d, GetCurve2d)
EXEVO_FETCH_OBJECT(FetchCurve3d, GetCurve3d)
EXEVO_FETCH_OBJECT(FetchSurface, GetSurface)
EXEVO_FETCH_OBJECT(FetchPolygon, GetPolygon)
EXEVO_FETCH_OBJECT(FetchBody, GetBody)
EXEVO_FETCH_OBJECT(FetchStream, GetStream)
EXEVO_FETCH_OBJECT(FetchString, GetString)
#undef EXEVO_FETCH_OBJECT

// Two's complement arithmetic without signed overflow.
inline int32_t Add32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// The subtraction is done modulo 2^32, so -2147483648 - 1 gives 2147483647.
inline int32_t Sub32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// Keeps the low 32 bits of the product: 65536 * 65536 gives 0, and 50000 * 50000 gives
// -1794967296.
inline int32_t Mul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
// Wraps at the 64 bit limit and not at the 32 bit one: 2147483647 + 1 gives 2147483648 here. A sum
// already formed by Add32 has lost that carry, so operands have to be widened before the addition.
inline int64_t Add64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// Taking the smallest int64 from 0 gives the same value back, as its positive counterpart does not
// exist in the type.
inline int64_t Sub64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// Only the low 64 bits survive, so 4294967296 * 4294967296 gives 0.
inline int64_t Mul64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// Division that never traps: by zero gives 0, MIN / -1 wraps to MIN.
template <class T>
inline T SafeDiv(T a, T b) {
  // Comes before the division because dividing an integer by zero is undefined in C++ and can stop
  // the process.
  if (b == 0) return 0;
  // The smallest value divided by -1 does not fit the type, so the result is formed by unsigned
  // negation: 7 gives -7, and -2147483648 stays as it is.
  if (b == -1) return static_cast<T>(T{0} - static_cast<std::make_unsigned_t<T>>(a));
  // With 0 and -1 handled above, the quotient always fits. It is cut towards zero, so -7 / 2 gives
  // -3.
  return a / b;
}
// Remainder that never traps: by zero gives 0, anything % -1 is 0.
template <class T>
inline T SafeMod(T a, T b) {
  // The smallest value % -1 is undefined in C++ because its quotient does not fit, so -1 never
  // reaches the operator. For -1 the answer 0 is exact; for 0 it is a convention that matches
  // SafeDiv.
  if (b == 0 || b == -1) return 0;
  // The remainder takes the sign of a: -7 % 2 gives -1, which agrees with the -3 from SafeDiv, as
  // -3 * 2 - 1 is -7.
  return a % b;
}

}  // namespace exevo
