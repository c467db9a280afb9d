#!/usr/bin/env python3
"""A `brisel -session` node flooded with out-of-order TCP data by members of
its own subnet: its resident size, and how soon it answers "state", meanwhile.

  scripts/bench_tcp_flood.py BUILD_DIR [BRISEL]    (MEMBERS=8 CONNS=63 SECS=30 RATE=20000)

BUILD_DIR needs -DBRISEL_BENCH=ON (for bench/engine/tcp_flood); BRISEL is the
victim's binary, BUILD_DIR's by default (another build's, to compare). No root.

Starts the tools' control and relay servers on 127.0.0.1 and the victim,
which connects to the subnet and exposes a port whose local target is a sink
here that accepts every connection. Then tcp_flood brings up MEMBERS hostile
members of the subnet (their relay links, direct paths and WireGuard devices
are real), and each opens CONNS connections to that port and sends every one
its whole receive window of out-of-order data, round after round, RATE
packets a second per member, for SECS seconds.

Prints the victim's resident size while idle (the members listed, nothing
sent) and the largest seen during the flood (every 0.1 s), the connections the
victim took (SYN-ACK) and refused (reset), what the members sent, and the
waits for the replies to a "state" command asked every 0.1 s throughout.
"""
import asyncio
import os
import shutil
import statistics
import sys
import tempfile
import time

from bench_subnet import rss_kib
from subnet_host import Node, admin, show_tails, start_server, until

DID = "did:orna:victim"
BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
SUBNET = "flood"


def did(i):
    """The i-th hostile member's DID, spelt in base58."""
    text = ""
    while True:
        i, digit = divmod(i, len(BASE58))
        text = BASE58[digit] + text
        if i == 0:
            return "did:orna:hostiLe" + text


async def hold(reader, writer):
    """The sink behind the exposed port: takes whatever comes until the end."""
    try:
        while await reader.read(1 << 16):
            pass
    except ConnectionError:
        pass
    finally:
        writer.close()


async def probe(victim, seconds, samples):
    """Asks "state" and reads the resident size every 0.1 s for `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked = time.monotonic()
        reply = await asyncio.wait_for(victim.call("state"), 30)
        samples["state"].append(time.monotonic() - asked)
        if "error" in reply:
            samples["errors"] += 1
        samples["rss"].append(rss_kib(victim.proc.pid) / 1024)
        await asyncio.sleep(max(0, 0.1 - (time.monotonic() - asked)))


async def main(build, brisel):
    members = int(os.environ.get("MEMBERS", "8"))
    conns = int(os.environ.get("CONNS", "63"))
    secs = int(os.environ.get("SECS", "30"))
    rate = os.environ.get("RATE", "20000")
    work = tempfile.mkdtemp(prefix="bench-tcp-flood-")
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"machine: {os.cpu_count()} cores, load {load}; victim {brisel}; {members} members x "
          f"{conns} connections, {rate} packets/s per member, {secs} s")

    relay, words = start_server([os.path.join(build, "tools/relay-server/relay-server")],
                                "relay", work, "relay")
    url, stun = words[1], words[3]
    control_proc, words = start_server(
        [os.path.join(build, "tools/control-server/control-server"), "--relay", url,
         "--stun", stun], "port", work, "control")
    control = f"127.0.0.1:{words[1]}"
    victim = Node([brisel], "victim", control, work)
    flood = None
    try:
        admin(control, {"op": "subnet", "name": SUBNET, "owner": DID,
                        "device_limit": members + 2})
        await victim.start()
        joined = await victim.call("connect", did=DID, subnet=SUBNET)
        if joined.get("result", {}).get("phase") != "connected":
            print(f"the victim did not connect: {joined}")
            return 1
        sink = await asyncio.start_server(hold, "127.0.0.1", 0)
        port = sink.sockets[0].getsockname()[1]
        exposed = await victim.call("expose", port=port)
        if "error" in exposed:
            print(f"expose failed: {exposed}")
            return 1

        flood = await asyncio.create_subprocess_exec(
            os.path.join(build, "bench/engine/tcp_flood"), url, stun, SUBNET, str(members),
            str(conns), str(port), str(secs), rate, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=open(os.path.join(work, "flood.err"), "wb"))
        keys = {}
        while len(keys) < members:
            word, i, key = (await flood.stdout.readline()).decode().split()
            keys[int(i)] = key
        for i, key in keys.items():
            admin(control, {"op": "member", "subnet": SUBNET, "did": did(i),
                            "name": f"hostile{i}", "key": key})
        if not await until([victim], lambda: len(victim.peers()) == members, 30):
            print(f"the victim lists {len(victim.peers())} of the {members} members")
            return 1
        address = {p["name"]: p["address"] for p in victim.peers()}
        idle = {"state": [], "rss": [], "errors": 0}
        await probe(victim, 2, idle)

        node = victim.state["node"]
        lines = [f"victim {node['address']} {node['key']} {victim.state['subnet']['network']}"]
        lines += [f"member {i} {address[f'hostile{i}']}" for i in range(members)]
        flood.stdin.write(("\n".join(lines + ["go"]) + "\n").encode())
        during = {"state": [], "rss": [], "errors": 0}
        probing = asyncio.create_task(probe(victim, secs, during))
        last = ""
        while line := (await flood.stdout.readline()).decode().strip():
            last = line
            if line.startswith("done"):
                break
        await probing
        after = {"state": [], "rss": [], "errors": 0}
        await probe(victim, 2, after)

        waits = [w * 1000 for w in during["state"]]
        print(f"victim RSS MiB: idle {max(idle['rss']):.1f}; during the flood max "
              f"{max(during['rss']):.1f} (+{max(during['rss']) - max(idle['rss']):.1f}); "
              f"2 s after {after['rss'][-1]:.1f}")
        per5 = [max(during["rss"][i:i + 50]) for i in range(0, len(during["rss"]), 50)]
        print("  max RSS MiB per 5 s: " + " ".join(f"{r:.0f}" for r in per5))
        print(f"members: {last}")
        print(f"state replies during the flood: {len(waits)}, wait ms median "
              f"{statistics.median(waits):.1f} max {max(waits):.1f}; over 1 s: "
              f"{sum(w > 1000 for w in waits)}; errors {during['errors']}")
        return 0
    except Exception:
        show_tails(work)
        raise
    finally:
        if flood and flood.returncode is None:
            flood.kill()
            await flood.wait()
        await victim.close()
        for proc in (relay, control_proc):
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = sys.argv[1]
    brisel = sys.argv[2] if len(sys.argv) == 3 else os.path.join(build, "src/entry/brisel")
    sys.exit(asyncio.run(main(build, brisel)))
