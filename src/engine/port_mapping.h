// One mapping of the path socket's UDP port at the router, as a state machine
// that takes the current time: which requests are due, what an answer means,
// when the mapping is renewed, and what deletes it. The socket and the timer
// are port_mapper.h's.
//
// PCP is asked first. NAT-PMP is asked too once the router answers PCP in
// NAT-PMP (it speaks only that), refuses PCP, or has not answered within
// kNatPmpAfter; then the first mapping made wins. Requests go no faster than
// the protocols allow: PCP's 3 s apart (its initial retransmission time),
// NAT-PMP's 250 ms, then doubling. A mapping is renewed at half its
// lifetime with the protocol that made it; one not renewed by the end of its
// lifetime is gone, and the asking starts again. A router that answers
// neither, or refuses both, is asked again after kRetryAfter (a PCP failure
// that says it lasts longer: after that).
//
// Every step is traced through `trace` (the router's answers with their
// result codes, the mapping, what is asked next).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/discovery.h"
#include "engine/port_map.h"

namespace engine {

class PortMapping {
 public:
  static constexpr std::uint32_t kLifetime = 7200;  // seconds asked for
  static constexpr auto kNatPmpAfter = milliseconds(250);
  static constexpr auto kPcpFirstWait = seconds(3);
  static constexpr int kPcpTries = 2;
  static constexpr auto kNatPmpFirstWait = milliseconds(250);
  static constexpr int kNatPmpTries = 4;
  static constexpr auto kRetryAfter = seconds(300);
  static constexpr auto kLongestRetry = seconds(3600);
  static constexpr auto kShortestRenewal = seconds(5);

  using TraceFn = std::function<void(const std::string&)>;

  // Maps `internalPort` of `client` (the requests' source address) at
  // `server` (the router's port-mapping address); the first PCP request is
  // due at `now`.
  PortMapping(Addr server, boost::asio::ip::address_v4 client, std::uint16_t internalPort,
              PcpNonce nonce, Mono now, TraceFn trace);

  // The requests due at `now`, in order; nothing is due before next().
  std::vector<std::vector<std::uint8_t>> due(Mono now);
  Mono next() const;
  // A datagram from `from`. Whether the mapped address changed.
  bool answer(ByteView d, const Addr& from, Mono now);
  // Nobody listens at the server address (the system reported the port
  // unreachable): both protocols count as failed.
  void unreachable(Mono now);
  // The public address and port while the mapping lasts.
  std::optional<Addr> mapped(Mono now) const;
  // The request that deletes the mapping, if there is one.
  std::optional<std::vector<std::uint8_t>> deletion() const;

 private:
  enum class Via { None, Pcp, NatPmp };
  // One protocol's requests of the current round.
  struct Asking {
    bool active = false;
    bool failed = false;
    int sent = 0;
    Mono next{};
  };
  void startRound(Mono now, Via only);
  void fail(Asking& a, Mono now, std::optional<std::uint32_t> lasts = std::nullopt);
  // With nothing asked and no mapping, the next round after retryAfter_.
  void endRound(Mono now);
  bool take(Via via, Addr external, std::uint32_t lifetime, Mono now);
  PcpMapRequest pcpRequest(std::uint32_t lifetime) const;
  std::uint16_t suggestedPort() const;
  std::string name() const;

  const Addr server_;
  const boost::asio::ip::address_v4 client_;
  const std::uint16_t internal_;
  const PcpNonce nonce_;
  const TraceFn trace_;

  Asking pcp_, natPmp_;
  Mono natPmpFrom_{};  // when NAT-PMP joins a round that PCP has not answered
  std::optional<boost::asio::ip::address_v4> natPmpAddress_;           // of this round
  std::optional<std::pair<std::uint16_t, std::uint32_t>> natPmpPort_;  // port, lifetime
  std::chrono::seconds retryAfter_ = kRetryAfter;
  Mono retryAt_{};  // zero: a round is under way or a mapping stands

  Via via_ = Via::None;  // the protocol of the standing mapping
  Addr external_;
  Mono renewAt_{}, endsAt_{};
};

}  // namespace engine
