// The Asio names the code base uses, in one place, and the rules every
// coroutine follows.
//
// GCC 12 miscompiles coroutines in a few shapes, so the code base never
// writes them (scripts/check-coroutines.py, run by CTest as CoroutineRule,
// finds each):
//  - A temporary inside a co_await expression: an argument built in the call
//    being awaited (a lambda, a string, a Context, another awaitable, a
//    strand, or the copy a by-value parameter makes of an lvalue) may be
//    destroyed twice. Build the awaitable into a named variable, then await
//    it:
//        auto op = conn.request(ctx, std::move(body));
//        auto result = co_await std::move(op);
//    Trivially destructible arguments (asio::buffer, spans, numbers, keys,
//    times, plain addresses, completion tokens) and the awaited operand
//    itself are safe. Awaitables joined with || or && are joined into a
//    named variable first, then awaited.
//  - A declaration initialised by co_await in the parentheses of an if,
//    while, for or switch (`if (auto e = co_await ...)`, `while (auto m =
//    co_await q.next())`): await into a named variable before it, then test
//    the variable. A condition that only awaits (`if (co_await std::move(op))`)
//    is fine.
//  - Coroutine parameters by const reference, by rvalue reference or as
//    string_view: the body runs after the caller's full-expression, when such
//    a parameter may be dangling. Values (texts, contexts, keys, endpoints,
//    shared pointers, small records of spans) are taken by value. A
//    non-const reference only names an object that outlives the awaiting
//    caller (a socket, a connection, a peer); a std::span views bytes that
//    the awaiting caller owns, names (never a temporary) and leaves alone
//    until the await ends.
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
