#include "inbound.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "lwip/pbuf.h"
#include "netstack/limits.h"

namespace netstack::detail {

namespace {

struct Block {
  struct pbuf_custom custom;  // first, so that the pbuf is the block
  std::size_t size;
  // the packet's bytes follow
};

constexpr std::size_t kHeader = LWIP_MEM_ALIGN_SIZE(sizeof(Block));

// A packet of a full segment or close to it takes a block of kPooledSize,
// and a freed one waits in one list of the whole process for the next
// packet: the tunnel device's threads make the blocks that the core's thread
// frees, and malloc keeps each freed block in the arena of the thread that
// made it, so that every arena grew towards the whole high-water mark of held
// packets (a flood kept adding to the resident size for as long as it ran).
// The list keeps at most what the bound on out-of-order data and a full
// inbound queue hold at once. Smaller packets (ACKs, tiny segments) take
// blocks of their own size, so that they cost no more than they carry.
constexpr std::size_t kPooledSize = 2048;
constexpr std::size_t kSmallest = kPooledSize / 2;
constexpr std::size_t kSpareBlocks = kMaxOoseqBytes / kPooledSize + kMaxQueuedPackets;

std::atomic<std::size_t> held{0};

struct Spares {
  std::mutex mu;
  std::vector<void*> blocks;  // guarded by mu
};

// Never destroyed: packets are still freed while the process exits.
Spares& spares() {
  static auto* s = new Spares;
  return *s;
}

void* take(std::size_t size) {
  if (size == kPooledSize) {
    Spares& s = spares();
    std::lock_guard lock(s.mu);
    if (!s.blocks.empty()) {
      void* raw = s.blocks.back();
      s.blocks.pop_back();
      return raw;
    }
  }
  return std::malloc(size);
}

void freeBlock(struct pbuf* p) {
  const std::size_t size = reinterpret_cast<Block*>(p)->size;
  held -= size;
  if (size == kPooledSize) {
    Spares& s = spares();
    std::lock_guard lock(s.mu);
    if (s.blocks.size() < kSpareBlocks) return s.blocks.push_back(p);
  }
  std::free(p);
}

}  // namespace

struct pbuf* inboundPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() > 0xffff) return nullptr;
  std::size_t size = kHeader + packet.size();
  if (size >= kSmallest && size <= kPooledSize) size = kPooledSize;
  void* raw = take(size);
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
