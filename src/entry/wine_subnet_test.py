#!/usr/bin/env python3
"""brisel.exe -session under Wine joins a subnet beside two Linux nodes.

  wine_subnet_test.py BRISEL_EXE NATIVE_BUILD EMULATOR...

The tools' control and relay servers and the Linux nodes come from the
native build NATIVE_BUILD (exit 77, a skip, when they are not built there).
Topology, all on 127.0.0.1:

    control-server   relay-server (WebSocket, UDP, STUN)
          |                 |
    +-----+-----------------+------+
    |             |                |
  linux1        linux2         wine (brisel.exe)
  exposes the page               fetches it by name

Passes when the Windows node lists both Linux nodes as peers (and they it),
its "fetch" of http://linux1.<subnet>.mesh.example:PORT/ returns the page,
and every node exits with 0 at the end of its input. Waits are bounded by
events, never by the machine's speed.
"""
import asyncio
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
from subnet_host import (Node, admin, serve_page, show_tails, start_server,  # noqa: E402
                         unb64url, until)

SKIP = 77
DID = "did:orna:wine"
SUBNET = "winetest"
PAGE = b"<p>served by a Linux node</p>\n"
LIMIT = 45  # seconds for the whole join; well beyond what a slow machine needs


def fail(what):
    print("FAIL: " + what, file=sys.stderr)
    return 1


async def run(exe, native, emulator, work):
    relay_proc, relay_line = start_server([os.path.join(native, "tools/relay-server/relay-server")],
                                          "relay", work, "relay")
    relay, stun = relay_line[1], relay_line[3]
    control_proc, control_line = start_server(
        [os.path.join(native, "tools/control-server/control-server"), "--relay", relay, "--stun",
         stun], "port", work, "control")
    control = "127.0.0.1:" + control_line[1]
    page = serve_page(PAGE, "text/html")
    port = page.server_address[1]

    admin(control, {"op": "subnet", "name": SUBNET, "owner": DID, "device_limit": 8})
    changed = asyncio.Event()
    brisel = os.path.join(native, "src/entry/brisel")
    linux = [Node([brisel], f"linux{i}", control, work) for i in (1, 2)]
    wine = Node(emulator + [exe], "wine", control, work)
    nodes = linux + [wine]
    try:
        for node in nodes:
            await node.start(changed, ready_within=LIMIT)
        exposed = await linux[0].call("expose", port=port)
        if "error" in exposed:
            return fail(f"expose: {exposed}")
        for node in nodes:
            reply = await asyncio.wait_for(node.call("connect", did=DID, subnet=SUBNET), LIMIT)
            if "error" in reply:
                return fail(f"{node.name} connect: {reply}")

        names = {n.name for n in nodes}
        meshed = lambda: all(n.peer_names() == sorted(names - {n.name}) for n in nodes)
        if not await until(nodes, meshed, LIMIT):
            return fail("not every node lists the others: " +
                        "; ".join(f"{n.name}: {n.peer_names()}" for n in nodes))

        fqdn = next(p["fqdn"] for p in wine.peers() if p["name"] == "linux1")
        reply = await asyncio.wait_for(wine.call("fetch", url=f"http://{fqdn}:{port}/"), LIMIT)
        if "error" in reply:
            return fail(f"fetch: {reply}")
        result = reply["result"]
        if result["status"] != 200 or unb64url(result["body"]) != PAGE:
            return fail(f"fetch result: {result}")
        listed = wine.peer_names()
        # The end of input closes every node cleanly, the Windows one included.
        codes = await asyncio.gather(*(n.close() for n in nodes))
        if any(codes) or wine.noise:
            return fail(f"exit codes {codes}; lines other than JSON: {wine.noise}")
        print(f"ok: {wine.name} listed {listed} and fetched {len(PAGE)} bytes from {fqdn}")
        return 0
    finally:
        await asyncio.gather(*(n.close() for n in nodes if n.proc))
        page.shutdown()
        for proc in (control_proc, relay_proc):
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    exe, native, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not os.environ.get("WINEPREFIX"):
        print("WINEPREFIX must name a throwaway Wine prefix", file=sys.stderr)
        return 1
    for tool in ("src/entry/brisel", "tools/control-server/control-server",
                 "tools/relay-server/relay-server"):
        if not os.access(os.path.join(native, tool), os.X_OK):
            print(f"skipped: {tool} is not built in the native build {native}")
            return SKIP
    work = tempfile.mkdtemp(prefix="brisel-wine-subnet.")
    try:
        code = asyncio.run(run(exe, native, emulator, work))
        if code:
            show_tails(work, lines=5)
        return code
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
