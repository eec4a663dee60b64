// Result codes of the OS layer. Every call that can fail returns one.
#pragma once

namespace os {

enum class Status {
  Ok = 0,
  NotFound,      // path or object does not exist
  Exists,        // create-new on an existing path
  Access,        // permission denied, read-only, or locked by another opener
  NoSpace,       // disk full
  IO,            // any other device error (also: device lost after a simulated power cut)
  Invalid,       // bad argument or malformed input
  Unsupported,   // not available on this platform
};

const char* StatusText(Status s);

}  // namespace os
