#!/usr/bin/env python3
"""The local lab: a whole subnet on this machine in about a minute.

Starts the relay server and the control server on 127.0.0.1, then three
brisel nodes driven over node-api/2 by the stand-in host of subnet_host.py,
which answers their "sign" requests as the host application would (the lab's
server takes any proof). gamma comes in by invitation, all three connect, and
the lab shows who is connected with their peers and paths, resolves a name,
fetches a page that beta exposes from alpha by beta's name, and lets gamma
leave.

    lab_host.py [BUILD_DIR] [-v]     -v also shows every protocol line

Everything it starts is ended when it ends, whichever way it ends.
"""
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # leaves no __pycache__ in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from subnet_host import Node, admin, serve_page, unb64url, until  # noqa: E402

ARGS = [a for a in sys.argv[1:] if a != "-v"]
VERBOSE = "-v" in sys.argv[1:]
BUILD = ARGS[0] if ARGS else "build"
LIMIT = 90  # seconds for the whole lab; it normally takes a few
SUBNET = "family"
OWNER = "did:orna:owner"


def say(text):
    print(text, flush=True)


def did(name):
    return "did:orna:" + name.replace("l", "L")  # base58 has no lower-case l


def echo(name):
    def show(direction, line):
        line = re.sub(r'"key": ?"[^"]*"', '"key":"(a fresh key)"', line) \
            if line.startswith('{"control"') else line
        say(f"  {name} {direction} {line}")
    return show


def describe(n):
    s = n.state
    node = s.get("node", {})
    peers = ", ".join(f"{p['name']} ({p.get('path') or 'no path yet'})"
                      for p in n.peers()) or "none"
    flags = ("control up" if s.get("control") else "control down") + ", " + \
        ("relay up" if s.get("relay") else "relay down")
    return f"  {n.name:<6} {node.get('address', '?'):<11} {s.get('phase')}, {flags}; peers: {peers}"


async def ok(n, cmd, **members):
    reply = await asyncio.wait_for(n.call(cmd, **members), 30)
    if "error" in reply:
        err = reply["error"]
        raise SystemExit(f"lab: {n.name} {cmd}: {err.get('code')} {err.get('detail', '')}")
    return reply["result"]


async def lab(servers, work):
    began = time.monotonic()
    relay = subprocess.Popen([os.path.join(BUILD, "tools/relay-server/relay-server")],
                             stdout=subprocess.PIPE, text=True)
    servers.append(relay)
    _, relay_url, _, stun = relay.stdout.readline().split()
    control = subprocess.Popen([os.path.join(BUILD, "tools/control-server/control-server"),
                                "--relay", relay_url, "--stun", stun],
                               stdout=subprocess.PIPE, text=True)
    servers.append(control)
    address = "127.0.0.1:" + control.stdout.readline().split()[1]
    say(f"relay server   {relay_url} (STUN and relay UDP on {stun})")
    say(f"control server {address}")
    admin(address, {"op": "subnet", "name": SUBNET, "owner": OWNER, "device_limit": 5})
    admin(address, {"op": "invite", "code": "31234567", "subnet": SUBNET, "inviter": OWNER,
                    "exp": int(time.time()) + 3600})
    say(f"subnet {SUBNET!r} created, invitation code 3123-4567\n")

    changed = asyncio.Event()
    nodes = [Node([os.path.join(BUILD, "src/entry/brisel")], name, address, work)
             for name in ("alpha", "beta", "gamma")]
    alpha, beta, gamma = nodes
    try:
        for n in nodes:
            if VERBOSE:
                n.echo = echo(n.name)
            await n.start(changed)

        say("gamma looks the invitation up and asks to enter")
        await ok(gamma, "lookup", code="ORNA: 3123-4567")
        entering = asyncio.ensure_future(gamma.call("enter", did=did("gamma"), code="31234567",
                                                    card=None))
        if not await until(nodes, lambda: gamma.waiting, 15):
            raise SystemExit("lab: gamma never waited for the owner")
        admin(address, {"op": "outcome", "did": did("gamma"), "outcome": "approved"})
        outcome = await asyncio.wait_for(entering, 15)
        say(f"  the owner answers: {outcome.get('result', {}).get('outcome', outcome)}\n")

        say("alpha, beta and gamma connect (each join statement signed by this host);")
        say("each peer's path is direct once discovery proves it, relay until then")
        for n in nodes:
            await ok(n, "connect", did=did(n.name), subnet=SUBNET)
        await until(nodes, lambda: all(len(n.peers()) == 2 and all(
            p.get("path") for p in n.peers()) for n in nodes), 15)
        await until(nodes, lambda: all(all(p.get("path") == "direct" for p in n.peers())
                                       for n in nodes), 10)
        for n in nodes:
            say(describe(n))

        target = next(p for p in alpha.peers() if p["name"] == "beta")
        say(f"\nalpha resolves {target['fqdn']} -> {target['address']} (from the subnet's zone)")
        server = serve_page(b"hello from beta's web server, reached by name across the mesh\n",
                            "text/plain")
        port = server.server_address[1]
        await ok(beta, "expose", port=port)
        url = f"http://{target['fqdn']}:{port}/"
        say(f"beta exposes its web server on port {port}; alpha fetches {url}")
        page = await ok(alpha, "fetch", url=url)
        say(f"  HTTP {page['status']}: {unb64url(page['body']).decode().strip()}")
        server.shutdown()

        say("\ngamma leaves the subnet")
        await ok(gamma, "leave", did=did("gamma"), subnet=SUBNET)
        await until(nodes, lambda: alpha.peer_names() == ["beta"] and
                    beta.peer_names() == ["alpha"], 15)
        for n in (alpha, beta):
            say(describe(n))
    finally:
        codes = [await n.close() if n.proc else None for n in nodes]
    say(f"\nnodes ended with exit codes {codes}; lab took {time.monotonic() - began:.1f} s")
    return 0 if codes == [0, 0, 0] else 1


def main():
    servers = []
    try:
        with tempfile.TemporaryDirectory(prefix="brisel-lab-") as work:
            return asyncio.run(asyncio.wait_for(lab(servers, work), LIMIT))
    except asyncio.TimeoutError:
        say(f"lab: still running after {LIMIT} s; stopping")
        return 1
    finally:
        for p in servers:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())
