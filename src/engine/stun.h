// STUN binding requests (RFC 5389) as far as the node uses them: the request
// it sends, the answer's mapped address, and the STUN server's address.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "engine/path_message.h"

namespace engine {

using StunTxid = std::array<std::uint8_t, kStunTxidSize>;

// 20 bytes: type 0x0001, length 0, the magic cookie, the transaction id.
std::vector<std::uint8_t> stunRequest(const StunTxid& txid);

// The XOR-MAPPED-ADDRESS of an answer with this transaction id, else its last
// valid MAPPED-ADDRESS; nullopt when there is neither or the message is bad.
std::optional<Addr> parseSTUN(ByteView message, const StunTxid& txid);

// "host:port" to an IPv4 address and port; nullopt on any failure (which
// means neither STUN nor a relay UDP path).
asio::awaitable<std::optional<Addr>> resolveStun(base::Context ctx, std::string text);

}  // namespace engine
