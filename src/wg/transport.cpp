/*
 * Builds and opens datagrams inside the caller's buffer, laid out as header, ciphertext and tag.
 * The counter written to the header is also the one given to seal(), and openTransport() reads it
 * back from there to decrypt.
 */
#include "wg/transport.h"

#include <algorithm>
#include <cstring>

#include "wg/messages.h"

namespace wg {

std::size_t sealTransport(std::span<std::uint8_t> buffer, std::size_t size, std::size_t mtu,
                          const Key& key, std::uint32_t receiver, std::uint64_t counter) {
  std::size_t padded = size;
  if (size <= mtu) {
    // With a multiple of 16 and an mtu of 1420, 20 bytes become 32, and 1418 become 1420 rather
    // than 1424. A packet above mtu skips this, since the cap would make padded smaller than size.
    padded = std::min((size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple, mtu);
  }
  std::size_t total = kTransportHeaderSize + padded + kAeadTagSize;
  if (buffer.size() < total) return 0;
  std::uint8_t* plain = buffer.data() + kTransportHeaderSize;
  std::memset(plain + size, 0, padded - size);
  store32(buffer.data(), kTypeTransport);
  store32(buffer.data() + transport::kReceiver, receiver);
  store64(buffer.data() + transport::kCounter, counter);
  if (!seal(key, counter, Bytes(plain, padded), {}, MutableBytes(plain, padded + kAeadTagSize))) {
    return 0;
  }
  return total;
}

std::optional<std::size_t> openTransport(std::span<std::uint8_t> datagram, const Key& key) {
  if (datagram.size() < kTransportMinSize) return std::nullopt;
  auto sealed = datagram.subspan(kTransportHeaderSize);
  std::size_t n = sealed.size() - kAeadTagSize;
  if (!open(key, load64(datagram.data() + transport::kCounter), sealed, {}, sealed.first(n))) {
    return std::nullopt;
  }
  return n;
}

}  // namespace wg
