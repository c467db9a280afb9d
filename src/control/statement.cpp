/*
 * Collects named values and writes them as deterministic CBOR or as JSON. The setters append to
 * fields_ and return the statement so that calls can be chained. Since cbor sorts the fields, the
 * order of those calls does not change the bytes, nor the hash taken over them.
 */
#include "control/statement.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "base/json.h"

namespace control {

namespace {

constexpr std::uint8_t kUnsigned = 0, kBytes = 2, kText = 3, kMap = 5;

// Writes the type and argument in the shortest form, which deterministic encoding requires.
// Arguments below 24 fit in the first byte; the unsigned 1001 becomes 0x19 0x03 0xe9.
void head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  const std::uint8_t type = major << 5;
  int extra;
  if (arg < 24) {
    out.push_back(type | static_cast<std::uint8_t>(arg));
    return;
  } else if (arg <= 0xff) {
    out.push_back(type | 24);
    extra = 1;
  } else if (arg <= 0xffff) {
    out.push_back(type | 25);
    extra = 2;
  } else if (arg <= 0xffffffff) {
    out.push_back(type | 26);
    extra = 4;
  } else {
    out.push_back(type | 27);
    extra = 8;
  }
  // The highest byte goes first: 1001 with two extra bytes gives 0x03, then 0xe9.
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void append(Bytes& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    // The length counts bytes, not characters, as CBOR requires for text.
    head(out, kText, s->size());
    out.insert(out.end(), s->begin(), s->end());
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    head(out, kBytes, b->size());
    out.insert(out.end(), b->begin(), b->end());
  } else {
    head(out, kUnsigned, std::get<std::uint64_t>(v));
  }
}

}  // namespace

Statement& Statement::text(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
  return *this;
}

Statement& Statement::bytes(std::string name, Bytes value) {
  fields_.push_back({std::move(name), std::move(value)});
  return *this;
}

Statement& Statement::uint(std::string name, std::uint64_t value) {
  fields_.push_back({std::move(name), value});
  return *this;
}

Bytes encode(const Value& v) {
  Bytes out;
  append(out, v);
  return out;
}

Bytes Statement::cbor() const {
  // Vector comparison is lexicographic on unsigned bytes, a prefix first:
  // exactly the deterministic order of map keys.
  std::vector<std::pair<Bytes, const Value*>> pairs;
  pairs.reserve(fields_.size());
  for (const auto& f : fields_) pairs.emplace_back(encode(f.name), &f.value);
  // An encoded name starts with its length, so shorter names come first: "v", then "exp", then
  // "nonce".
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes out;
  head(out, kMap, pairs.size());
  for (const auto& [name, value] : pairs) {
    out.insert(out.end(), name.begin(), name.end());
    append(out, *value);
  }
  return out;
}

Hash Statement::hash() const {
  // Two fixed bytes go before the 32 digest bytes, which makes up the 34 of kHashSize.
  Hash h{0x12, 0x20};
  const Digest d = sha256(cbor());
  std::copy(d.begin(), d.end(), h.begin() + 2);
  return h;
}

std::string Statement::json() const {
  std::map<std::string_view, const Value*> sorted;
  // The JSON order is alphabetical, so "exp" comes before "v", unlike in cbor. A name set twice
  // keeps its last value here, while cbor writes both entries, so names need to be distinct.
  for (const auto& f : fields_) sorted[f.name] = &f.value;
  base::json::Writer w;
  w.beginObject();
  for (const auto& [name, value] : sorted) {
    w.key(name);
    if (const auto* s = std::get_if<std::string>(value)) {
      w.string(*s);
    } else if (const auto* b = std::get_if<Bytes>(value)) {
      // JSON has no byte type, so bytes become base64url text here, while cbor holds them raw.
      w.string(base::encodeBase64URL(*b));
    } else {
      w.number(std::get<std::uint64_t>(*value));
    }
  }
  w.endObject();
  return w.take();
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int n = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; the digest then stays zero.
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace control
