// A signed operation on a control connection of its own: dial the control
// server, build the statement for the new connection's challenge and expiry,
// have the host sign it, send the operation and read its result. Used by the
// subnet commands and by the join of a connection and its rejoins.
//
// The connection is closed when its last holder lets it go, so on every way
// out of the work that opened it; a kept connection (the join's) is also
// closed explicitly when its connection record ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/api_error.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/result.h"
#include "control/conn.h"
#include "control/statement.h"

namespace session {

class Session;
using ConnPtr = std::shared_ptr<control::Conn>;

// What a failure reaches the host as: the api::Error it carries, anything
// else "control_unreachable".
api::Error unreachable();
api::Error mapped(const base::Error& e);

// Dials the configured control server under `ctx`.
asio::awaitable<base::Result<ConnPtr>> openConn(std::shared_ptr<Session> s, base::Context ctx);

// What a signed operation sends: the operation, its statement built for the
// connection, and body members beside the signature (such as "card").
struct SignedOp {
  std::string op;
  std::function<base::Result<control::Statement>(const control::Conn&)> build;
  control::Body extra;
};

// The operation's raw result, with the connection still open for events.
struct Answer {
  ConnPtr conn;
  std::string result;
};

// The first step that fails gives the error.
asio::awaitable<base::Result<Answer>> signedExchange(std::shared_ptr<Session> s, base::Context ctx,
                                                     std::string did, SignedOp op);

}  // namespace session
