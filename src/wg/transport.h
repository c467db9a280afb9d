// Transport data messages: header, padding and AEAD, in place in one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wg/crypto.h"

namespace wg {

// Room a buffer needs behind a plaintext of `size` bytes.
inline constexpr std::size_t kTransportTrailer = kPaddingMultiple + kAeadTagSize;

// `buffer` holds the plaintext of `size` bytes at kTransportHeaderSize and at
// least kTransportTrailer bytes after it. Pads the plaintext to a multiple of
// 16 (but not beyond `mtu`), encrypts it and writes the header; returns the
// datagram's length (the first bytes of `buffer`), or 0 on failure.
std::size_t sealTransport(std::span<std::uint8_t> buffer, std::size_t size, std::size_t mtu,
                          const Key& key, std::uint32_t receiver, std::uint64_t counter);

// Decrypts a transport datagram in place; the plaintext is at
// kTransportHeaderSize. Returns its length, or nothing when it is not genuine.
std::optional<std::size_t> openTransport(std::span<std::uint8_t> datagram, const Key& key);

}  // namespace wg
