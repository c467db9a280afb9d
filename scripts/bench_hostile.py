#!/usr/bin/env python3
"""What hostile members and servers cost a node: its resident size and how
fast it still answers the host while under attack.

    bench_hostile.py [BUILD_DIR] [ATTACK...]    (SECS=10 by default)

Starts the tools' control and relay servers on 127.0.0.1 and two
`brisel -session` nodes, alpha (the node measured) and beta (a member), driven
by the stand-in host of subnet_host.py. For each attack (all by default) it
takes alpha's idle resident size and runs the attack for SECS seconds; from
its start until it has ended (including the wait for the node to be current
again) it samples alpha's resident size every 0.1 s and times a "state"
command every 0.25 s (one in flight). It prints the idle and peak sizes, the
peak growth, the slowest "state" answer, the verdict against the budgets
(growth under 100 MiB, every "state" answered within a second) and the
attack's outcome:

    fetch-extension  beta's web server answers alpha's "fetch" with a chunk
                     header whose extension never ends
    fetch-trailer    ... with a trailer that never ends
    stream-extension the same two for a "stream"
    stream-trailer
    peers-flood      the control server pushes alpha member lists of beta and
                     250 others from 8 threads at once, then one last list;
                     the outcome says how soon alpha shows that one

Exits 1 when an attack is over budget. Every process it starts ends when it
ends. No root needed.
"""
import asyncio
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from subnet_host import (Node, admin, b64url, rss_kib, show_tails, start_server,  # noqa: E402
                         until)

ARGS = sys.argv[1:]
BUILD = ARGS[0] if ARGS and os.path.isdir(ARGS[0]) else "build"
SECS = float(os.environ.get("SECS", "10"))
SUBNET = "hostile"
GROWTH_BUDGET_MIB = 100
ANSWER_BUDGET_S = 1.0


def did(name):
    return "did:orna:" + name.replace("l", "L")  # base58 has no lower-case l


# --- hostile web servers -----------------------------------------------------------

HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
# What follows the head, then what is sent again and again until the end.
ENDLESS = {
    "extension": (b"1;", b"x" * 65536),
    "trailer": (b"1\r\na\r\n0\r\n", b"X-Pad: " + b"y" * 1000 + b"\r\n"),
}


class EndlessServer:
    """Answers every request on 127.0.0.1 with HEAD and an endless `kind`,
    until the client goes or the server stops; counts the bytes it sent."""

    def __init__(self, kind):
        self.start, self.again = ENDLESS[kind]
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stopped = threading.Event()
        self.sent = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(HEAD + self.start)
                while not self.stopped.is_set():
                    conn.sendall(self.again)
                    self.sent += len(self.again)
            except OSError:
                pass

    def stop(self):
        self.stopped.set()
        self.sock.close()


# --- measuring ---------------------------------------------------------------------

class Watch:
    """Samples a node's resident size and times its "state" answers while it runs."""

    def __init__(self, node):
        self.node = node
        self.peak_kib = 0
        self.slowest = 0.0
        self.unanswered = False

    async def run(self, stop):
        async def sizes():
            while not stop.is_set():
                self.peak_kib = max(self.peak_kib, rss_kib(self.node.proc.pid))
                await asyncio.sleep(0.1)

        async def answers():
            while not stop.is_set():
                t = time.monotonic()
                try:
                    await asyncio.wait_for(self.node.call("state"), 30)
                except asyncio.TimeoutError:
                    self.unanswered = True
                self.slowest = max(self.slowest, time.monotonic() - t)
                await asyncio.sleep(0.25)

        await asyncio.gather(sizes(), answers())


async def measured(node, attack):
    """Runs `attack(stop)`, with `stop` set after SECS seconds, under a Watch
    that lasts until the attack has ended; the idle size, the watch and the
    attack's outcome."""
    await asyncio.sleep(1)
    idle = rss_kib(node.proc.pid)
    stop, ended = asyncio.Event(), asyncio.Event()
    watch = Watch(node)
    watching = asyncio.create_task(watch.run(ended))
    attacking = asyncio.create_task(attack(stop))
    await asyncio.sleep(SECS)
    stop.set()
    try:
        outcome = await asyncio.wait_for(attacking, 120)
    finally:
        ended.set()
        await watching
    return idle, watch, outcome


def verdict(idle, watch):
    growth = (watch.peak_kib - idle) / 1024
    ok = growth < GROWTH_BUDGET_MIB and watch.slowest < ANSWER_BUDGET_S and not watch.unanswered
    return growth, "ok" if ok else "OVER BUDGET"


def answer_text(reply):
    if reply is None:
        return "no answer before the end"
    if "error" in reply:
        e = reply["error"]
        return "error " + e.get("code", "?") + (" / " + e["detail"] if e.get("detail") else "")
    return "result"


# --- the attacks -------------------------------------------------------------------

def http_attack(cmd, kind, alpha, beta, fqdn):
    async def attack(stop):
        server = EndlessServer(kind)
        try:
            await ok(beta, "expose", port=server.port)
            url = f"http://{fqdn}:{server.port}/"
            if cmd == "fetch":
                i, pending = alpha.begin("fetch", url=url)
            else:
                i, events = alpha.open_stream(url)
                pending = asyncio.ensure_future(stream_reply(events))
            await stop.wait()
            reply = None
            if pending.done():
                reply = pending.result()
            else:
                await alpha.call("cancel", target=i)
            await ok(beta, "unexpose", port=server.port)
            return f"{answer_text(reply)}; the server sent {server.sent / 2**20:.0f} MiB"
        finally:
            server.stop()
    return attack


async def stream_reply(events):
    while True:
        msg = await events.get()
        if "event" not in msg:
            return msg


def peers_flood(control, alpha, alpha_key):
    """8 threads push lists of beta and 250 others with fresh keys; then one
    last list, whose member "last" shows when the node is current."""
    beta = next(p for p in alpha.peers() if p["name"] == "beta")
    beta = {"address": beta["address"], "key": beta["key"], "name": "beta"}
    own = own_address(alpha)
    prefix = own.rsplit(".", 1)[0] + "."
    free = [prefix + str(h) for h in range(1, 255) if prefix + str(h) not in (own, beta["address"])]

    def raw(names):
        members = [beta] + [{"address": a, "key": b64url(os.urandom(32)), "name": n}
                            for a, n in zip(free, names)]
        return json.dumps({"v": "subnet-control/4", "event": "peers", "peers": members})

    def push(text):
        admin(control, {"op": "push", "key": alpha_key, "raw": text})

    # Made beforehand, so that the pushers spend their time pushing.
    lists = [raw([f"m{j}" for j in range(250)]) for _ in range(32)]

    async def attack(stop):
        done = threading.Event()
        counts = [0] * 8

        def pusher(t):
            while not done.is_set():
                push(lists[(counts[t] * 8 + t) % len(lists)])
                counts[t] += 1

        loop = asyncio.get_running_loop()
        threads = [loop.run_in_executor(None, pusher, t) for t in range(8)]
        await stop.wait()
        done.set()
        await asyncio.gather(*threads)
        push(raw(["last"] + [f"m{j}" for j in range(249)]))
        t0 = time.monotonic()
        current = await until([alpha], lambda: "last" in alpha.peer_names(), 60)
        return (f"{sum(counts) + 1} pushes; " +
                (f"current {time.monotonic() - t0:.1f} s after the last" if current
                 else "not current 60 s after the last"))
    return attack


def own_address(node):
    return node.state.get("node", {}).get("address", "")


async def ok(node, cmd, **members):
    reply = await asyncio.wait_for(node.call(cmd, **members), 30)
    if "error" in reply:
        raise RuntimeError(f"{node.name} {cmd}: {reply['error']}")
    return reply.get("result")


# --- the run -----------------------------------------------------------------------

async def bench(work, attacks):
    relay_proc, relay_line = start_server(
        [os.path.join(BUILD, "tools/relay-server/relay-server")], "relay", work, "relay")
    relay, stun = relay_line[1], relay_line[3]
    control_proc, control_line = start_server(
        [os.path.join(BUILD, "tools/control-server/control-server"), "--relay", relay, "--stun",
         stun], "port", work, "control")
    control = "127.0.0.1:" + control_line[1]
    servers = [relay_proc, control_proc]
    admin(control, {"op": "subnet", "name": SUBNET, "owner": did("owner"), "device_limit": 5})
    changed = asyncio.Event()
    alpha, beta = nodes = [Node([os.path.join(BUILD, "src/entry/brisel")], name, control, work)
                           for name in ("alpha", "beta")]
    failed = False
    try:
        for n in nodes:
            await n.start(changed)
            await ok(n, "connect", did=did(n.name), subnet=SUBNET)
        if not await until(nodes, lambda: all(len(n.peers()) == 1 for n in nodes), 15):
            raise RuntimeError("the nodes never listed each other")
        alpha_key = next(p["key"] for p in beta.peers() if p["name"] == "alpha")
        fqdn = next(p["fqdn"] for p in alpha.peers() if p["name"] == "beta")
        table = {
            "fetch-extension": lambda: http_attack("fetch", "extension", alpha, beta, fqdn),
            "fetch-trailer": lambda: http_attack("fetch", "trailer", alpha, beta, fqdn),
            "stream-extension": lambda: http_attack("stream", "extension", alpha, beta, fqdn),
            "stream-trailer": lambda: http_attack("stream", "trailer", alpha, beta, fqdn),
            "peers-flood": lambda: peers_flood(control, alpha, alpha_key),
        }
        print(f"{'attack':<17} {'idle MiB':>8} {'peak MiB':>8} {'growth':>7} {'slowest state':>13}"
              f"  verdict      outcome", flush=True)
        for name in attacks or table:
            idle, watch, outcome = await measured(alpha, table[name]())
            growth, word = verdict(idle, watch)
            failed |= word != "ok"
            print(f"{name:<17} {idle / 1024:8.1f} {watch.peak_kib / 1024:8.1f} {growth:7.1f}"
                  f" {watch.slowest:11.3f} s  {word:<12} {outcome}", flush=True)
    except Exception:
        show_tails(work)
        raise
    finally:
        for n in nodes:
            if n.proc:
                await n.close()
        for p in servers:
            p.terminate()
            p.wait()
    return 1 if failed else 0


def main():
    attacks = [a for a in ARGS if not os.path.isdir(a)]
    with tempfile.TemporaryDirectory(prefix="brisel-hostile-") as work:
        print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; "
              f"{SECS:.0f} s an attack", flush=True)
        return asyncio.run(bench(work, attacks))


if __name__ == "__main__":
    sys.exit(main())
