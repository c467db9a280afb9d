// Statements: named fields with one canonical CBOR form, its hash and a JSON form.
//
// The canonical form is a CBOR map (RFC 8949, shortest heads) whose entries are
// sorted by the bytes of their encoded names; the hash is the SHA2-256
// multihash of it (0x12 0x20 + digest). Only the JSON form and the hash leave
// the node.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "control/protocol.h"

namespace control {

using base::Bytes;
using Digest = std::array<std::uint8_t, kDigestSize>;
using Hash = std::array<std::uint8_t, kHashSize>;

// A field's value: text (UTF-8), bytes or an unsigned integer.
using Value = std::variant<std::string, Bytes, std::uint64_t>;

struct Field {
  std::string name;
  Value value;
};

class Statement {
 public:
  // Appends a field; the builders never repeat a name.
  Statement& text(std::string name, std::string value);
  Statement& bytes(std::string name, Bytes value);
  Statement& uint(std::string name, std::uint64_t value);

  const std::vector<Field>& fields() const { return fields_; }

  Bytes cbor() const;
  Hash hash() const;
  // The JSON object with members in ascending order of their names.
  std::string json() const;

 private:
  std::vector<Field> fields_;
};

// The CBOR encoding of one value alone.
Bytes encode(const Value& v);

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view text);

}  // namespace control
