// DNS wire format for the responder: the header, the one question of a query
// and the encoding of a reply with name compression.
//
// The parser reads only the header and the question section; whatever follows
// (other sections, whatever their counts claim) is never looked at. Names are
// read with strict bounds: labels of at most 63 bytes, names of at most 255,
// and every compression pointer pointing into the question area strictly
// before the labels that led to it, so no loop or out-of-range read can occur.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lan::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // wire bytes, the final root byte included
inline constexpr std::size_t kUDPLimit = 512;
inline constexpr std::size_t kTCPLimit = 65535;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeIXFR = 251;
inline constexpr std::uint16_t kTypeAXFR = 252;
inline constexpr std::uint16_t kClassIN = 1;

// Header flag bits.
inline constexpr std::uint16_t kFlagQR = 0x8000;
inline constexpr std::uint16_t kFlagAA = 0x0400;
inline constexpr std::uint16_t kFlagTC = 0x0200;
inline constexpr std::uint16_t kFlagRD = 0x0100;
inline constexpr int kOpcodeShift = 11;
inline constexpr std::uint16_t kOpcodeMask = 0xF;
inline constexpr std::uint16_t kRcodeMask = 0xF;

enum class Rcode : std::uint8_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
};

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  std::uint8_t opcode() const { return (flags >> kOpcodeShift) & kOpcodeMask; }
};

// A name as its labels, root last and implicit; the root name has none.
struct Name {
  std::vector<std::string> labels;
};

// The presentation form: every label followed by a dot ("." for the root).
// Label bytes stand as they are, without escapes.
std::string text(const Name& n);

// The header, or none when the message is shorter than one.
std::optional<Header> parseHeader(std::span<const std::uint8_t> msg);

// A name decoded from a message, with where its labels were found.
struct ParsedName {
  Name name;
  std::size_t end = 0;  // offset just past the name's own bytes (its pointer included)
  // (offset, index of the label found there): the places in the message
  // where a suffix of the name starts in plain labels.
  std::vector<std::pair<std::uint16_t, std::size_t>> places;
};

// Decodes the name at `offset`. A pointer must point past the header and
// strictly before the run of labels that holds it, so every hop goes
// backwards and the walk ends.
std::optional<ParsedName> parseName(std::span<const std::uint8_t> msg, std::size_t offset);

// The single question of a query.
struct Question {
  std::vector<std::uint8_t> wire;  // name, type and class exactly as received
  ParsedName name;                 // right after the header, in the query as in the reply
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

// The question of a message whose header has already been read: none unless
// the message holds exactly one complete question right after the header.
std::optional<Question> parseQuestion(std::span<const std::uint8_t> msg, const Header& h);

// A resource record of the reply: A or SOA, class IN.
struct ResourceRecord {
  Name owner;
  std::uint16_t type = kTypeA;
  std::uint32_t ttl = 0;
  boost::asio::ip::address_v4 address;        // A
  Name primary;                               // SOA
  Name mailbox;                               // SOA
  std::array<std::uint32_t, 5> soaNumbers{};  // serial, refresh, retry, expire, minimum
};

struct Reply {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD and the response code
  std::optional<Question> question;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authority;
};

// The reply's wire form. Owner names and the names inside SOA records point
// back to earlier occurrences (exact byte match) where they can.
std::vector<std::uint8_t> encode(const Reply& r);

}  // namespace lan::dns
