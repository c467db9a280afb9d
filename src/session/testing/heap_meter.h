// Test-only: the bytes the process holds through operator new, counted by
// the replacements of the global allocation functions in heap_meter.cpp.
// Linked into a test binary, it counts every C++ allocation of that binary,
// so a test can see how much a session holds while something waits.
#pragma once

#include <cstdint>

namespace session::testing {

// Bytes allocated by operator new and not yet deleted.
std::int64_t heapInUse();

}  // namespace session::testing
