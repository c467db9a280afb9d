#include "lan/dns_message.h"

#include <map>

namespace lan::dns {

namespace {

std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The wire form of labels[from..] without the root byte: the key under which
// the compression table finds an earlier copy of that suffix.
std::string suffixKey(const Name& n, std::size_t from) {
  std::string key;
  for (std::size_t i = from; i < n.labels.size(); ++i) {
    key.push_back(static_cast<char>(n.labels[i].size()));
    key += n.labels[i];
  }
  return key;
}

// Writes a reply, remembering where each name suffix was written.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

  void remember(const Name& n, std::size_t from, std::size_t offset) {
    if (offset < kMaxPointer)
      table_.emplace(suffixKey(n, from), static_cast<std::uint16_t>(offset));
  }

  void name(const Name& n) {
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      auto key = suffixKey(n, i);
      if (auto it = table_.find(key); it != table_.end()) {
        put16(out_, static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      if (out_.size() < kMaxPointer) {
        table_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
      }
      out_.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out_.insert(out_.end(), n.labels[i].begin(), n.labels[i].end());
    }
    out_.push_back(0);
  }

  void record(const ResourceRecord& rr) {
    name(rr.owner);
    put16(out_, rr.type);
    put16(out_, kClassIN);
    put32(out_, rr.ttl);
    const std::size_t lengthAt = out_.size();
    put16(out_, 0);
    if (rr.type == kTypeA) {
      const auto b = rr.address.to_bytes();
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      name(rr.primary);
      name(rr.mailbox);
      for (std::uint32_t v : rr.soaNumbers) put32(out_, v);
    }
    const std::size_t length = out_.size() - lengthAt - 2;
    out_[lengthAt] = static_cast<std::uint8_t>(length >> 8);
    out_[lengthAt + 1] = static_cast<std::uint8_t>(length);
  }

 private:
  static constexpr std::size_t kMaxPointer = 0x4000;  // offsets a 14-bit pointer can hold
  std::vector<std::uint8_t>& out_;
  std::map<std::string, std::uint16_t> table_;
};

}  // namespace

std::string text(const Name& n) {
  if (n.labels.empty()) return ".";
  std::string out;
  for (const auto& l : n.labels) out.append(l).push_back('.');
  return out;
}

std::optional<Header> parseHeader(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderSize) return std::nullopt;
  return Header{get16(msg, 0), get16(msg, 2), get16(msg, 4),
                get16(msg, 6), get16(msg, 8), get16(msg, 10)};
}

std::optional<ParsedName> parseName(std::span<const std::uint8_t> msg, std::size_t offset) {
  ParsedName out;
  std::size_t at = offset;
  std::size_t runStart = offset;  // where the labels now being read began
  std::size_t wireLength = 1;     // the root byte
  bool jumped = false;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    const std::uint8_t c = msg[at];
    if (c == 0) {
      if (!jumped) out.end = at + 1;
      return out;
    }
    if ((c & 0xC0) == 0xC0) {
      if (at + 1 >= msg.size()) return std::nullopt;
      const std::size_t target = get16(msg, at) & 0x3FFF;
      if (target < kHeaderSize || target >= runStart) return std::nullopt;
      if (!jumped) out.end = at + 2;
      jumped = true;
      at = runStart = target;
      continue;
    }
    if (c > kMaxLabel) return std::nullopt;  // the reserved 01 and 10 label types
    wireLength += 1 + c;
    if (wireLength > kMaxName || at + 1 + c > msg.size()) return std::nullopt;
    out.places.emplace_back(static_cast<std::uint16_t>(at), out.name.labels.size());
    out.name.labels.emplace_back(reinterpret_cast<const char*>(&msg[at + 1]), c);
    at += 1 + c;
  }
}

std::optional<Question> parseQuestion(std::span<const std::uint8_t> msg, const Header& h) {
  if (h.qdcount != 1) return std::nullopt;
  auto name = parseName(msg, kHeaderSize);
  if (!name || name->end + 4 > msg.size()) return std::nullopt;
  Question q;
  q.type = get16(msg, name->end);
  q.cls = get16(msg, name->end + 2);
  q.wire.assign(msg.begin() + kHeaderSize, msg.begin() + name->end + 4);
  q.name = std::move(*name);
  return q;
}

std::vector<std::uint8_t> encode(const Reply& r) {
  std::vector<std::uint8_t> out;
  out.reserve(kUDPLimit);
  put16(out, r.id);
  put16(out, r.flags);
  put16(out, r.question ? 1 : 0);
  put16(out, static_cast<std::uint16_t>(r.answers.size()));
  put16(out, static_cast<std::uint16_t>(r.authority.size()));
  put16(out, 0);
  Encoder enc(out);
  if (r.question) {
    // The copied bytes sit at the offset they had in the query, so every
    // suffix found there in plain labels reads the same in the reply.
    out.insert(out.end(), r.question->wire.begin(), r.question->wire.end());
    for (const auto& [offset, index] : r.question->name.places) {
      enc.remember(r.question->name.name, index, offset);
    }
  }
  for (const auto& rr : r.answers) enc.record(rr);
  for (const auto& rr : r.authority) enc.record(rr);
  return out;
}

}  // namespace lan::dns
