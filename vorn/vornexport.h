// What libvorn.so exports. The library is built with hidden visibility;
// VORN_API marks the classes, functions and objects a host uses, and the
// platform types their signatures take.
#pragma once

#define VORN_API __attribute__((visibility("default")))
