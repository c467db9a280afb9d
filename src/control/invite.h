// Looking up an invitation, with every check it must pass before the host sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/result.h"
#include "control/conn.h"
#include "control/statement.h"

namespace control {

struct Invitation {
  std::string invite;  // the invitation object exactly as the server sent it
  std::string subnet;
  control::Hash statementHash;
  std::optional<control::Hash> cardHash;
};

// The current time in Unix seconds.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t unixNow();

// Sends "invite.lookup" for the normalised `code` and checks the answer.
asio::awaitable<base::Result<Invitation>> lookup(base::Context ctx, Conn& conn, std::string control,
                                                 std::string code, UnixClock now);
inline asio::awaitable<base::Result<Invitation>> lookup(base::Context ctx, Conn& conn,
                                                        std::string control, std::string code) {
  return lookup(std::move(ctx), conn, std::move(control), std::move(code), unixNow);
}

// The checks of a lookup result, in order, against the configured control
// address, the code's secret hash and the current time.
base::Result<Invitation> readInvitation(std::string_view result, std::string_view control,
                                        const Digest& secretHash, std::uint64_t now);

}  // namespace control
