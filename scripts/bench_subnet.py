#!/usr/bin/env python3
"""The subnet scale benchmark's driver; scripts/bench-subnet.sh starts the
servers and runs it.

  bench_subnet.py BUILD CONTROL RELAY_URL STUN   (NODES, IDLE, SECS, CONC from the environment)
  bench_subnet.py --origin PORT                  (the HTTP origin it starts for itself)

Stands in for the host of NODES `brisel -session` nodes at once: sends each
its configuration and a "connect" to the subnet "bench", answers every sign
event, and follows the state events. Then, in this order:

  mesh   seconds from the first "connect" until every node lists every other
         as a peer, and until every peer's path is "direct"
  idle   resident size of every node and its CPU over IDLE seconds with nothing
         to carry (keepalives and path discovery only), as % of one core
  fetch  "fetch" replies per second from node 1 to node 2 (CONC requests in
         flight, SECS seconds, 64-byte bodies)
  stream "stream" throughput from node 2 to node 1 (a body of SECS seconds'
         worth, read by this host as "chunk" events)
  raw    the tunnel's own TCP throughput: iperf3 -R through a line-protocol
         pair (tcp-connect -> tunnel -> tcp-expose), the same engine on the
         same machine in the same run, for SECS seconds

The origin behind node 2's exposed port is a separate process of this file:
GET /small gives 64 bytes, GET /bytes/N gives N bytes, both keep-alive.
"""
import asyncio
import base64
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from subnet_host import Node, admin, b64url, rss_kib, unb64url

HZ = os.sysconf("SC_CLK_TCK")
DID = "did:orna:bench"
SUBNET = "bench"


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def spread(values, fmt="{:.2f}"):
    if not values:
        return "none"
    return "min " + fmt.format(min(values)) + " median " + fmt.format(
        statistics.median(values)) + " max " + fmt.format(max(values))


# --- the origin ----------------------------------------------------------------

async def origin_conn(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1].decode()
            size = int(target.rsplit("/", 1)[1]) if target.startswith("/bytes/") else 64
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            block = memoryview(bytes(min(size, 1 << 20)))
            left = size
            while left > 0:
                writer.write(block[:min(left, len(block))])
                left -= min(left, len(block))
                await writer.drain()
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def origin(port):
    server = await asyncio.start_server(origin_conn, "127.0.0.1", port)
    print("origin", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


# --- the measurements ----------------------------------------------------------

async def mesh(nodes, changed, limit):
    """Seconds until every node lists all others, and until every path is direct."""
    n = len(nodes)
    start = time.monotonic()
    connects = [asyncio.create_task(node.call("connect", did=DID, subnet=SUBNET)) for node in nodes]
    listed = direct = None
    while direct is None and time.monotonic() - start < limit:
        try:
            await asyncio.wait_for(changed.wait(), max(0.01, limit - (time.monotonic() - start)))
        except asyncio.TimeoutError:
            break
        changed.clear()
        if all(t.done() for t in connects) and any("error" in t.result() for t in connects):
            break
        counts = [len(node.peers()) for node in nodes]
        if listed is None and all(c == n - 1 for c in counts):
            listed = time.monotonic() - start
        if listed is not None and all(p.get("path") == "direct" for node in nodes
                                      for p in node.peers()):
            direct = time.monotonic() - start
    failed = [t.result() for t in connects if t.done() and "error" in t.result()]
    for t in connects:
        t.cancel()
    return listed, direct, failed


async def idle(nodes, seconds):
    before = [cpu_ticks(node.proc.pid) for node in nodes]
    await asyncio.sleep(seconds)
    after = [cpu_ticks(node.proc.pid) for node in nodes]
    cpu = [100.0 * (a - b) / HZ / seconds for a, b in zip(after, before)]
    rss = [rss_kib(node.proc.pid) / 1024 for node in nodes]
    return cpu, rss


async def fetch_rate(a, url, seconds, conc):
    ok, errors, latencies = 0, {}, []
    end = time.monotonic() + seconds

    async def worker():
        nonlocal ok
        while time.monotonic() < end:
            t = time.monotonic()
            reply = await a.call("fetch", url=url)
            if "error" in reply:
                code = reply["error"].get("code", "?") + ":" + reply["error"].get("detail", "")
                errors[code] = errors.get(code, 0) + 1
            else:
                ok += 1
                latencies.append(time.monotonic() - t)

    start = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(conc)))
    return ok / (time.monotonic() - start), latencies, errors


async def stream_rate(a, url):
    _, events = a.open_stream(url)
    start = time.monotonic()
    got = 0
    while True:
        msg = await asyncio.wait_for(events.get(), 60)
        if msg.get("event") == "chunk":
            got += len(unb64url(msg["bytes"]))
        elif msg.get("event") != "head":
            break
    secs = time.monotonic() - start
    return got * 8 / secs / 1e9, got, msg.get("error")


class LineNode:
    """A line-protocol node (brisel -address A -tcp) driven through pipes."""

    def __init__(self, brisel, address, stun, work, name):
        err = open(os.path.join(work, f"{name}.err"), "wb")
        self.proc = subprocess.Popen([brisel, "-address", address, "-tcp", "-stun", stun],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                     text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{name}: no ready line")

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        for reply in self.proc.stdout:
            if not reply.startswith("event"):
                return reply.strip()
        raise RuntimeError("line node ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wg_keypair():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                            check=True).stdout
    return base64.b64decode(private), base64.b64decode(public)


def raw_tcp(brisel, relay, stun, work, origin_port, seconds):
    """iperf3 -R through a line-protocol pair: Gbit/s from the far side to the near."""
    na = LineNode(brisel, "10.0.0.1", stun, work, "line-a")
    nb = LineNode(brisel, "10.0.0.2", stun, work, "line-b")
    iperf = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(origin_port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        (ka, pa), (kb, pb) = wg_keypair(), wg_keypair()
        exp = int(time.time()) + 3600
        for node, own, peer, pub, far in ((na, ka, pb, pa, "10.0.0.2"), (nb, kb, pa, pb, "10.0.0.1")):
            conf = (f"private_key={own.hex()}\npublic_key={peer.hex()}\n"
                    f"endpoint={b64url(peer)}\nallowed_ip={far}/32\n")
            node.cmd("set " + base64.b64encode(conf.encode()).decode())
            hello = json.dumps({"v": "relay/3", "ticket": {
                "body": {"subnet": "bench", "key": b64url(pub), "exp": exp}, "sig": "AA"}})
            node.cmd(f"relay {relay} " + base64.b64encode(hello.encode()).decode())
        nb.cmd(f"tcp-expose {origin_port} 127.0.0.1:{origin_port}")
        port = na.cmd(f"tcp-connect 0 10.0.0.2:{origin_port}").split()[1]
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", port, "-R", "-t", str(seconds),
                              "-J"], capture_output=True, text=True, timeout=seconds + 60)
        end = json.loads(out.stdout)["end"]["sum_received"]
        return end["bytes"] * 8 / end["seconds"] / 1e9
    finally:
        iperf.kill()
        iperf.wait()
        na.close()
        nb.close()


async def main(build, control, relay, stun):
    n = int(os.environ.get("NODES", "30"))
    idle_secs = float(os.environ.get("IDLE", "30"))
    secs = float(os.environ.get("SECS", "10"))
    conc = int(os.environ.get("CONC", "8"))
    brisel = os.path.join(build, "src/entry/brisel")
    work = os.environ.get("WORK", "/tmp")
    print(f"machine: {os.cpu_count()} cores, load {' '.join(open('/proc/loadavg').read().split()[:3])}"
          f"; {n} nodes, idle {idle_secs:g} s, fetch and stream {secs:g} s")

    # The subnet exists before the nodes join, with room for all of them.
    admin(control, {"op": "subnet", "name": SUBNET, "owner": DID, "device_limit": n + 8})
    changed = asyncio.Event()
    nodes = [Node([brisel], f"n{i + 1}", control, work) for i in range(n)]
    await asyncio.gather(*(node.start(changed) for node in nodes))
    origin_proc = subprocess.Popen([sys.executable, __file__, "--origin", "0"],
                                   stdout=subprocess.PIPE, text=True)
    try:
        origin_port = int(origin_proc.stdout.readline().split()[1])
        listed, direct, failed = await mesh(nodes, changed, 120)
        fmt = lambda t: "not reached in 120 s" if t is None else f"{t:.2f} s"
        print(f"mesh: all {n} list the other {n - 1}: {fmt(listed)}; all paths direct: {fmt(direct)}")
        if failed:
            print(f"  {len(failed)} connects failed, first: {failed[0]}")
        if listed is None:
            counts = sorted(len(node.peers()) for node in nodes)
            print(f"  peers listed per node: {counts}")
            return 1

        cpu, rss = await idle(nodes, idle_secs)
        print(f"idle over {idle_secs:g} s, load {' '.join(open('/proc/loadavg').read().split()[:3])}:"
              f" CPU % of one core {spread(cpu)}; RSS MiB {spread(rss, '{:.1f}')}")

        a, b = nodes[0], nodes[1]
        exposed = await b.call("expose", port=origin_port)
        if "error" in exposed:
            print(f"fetch, stream: expose failed: {exposed['error']}")
            return 1
        host = f"{b.state['node']['fqdn']}:{origin_port}"
        probe = await a.call("fetch", url=f"http://{host}/small")
        gbps = None
        if "error" in probe:
            print(f"fetch, stream: the first fetch failed: {probe['error']}")
        else:
            rps, lat, errors = await fetch_rate(a, f"http://{host}/small", secs, conc)
            print(f"fetch: {rps:.0f} replies/s ({conc} in flight), latency ms "
                  f"{spread([x * 1000 for x in lat])}" + (f"; errors {errors}" if errors else ""))
            # About SECS seconds at the raw figure's order of magnitude, at most 4 GiB.
            size = int(min(4 << 30, secs * 100e6))
            gbps, got, err = await stream_rate(a, f"http://{host}/bytes/{size}")
            print(f"stream: {gbps:.3f} Gbit/s ({got} of {size} bytes)" +
                  (f"; error {err}" if err else ""))
        # In a thread, so that the session nodes' output is still read meanwhile.
        raw = await asyncio.to_thread(raw_tcp, brisel, relay, stun, work, free_port(), int(secs))
        print(f"raw tunnel TCP: {raw:.3f} Gbit/s" +
              (f"; stream / raw {gbps / raw:.2f}" if gbps is not None else ""))
        return 0 if gbps is not None else 1
    finally:
        origin_proc.kill()
        origin_proc.wait()
        await asyncio.gather(*(node.close() for node in nodes))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--origin":
        asyncio.run(origin(int(sys.argv[2])))
    elif len(sys.argv) == 5:
        sys.exit(asyncio.run(main(*sys.argv[1:])))
    else:
        sys.exit(__doc__)
