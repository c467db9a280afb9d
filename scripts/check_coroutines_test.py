#!/usr/bin/env python3
"""The coroutine-rule check against planted sources: every banned shape is
reported at its line, and the shapes the rule allows are not."""

import importlib.util
import os
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_coroutines", os.path.join(here, "check-coroutines.py"))
check_coroutines = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_coroutines)

# Declarations the cases call: one coroutine taking a value, one a span and
# an object, one an awaitable.
DECLARATIONS = """
asio::awaitable<Error> send(Context ctx, std::span<const std::uint8_t> data);
asio::awaitable<bool> sendTo(Peer& peer, std::span<const Bytes> datagrams, Wall deadline);
template <class T> asio::awaitable<Result<T>> within(asio::awaitable<T> op, Clock::duration d);
template <class Pred> asio::awaitable<bool> until(Pred pred);
struct Plain { std::uint32_t seq; Wall at; };
struct Held { std::string text; };
asio::awaitable<void> put(Plain p);
asio::awaitable<void> hold(Held h);
"""

# (case, body of a coroutine, what the report says or None)
CASES = [
    ("named awaitable", "auto op = send(ctx, data);\nauto e = co_await std::move(op);", None),
    ("asio operation with a buffer", "auto [ec, n] = co_await s.async_read(asio::buffer(b), use_nothrow);", None),
    ("span and object arguments", "auto ok = co_await sendTo(*peer, std::span(batch).first(n), deadline);", None),
    ("no arguments", "auto m = co_await q.next();", None),
    ("a record of trivially destructible members", "co_await put(flow.segment(1));", None),
    ("a record that holds a string", "co_await hold(held);", "argument 1 of hold()"),
    ("await in a plain condition", "if (co_await std::move(op)) co_return;", None),
    ("address of a function", "co_await core.call(&nothing);", None),
    ("comment and string are not code", '// co_await f(std::move(x));\nauto s = "co_await g(std::move(y))";', None),
    ("std::move in the call", "auto r = co_await ctx.run(std::move(resolving));", "std::move in an argument"),
    ("lambda capturing by reference", "co_await until([&] { return done; });", None),
    ("lambda capturing a value", "co_await until([peer] { return peer->done(); });", "a lambda"),
    ("string literal argument", 'co_await conn.request("subnets");', "string literal"),
    ("context made in the call", "co_await s.dial(base::Context::background(), at);", "a Context"),
    ("strand made in the call", "co_await a.async_accept(asio::make_strand(ex), use_nothrow);", "strand"),
    ("lvalue copied into a value parameter", "auto e = co_await send(ctx, data);", "argument 1 of send()"),
    ("awaitable argument", "auto r = co_await within(s.async_receive(b, use_nothrow), 1s);", "argument 1 of within()"),
    ("joined awaitables", "auto r = co_await (std::move(a) || t.async_wait(use_nothrow));", "joined"),
    ("if declaration", "if (auto e = co_await std::move(op)) co_return e;", "`if (...)`"),
    ("typed if declaration", "if (base::Error e = co_await std::move(op)) co_return e;", "`if (...)`"),
    ("while declaration", "while (auto m = co_await q.next()) use(*m);", "`while (...)`"),
    ("if with an init-statement", "if (auto e = co_await std::move(op); e) co_return e;", "`if (...)`"),
    ("structured binding in a condition", "if (auto [ec, n] = co_await std::move(op); ec) co_return;", "`if (...)`"),
]

# (case, declaration, what the report says or None)
SIGNATURES = [
    ("values, spans and objects",
     "asio::awaitable<Error> f(Context ctx, std::string text, Peer& peer, std::span<std::uint8_t> b);", None),
    ("a callable's own parameters are not the coroutine's",
     "asio::awaitable<void> f(std::function<void(std::string_view)> each);", None),
    ("const reference", "asio::awaitable<Error> f(const EndpointPtr& to);", "const reference"),
    ("const reference after a qualified name",
     "boost::asio::awaitable<base::Error> Bind::send(std::span<const int> d,\n    const wg::EndpointPtr& to) {\n"
     "  co_return base::Error();\n}", "const reference"),
    ("a plain function that returns an awaitable",
     "asio::awaitable<Error> Stack::dial(const Context& ctx, Endpoint e) { return dialTcp(ctx, e); }", None),
    ("declared in a class and defined plain, beside another class's coroutine of its name",
     "struct Stack {\n  asio::awaitable<R> dial(const Context& c, E e);\n};\n"
     "asio::awaitable<R> Stack::dial(const Context& c, E e) { return dialTcp(c, e); }\n"
     "asio::awaitable<R> Engine::dial(Context c, E e) { co_return R(); }", None),
    ("declared, and defined as a coroutine",
     "asio::awaitable<void> f(const Key& k);\nasio::awaitable<void> f(const Key& k) { co_return; }",
     "const reference"),
    ("rvalue reference", "asio::awaitable<void> f(std::string&& text);", "rvalue reference"),
    ("string_view", "asio::awaitable<void> f(std::string_view name);", "string_view"),
    ("lambda", "auto l = [&](const Key& k) -> asio::awaitable<void> { co_return; };", "const reference"),
    ("mutable lambda", "auto l = [x](std::string_view s) mutable -> asio::awaitable<void> { co_return; };",
     "string_view"),
    ("callable type", "std::function<asio::awaitable<void>(const Key&)> send;", "const reference"),
]


class CoroutineRule(unittest.TestCase):
    def reports(self, source):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "planted.cpp"), "w") as f:
                f.write(source)
            return check_coroutines.check(root, ["src"])

    def test_bodies(self):
        for name, body, expected in CASES:
            with self.subTest(name):
                source = DECLARATIONS + "asio::awaitable<void> planted() {\n" + body + "\n}\n"
                found = self.reports(source)
                body_line = DECLARATIONS.count("\n") + 2
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0][2])
                    self.assertEqual(found[0][1], body_line)

    def test_signatures(self):
        for name, declaration, expected in SIGNATURES:
            with self.subTest(name):
                found = self.reports(declaration + "\n")
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    # One report a line that declares the coroutine.
                    self.assertEqual(len(found), declaration.count("awaitable<"), found)
                    for _, _, why in found:
                        self.assertIn(expected, why)


if __name__ == "__main__":
    unittest.main()
