// The Asio names the code base uses, in one place, and the rules every
// coroutine follows.
//
// GCC 12 miscompiles coroutines in three shapes, so the code base never
// writes them:
//  - A temporary inside a co_await expression: an argument built in the call
//    being awaited (a lambda, a string, a Context, another awaitable, or the
//    copy a by-value parameter makes of an lvalue) may be destroyed twice.
//    Build the awaitable into a named variable, then await it:
//        auto op = conn.request(ctx, std::move(body));
//        auto result = co_await std::move(op);
//    Trivially destructible arguments (asio::buffer, spans, completion
//    tokens) and the awaited operand itself are safe.
//  - `if (auto e = co_await ...)`: await into a named variable, then test it.
//  - Coroutine parameters by reference or as string_view: the body runs after
//    the caller's full-expression, when such a parameter may be dangling.
//    Values (texts, contexts, keys, shared pointers) are taken by value; a
//    reference only names an object that outlives the awaiting caller (a
//    socket, a connection, a peer).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace base {
// Completion token for coroutines that report errors as values, never by throwing.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}  // namespace base
