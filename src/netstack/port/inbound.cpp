#include "inbound.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lwip/pbuf.h"

namespace netstack::detail {

namespace {

struct Block {
  struct pbuf_custom custom;  // first, so that the pbuf is the block
  std::size_t size;
  // the packet's bytes follow
};

constexpr std::size_t kHeader = LWIP_MEM_ALIGN_SIZE(sizeof(Block));

std::atomic<std::size_t> held{0};

void freeBlock(struct pbuf* p) {
  held -= reinterpret_cast<Block*>(p)->size;
  std::free(p);
}

}  // namespace

struct pbuf* inboundPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() > 0xffff) return nullptr;
  const std::size_t size = kHeader + packet.size();
  void* raw = std::malloc(size);
  if (!raw) return nullptr;
  auto* block = new (raw) Block;
  block->size = size;
  block->custom.custom_free_function = &freeBlock;
  auto* bytes = static_cast<std::uint8_t*>(raw) + kHeader;
  std::memcpy(bytes, packet.data(), packet.size());
  const auto len = static_cast<u16_t>(packet.size());
  held += size;
  // PBUF_REF: lwIP treats the bytes as another's, so it never writes headers
  // in front of them or trims the block.
  return pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, &block->custom, bytes, len);
}

std::size_t blockSize(const struct pbuf* p) {
  if ((p->flags & PBUF_FLAG_IS_CUSTOM) &&
      reinterpret_cast<const struct pbuf_custom*>(p)->custom_free_function == &freeBlock) {
    return reinterpret_cast<const Block*>(p)->size;
  }
  return LWIP_MEM_ALIGN_SIZE(sizeof(struct pbuf)) + p->len;
}

std::size_t inboundHeld() { return held.load(); }

}  // namespace netstack::detail
