// The outgoing UDP flows the packet filter has seen, so that replies to them
// are let in.
//
// A flow is remembered with the time it last carried an outgoing datagram;
// a reply is recognised for kFlowLifetime after that. The table holds at
// most kMaxFlows entries: a new flow arriving at a full table first sweeps
// out every expired entry and is not remembered if the table is still full
// (its replies are then dropped, the host's own traffic is never held back).
//
// Time is passed in, so tests step it. Thread-safe: `mu_` is held for one
// map operation, or one sweep at a full table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace engine {

inline constexpr auto kFlowLifetime = std::chrono::seconds(60);
inline constexpr std::size_t kMaxFlows = 4096;

struct FlowKey {
  std::uint32_t peer = 0;  // remote IPv4 address, host byte order
  std::uint16_t peerPort = 0;
  std::uint16_t localPort = 0;

  bool operator==(const FlowKey&) const = default;
};

class FlowTable {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Adds or refreshes the flow (see the header for a full table).
  void note(const FlowKey& key, Time now);
  // The flow carried an outgoing datagram less than kFlowLifetime before now.
  bool seen(const FlowKey& key, Time now) const;
  std::size_t size() const;

 private:
  struct Hash {
    std::size_t operator()(const FlowKey& k) const {
      const std::uint64_t v =
          std::uint64_t(k.peer) << 32 | std::uint64_t(k.peerPort) << 16 | k.localPort;
      return std::hash<std::uint64_t>()(v * 0x9e3779b97f4a7c15ull);
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<FlowKey, Time, Hash> at_;
};

}  // namespace engine
