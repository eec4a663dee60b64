/*
 * Turns a broken contract's message into a thrown exception object.
 */
#include "compiler/internalerror.h"

#include "platform/basix/errorexception.h"

namespace qor {

void ThrowInternalError(const char* text) { throw CErrorException(text); }

}  // namespace qor
