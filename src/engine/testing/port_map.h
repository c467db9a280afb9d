// A PCP server's answer to a MAP request.
#pragma once

#include <algorithm>

#include "engine/port_map.h"

namespace enginetest {

// The success answer to the PCP MAP request `request`: `mapped` for its
// requested lifetime, epoch 0.
inline std::vector<std::uint8_t> pcpSuccess(engine::ByteView request, const engine::Addr& mapped) {
  std::vector<std::uint8_t> a(request.begin(), request.end());
  a[1] |= 0x80;                                 // an answer
  std::fill(a.begin() + 2, a.begin() + 4, 0);   // result 0
  std::fill(a.begin() + 8, a.begin() + 24, 0);  // epoch 0, reserved
  a[42] = static_cast<std::uint8_t>(mapped.port() >> 8);
  a[43] = static_cast<std::uint8_t>(mapped.port());
  std::fill(a.begin() + 44, a.begin() + 54, 0);
  a[54] = a[55] = 0xff;
  const auto bytes = mapped.address().to_v4().to_bytes();
  std::copy(bytes.begin(), bytes.end(), a.begin() + 56);
  return a;
}

}  // namespace enginetest
