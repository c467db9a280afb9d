// The statements the node has the host sign, one builder per operation.
//
// `control` is the configured control-server address; `challenge` and `exp`
// are those of the connection that will carry the operation. Each builder
// checks its finished statement field by field (did, subnet, hostname) and
// fails with the first bad field as an api::Error "bad_request".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "control/statement.h"

namespace control {

using ByteView = std::span<const std::uint8_t>;

base::Result<Statement> join(std::string_view control, ByteView challenge, std::string_view did,
                             std::string_view subnet, ByteView publicKey, std::string_view hostname,
                             std::uint64_t exp);
base::Result<Statement> enter(std::string_view control, ByteView challenge, std::string_view did,
                              std::uint64_t exp, ByteView secretHash);
base::Result<Statement> list(std::string_view control, ByteView challenge, std::string_view did,
                             std::uint64_t exp);
// `op` is "subnet.leave" or "subnet.delete"; anything else fails with detail "cmd".
base::Result<Statement> gone(std::string_view op, std::string_view control, ByteView challenge,
                             std::string_view did, std::string_view subnet, std::uint64_t exp);

// The field checks every builder applies.
base::Error check(const Statement& s);

}  // namespace control
