// Datagrams as a router's port-mapping answers: parsed as PCP and NAT-PMP
// answers, and fed to a mapping that has asked both protocols (once with
// the bytes made to match its request, so that the checks behind the
// nonce and the internal port are reached).
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/port_mapping.h"

namespace {

using namespace engine;
namespace ip = boost::asio::ip;

const Addr kServer(ip::make_address("10.0.1.1"), kPortMapServerPort);
constexpr std::uint16_t kInternal = 38548;
const PcpNonce kNonce{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// A mapping with PCP and NAT-PMP both asked, at t.
PortMapping asking(Mono t) {
  PortMapping m(kServer, ip::make_address_v4("10.0.1.2"), kInternal, kNonce, t,
                [](const std::string&) {});
  (void)m.due(t);
  (void)m.due(t + PortMapping::kNatPmpAfter);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView d(data, size);
  PcpMapRequest asked;
  asked.client = ip::make_address_v4("10.0.1.2");
  asked.nonce = kNonce;
  asked.internalPort = kInternal;
  bool natPmpOnly = false;
  (void)parsePcpMap(d, asked, &natPmpOnly);
  (void)parseNatPmpAddress(d);
  (void)parseNatPmpMap(d, kInternal);

  const Mono t = Mono{} + std::chrono::seconds(100);
  PortMapping m = asking(t);
  (void)m.answer(d, kServer, t + std::chrono::milliseconds(300));
  std::vector<std::uint8_t> matched(d.begin(), d.end());
  if (matched.size() >= kPcpMapSize) {
    std::copy(kNonce.begin(), kNonce.end(), matched.begin() + 24);
    matched[40] = static_cast<std::uint8_t>(kInternal >> 8);
    matched[41] = static_cast<std::uint8_t>(kInternal);
  }
  if (matched.size() >= 10) {
    matched[8] = static_cast<std::uint8_t>(kInternal >> 8);
    matched[9] = static_cast<std::uint8_t>(kInternal);
  }
  (void)m.answer(matched, kServer, t + std::chrono::milliseconds(301));
  (void)m.due(t + std::chrono::hours(2));
  (void)m.mapped(t + std::chrono::hours(2));
  (void)m.deletion();
  return 0;
}
