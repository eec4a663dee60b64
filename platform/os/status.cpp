/*
 * Turns a Status into a fixed English phrase; the texts are literals, so callers free nothing, and
 * a value outside the enum yields "unknown status".
 */
#include "platform/os/status.h"

namespace os {

const char* StatusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NotFound: return "not found";
    case Status::Exists: return "already exists";
    case Status::Access: return "access denied";
    case Status::NoSpace: return "no space left on device";
    case Status::IO: return "input/output error";
    case Status::Invalid: return "invalid argument";
    case Status::Unsupported: return "not supported";
  }
  return "unknown status";
}

}  // namespace os
