// Base of reference-counted objects: an atomic 32-bit count, Ref, Unref,
// UnrefNoDelete and the BeforeDestroy hook (see CRefCountedObject). A new
// object has count 0; the holder that takes the first reference owns it.
#pragma once

#include "platform/utilon/refcounted.h"
#include "vorn/vornexport.h"

class VORN_API CReferenced : public CRefCountedObject {
 public:
  CReferenced() = default;
  CReferenced(const CReferenced& other) = default;
  CReferenced& operator=(const CReferenced& other) = default;
  ~CReferenced() override = default;
};
