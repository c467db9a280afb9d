/*
 * Converts path messages to authenticated bytes and back, derives the key that authenticates them,
 * and sorts datagrams by their leading bytes. Both directions share one layout, so a change to
 * encode needs its mirror in decode. Decoding finds the pair key through the claimed sender,
 * verifies the MAC and only then reads the body. The functions keep no state, so callers guard
 * whatever their lookup reads.
 */
#include "engine/path_message.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto.h"

namespace engine {

namespace ip = boost::asio::ip;

namespace {

bool startsWith(ByteView d, const char (&magic)[4]) {
  return d.size() >= 4 && std::memcmp(d.data(), magic, 4) == 0;
}

}  // namespace

std::optional<Addr> plainIPv4(const Addr& a) {
  if (a.address().is_v4()) return a;
  auto v6 = a.address().to_v6();
  if (!v6.is_v4_mapped()) return std::nullopt;
  return Addr(ip::make_address_v4(ip::v4_mapped, v6), a.port());
}

std::vector<std::uint8_t> encode(const PathMessage& m, const Key& pair) {
  std::vector<std::uint8_t> out;
  out.reserve(kPathMax);
  out.insert(out.end(), kPathMagic, kPathMagic + 4);
  out.push_back(m.type);
  out.insert(out.end(), m.sender.begin(), m.sender.end());
  if (m.type == kTypeCandidates || m.type == kTypeCandidatesReply) {
    // The count is filled in after the loop, because skipped IPv6 addresses neither count nor use
    // up the limit.
    std::size_t countAt = out.size();
    out.push_back(0);
    std::uint8_t n = 0;
    for (const Addr& c : m.cands) {
      if (n == kMaxCandidates) break;
      auto v4 = plainIPv4(c);
      if (!v4) continue;
      auto b = v4->address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      // Ports go high byte first: 33073 is 0x8131, sent as 0x81 0x31.
      out.push_back(static_cast<std::uint8_t>(v4->port() >> 8));
      out.push_back(static_cast<std::uint8_t>(v4->port()));
      ++n;
    }
    out[countAt] = n;
  } else if (m.type == kTypePing || m.type == kTypePong) {
    out.insert(out.end(), m.txid.begin(), m.txid.end());
  }
  Digest mac = hmacSha256(pair, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

std::optional<PathMessage> decode(ByteView d, const PairOf& lookup) {
  // The size check comes first because the fixed offsets and the MAC split below rely on it.
  if (!startsWith(d, kPathMagic) || d.size() < kPathMin || d.size() > kPathMax) return {};
  PathMessage m;
  m.type = d[4];
  std::copy_n(d.begin() + 5, kKeySize, m.sender.begin());
  const Key* pair = lookup(m.sender);
  if (!pair) return {};
  ByteView signed_ = d.first(d.size() - kPathMac);
  Digest want = hmacSha256(*pair, signed_);
  if (!equalConstantTime(want, d.last(kPathMac))) return {};
  switch (m.type) {
    case kTypeCandidates:
    case kTypeCandidatesReply: {
      // At the minimum size there is no count byte; the read below would take the first byte of
      // the MAC for it.
      if (d.size() == kPathMin) return {};
      std::size_t n = d[kPathHeader];
      // The length must match the count exactly: two candidates mean 12 bytes between the count
      // and the MAC.
      if (n > kMaxCandidates || d.size() != kPathMin + 1 + n * kCandidateSize) return {};
      const std::uint8_t* p = d.data() + kPathHeader + 1;
      for (std::size_t i = 0; i < n; ++i, p += kCandidateSize) {
        ip::address_v4::bytes_type a;
        std::copy_n(p, 4, a.begin());
        m.cands.emplace_back(ip::address_v4(a), static_cast<std::uint16_t>(p[4] << 8 | p[5]));
      }
      return m;
    }
    case kTypePing:
    case kTypePong:
      if (d.size() != kPingSize) return {};
      std::copy_n(d.begin() + kPathHeader, kTxidSize, m.txid.begin());
      return m;
    default:
      return {};
  }
}

base::Result<Key> pairKey(const Key& privateKey, const Key& peerPublic) {
  Key shared{};
  if (!wg::dh(privateKey, peerPublic, shared)) {
    return base::Error::wrap("brisel: shared key: ",
                             base::Error("X25519 gives the zero secret (low-order key)"));
  }
  std::vector<std::uint8_t> input(kPathKeyLabel, kPathKeyLabel + kPathKeyLabelSize);
  input.insert(input.end(), shared.begin(), shared.end());
  Digest d = sha256(input);
  // The raw secret also sits in input, so both buffers are wiped once hashed.
  wg::wipe(shared);
  wg::wipe(input.data(), input.size());
  Key out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

bool isSTUN(ByteView d) {
  // The top two bits are zero in STUN, and bytes 4 to 7 hold its magic cookie. A path message
  // starts with 'O' (0x4F), whose bit 0x40 is set, so it cannot match.
  return d.size() >= kStunHeader && (d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 &&
         d[6] == 0xA4 && d[7] == 0x42;
}

bool isPath(ByteView d) { return startsWith(d, kPathMagic); }

bool isRelayUDP(ByteView d) {
  return startsWith(d, kRelayDataMagic) || startsWith(d, kRelayCallMagic);
}

}  // namespace engine
