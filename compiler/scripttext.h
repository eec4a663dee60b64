// The text objects of compiled scripts: string literals and concatenations
// are CString values that the execution nodes hold through exevo::IObject.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/exevo/values.h"
#include "platform/utilon/refstring.h"

namespace qor {

class CScriptString final : public CString, public exevo::IObject {
 public:
  CScriptString(const char16_t* text, int32_t length);
  ~CScriptString() override;
  void AddRef() override { Ref(); }
  void Release() override { Unref(); }
  const char16_t* GetText(size_t& length) const override;
  // Script strings alive in the process (leak checks).
  static int64_t LiveCount();
};

// A new script string holding one reference for the caller; installed as
// the execution nodes' text factory by the compiler.
exevo::ObjRef MakeScriptText(const char16_t* text, size_t length);

}  // namespace qor
