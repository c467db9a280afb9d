// Test-side DNS helpers, written apart from the code under test: a builder of
// query messages and a reader of replies that follows compression pointers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lan::dnstest {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// "a.b" or "a.b." as uncompressed wire labels; "." or "" is the root.
inline Bytes wireName(std::string_view name) {
  Bytes b;
  while (!name.empty() && name != ".") {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
  return b;
}

inline Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0,
                    std::uint16_t ns = 0, std::uint16_t ar = 0) {
  Bytes b;
  for (auto v : {id, flags, qd, an, ns, ar}) put16(b, v);
  return b;
}

inline Bytes question(const Bytes& name, std::uint16_t type, std::uint16_t cls = 1) {
  Bytes b = name;
  put16(b, type);
  put16(b, cls);
  return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A standard query with recursion desired and one question.
inline Bytes query(std::string_view name, std::uint16_t type, std::uint16_t cls = 1,
                   std::uint16_t id = 0xBEEF) {
  return cat(header(id, 0x0100, 1), question(wireName(name), type, cls));
}

struct RR {
  std::string owner;
  std::size_t ownerAt = 0;  // where the owner's bytes begin
  std::uint16_t type = 0, cls = 0;
  std::uint32_t ttl = 0;
  Bytes rdata;
  std::string primary, mailbox;  // SOA
  std::array<std::uint32_t, 5> numbers{};
};

struct Reply {
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  Bytes question;  // the question section's bytes
  std::vector<RR> answers, authority;
  int rcode() const { return flags & 0xF; }
  bool qr() const { return flags & 0x8000; }
  bool aa() const { return flags & 0x0400; }
  bool tc() const { return flags & 0x0200; }
  bool rd() const { return flags & 0x0100; }
  bool ra() const { return flags & 0x0080; }
  int opcode() const { return (flags >> 11) & 0xF; }
};

class Reader {
 public:
  explicit Reader(const Bytes& m) : m_(m) {}

  // Fails the test and gives none on any malformed part.
  std::optional<Reply> reply() {
    Reply r;
    if (m_.size() < 12) return fail("short header");
    r.id = get16(0), r.flags = get16(2), r.qd = get16(4), r.an = get16(6), r.ns = get16(8),
    r.ar = get16(10);
    at_ = 12;
    for (int i = 0; i < r.qd; ++i) {
      const std::size_t start = at_;
      if (!name() || !need(4)) return fail("question");
      at_ += 4;
      r.question.assign(m_.begin() + start, m_.begin() + at_);
    }
    for (int i = 0; i < r.an + r.ns; ++i) {
      RR rr;
      rr.ownerAt = at_;
      auto owner = name();
      if (!owner || !need(10)) return fail("record header");
      rr.owner = *owner;
      rr.type = get16(at_), rr.cls = get16(at_ + 2);
      rr.ttl = std::uint32_t{get16(at_ + 4)} << 16 | get16(at_ + 6);
      const std::size_t length = get16(at_ + 8);
      at_ += 10;
      if (!need(length)) return fail("rdata");
      rr.rdata.assign(m_.begin() + at_, m_.begin() + at_ + length);
      const std::size_t end = at_ + length;
      if (rr.type == 6) {
        auto primary = name();
        auto mailbox = primary ? name() : std::nullopt;
        if (!mailbox || at_ + 20 != end) return fail("SOA rdata");
        rr.primary = *primary, rr.mailbox = *mailbox;
        for (auto& n : rr.numbers) n = std::uint32_t{get16(at_)} << 16 | get16(at_ + 2), at_ += 4;
      }
      at_ = end;
      (i < r.an ? r.answers : r.authority).push_back(rr);
    }
    if (at_ != m_.size()) return fail("trailing bytes");
    return r;
  }

 private:
  std::optional<Reply> fail(const char* what) {
    ADD_FAILURE() << "malformed reply: " << what;
    return std::nullopt;
  }
  bool need(std::size_t n) const { return at_ + n <= m_.size(); }
  std::uint16_t get16(std::size_t i) const {
    return static_cast<std::uint16_t>(m_[i] << 8 | m_[i + 1]);
  }

  // The name at the cursor as "a.b." text, following at most 16 pointers.
  std::optional<std::string> name() {
    std::string out;
    std::size_t p = at_;
    bool jumped = false;
    for (int hops = 0; hops <= 16;) {
      if (p >= m_.size()) return std::nullopt;
      const std::uint8_t c = m_[p];
      if (c == 0) {
        if (!jumped) at_ = p + 1;
        return out.empty() ? "." : out;
      }
      if ((c & 0xC0) == 0xC0) {
        if (p + 1 >= m_.size()) return std::nullopt;
        if (!jumped) at_ = p + 2;
        jumped = true;
        p = get16(p) & 0x3FFF;
        ++hops;
        continue;
      }
      if (c > 63 || p + 1 + c > m_.size()) return std::nullopt;
      out.append(reinterpret_cast<const char*>(&m_[p + 1]), c).push_back('.');
      p += 1 + c;
    }
    return std::nullopt;
  }

  const Bytes& m_;
  std::size_t at_ = 0;
};

inline std::optional<Reply> readReply(const Bytes& m) { return Reader(m).reply(); }

}  // namespace lan::dnstest
