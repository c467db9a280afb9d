#!/usr/bin/env python3
"""The NAT lab: pairs of `brisel -session -system` nodes behind real NATs
(nftables masquerade, each router and node in a network namespace of its
own), the servers on a "public" bridge, and what the nodes make of it:
whether and how soon they find a direct path, how soon traffic through the
tunnel and the direct path come back after a network change, and which
address two nodes behind one router use.

Topology of a case (every namespace made here, removed at the case's end):

    hub: br0 100.0.0.1/24, the public side: control-server :7000,
         relay-server :7001 (UDP and STUN :7002)
      |                                 |                        |
    ra: wan 100.0.0.11/24, NAT kind A  rb: wan 100.0.0.12, kind B  rc: made when a moves
        lan0 10.0.1.1/24                   lan0 10.0.2.1/24            lan0 10.0.3.1/24
      |                                 |
    a: eth0 10.0.1.2/24                b: eth0 10.0.2.2/24
                                          (10.0.1.3 on ra's LAN in "one-router")

In "one-router", ra forwards each node's port range (every node namespace
has its own, PORTS) from its public address back to the LAN as well (NAT
loopback, as many home routers do), so both the LAN address and the public
one answer the other node's probes.

Every public address is new to the lab when a router gets it (.11, .12,
.13, ...): a router's new address in "router-moves", and in "node-moves" a
moves by turns to rc and back to ra, each made afresh with a new address
for its turn and removed once a has left it.

A node takes ws:// only to a loopback name, so socat in each node's
namespace forwards 127.0.0.1:7000 and :7001 to the servers, through its NAT
(scripts/system_subnet.py); STUN and the relay's UDP path go straight to
the hub. The change cases send UDP echoes through the tunnel (a to b's
subnet address, every 20 ms) and watch the relay server's frame count to
tell a path that carries them directly from one that only shows "direct".

  nat_lab.py BUILD_DIR [--runs N] [CASE ...]   (default: every case, once)

Each case prints its figures: measurements, never pass marks. It fails
(exit 1) only when a pair does not reach its path (direct, or relay where
a NAT gives each destination a new port), or traffic does not come back
after a change, within LIMIT seconds. Exit 77 (a skip) without root,
network namespaces, /dev/net/tun or the built binaries; a case is skipped,
saying so, without what it needs: nft (Debian package nftables) for every
case but the routed ones, miniupnpd (miniupnpd-nftables) for a port-mapping
server.
"""
import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from subnet_host import show_tails  # noqa: E402
from system_subnet import DID, SUBNET, SystemSubnet, can_run as can_run_system, ip  # noqa: E402

SKIP = 77
HUB = "100.0.0.1"
RELAY_ADMIN = f"http://{HUB}:7001/admin"
LIMIT = 30.0  # seconds for a path or a recovery; far beyond the targets
ECHO_PORT = 7300
ECHO_EVERY = 0.02  # seconds between echoes
QUIET = 0.2  # seconds a direct path must carry the echoes without the relay
SETTLE = 8.0  # seconds a pair behind a symmetric NAT is watched for a direct path

# How each kind of router maps its nodes' UDP to its public address. With
# `mapper`, miniupnpd on the router serves PCP, NAT-PMP and UPnP IGD on its
# LAN side.
NAT_KINDS = {
    # No NAT: the router forwards its LAN's own addresses, and the hub routes
    # to every LAN. The baseline, and what the lab can run without nft.
    "routed": {"rule": None, "mapper": False},
    # Linux keeps a node's port while it is free: one public port for every
    # destination, so a peer's probe meets the mapping the node's probe opened.
    "preserving": {"rule": "masquerade", "mapper": False},
    # A random public port for each destination: the port STUN saw is not
    # the one a peer's probe would have to reach.
    "symmetric": {"rule": "masquerade fully-random", "mapper": False},
    "preserving+mapper": {"rule": "masquerade", "mapper": True},
    "symmetric+mapper": {"rule": "masquerade fully-random", "mapper": True},
}

# The routers' LAN prefixes; a moves between ra and rc.
LANS = {"ra": "10.0.1", "rb": "10.0.2", "rc": "10.0.3"}
# Public addresses are handed out from .11 on, each once: a NAT that met a
# public address before (or whose peers' NATs did) would still hold its
# mappings, and a path could come back without being found again.
FIRST_PUBLIC = 11


@dataclass(frozen=True)
class Case:
    name: str
    a: str  # the kind of a's router
    b: str  # the kind of b's router; "" puts b on a's LAN
    expect: str  # the path both settle on: "direct" or "relay"
    # "router": a's router gets a new public address; "node": a moves to
    # another router (ra and rc by turns, each made afresh for its turn)
    change: str = ""


CASES = [
    Case("preserving", "preserving", "preserving", "direct"),
    Case("symmetric-one", "symmetric", "preserving", "relay"),
    Case("symmetric-both", "symmetric", "symmetric", "relay"),
    Case("mapper-one", "symmetric+mapper", "preserving", "direct"),
    Case("mapper-both", "symmetric+mapper", "symmetric+mapper", "direct"),
    Case("one-router", "preserving", "", "direct"),
    Case("router-moves", "preserving", "preserving", "direct", change="router"),
    Case("node-moves", "preserving", "preserving", "direct", change="node"),
    Case("routed", "routed", "routed", "direct"),
    Case("routed-node-moves", "routed", "routed", "direct", change="node"),
]

# Small programs run inside the namespaces; each prints "ready" first.
PROGRAMS = {
    # Echoes every datagram on ADDRESS:PORT to its source.
    "echo_server": """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(64); s.sendto(d, a)
""",
    # Sends a numbered datagram to ADDRESS:PORT every EVERY seconds; prints
    # "SENT RECEIVED" (monotonic seconds) for every echo that comes back.
    "echo_client": """
import socket, struct, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
to, every = (sys.argv[1], int(sys.argv[2])), float(sys.argv[3])
def replies():
    while True:
        d = s.recv(64)
        print("%.4f %.4f" % (struct.unpack("!d", d[:8])[0], time.monotonic()), flush=True)
threading.Thread(target=replies, daemon=True).start()
print("ready", flush=True)
while True:
    try:
        s.sendto(struct.pack("!d", time.monotonic()), to)
    except OSError:
        pass  # no route for a moment while an address changes
    time.sleep(every)
""",
    # Prints "TIME FRAMES" every 50 ms: the relay server's frames forwarded so far.
    "relay_watch": """
import json, sys, time, urllib.request
print("ready", flush=True)
while True:
    req = urllib.request.Request(sys.argv[1], data=b'{"op":"state"}')
    st = json.loads(urllib.request.urlopen(req, timeout=5).read())
    print("%.4f %d" % (time.monotonic(), st["ws"] + st["udp"]), flush=True)
    time.sleep(0.05)
""",
}


def missing(case):
    """What this machine lacks for `case`, else None."""
    kinds = [case.a] + ([case.b] if case.b else [])
    # one-router's NAT loopback is made with nft too
    if (not case.b or any(NAT_KINDS[k]["rule"] for k in kinds)) and not shutil.which("nft"):
        return "nft is missing (Debian package nftables)"
    if any(NAT_KINDS[k]["mapper"] for k in kinds) and not shutil.which("miniupnpd"):
        return "miniupnpd is missing (Debian package miniupnpd-nftables)"
    return None


def nat_rules(kind):
    # Unasked packets to the router are dropped before conntrack keeps them:
    # kept, a peer's probe that came first would hold the reply tuple of the
    # node's own first probe, and masquerade would give that a new port.
    return ('table ip natlab {\n'
            '  chain postrouting {\n'
            '    type nat hook postrouting priority srcnat; policy accept;\n'
            f'    oifname "wan" {NAT_KINDS[kind]["rule"]}\n'
            '  }\n'
            '  chain input {\n'
            '    type filter hook input priority filter; policy accept;\n'
            '    iifname "wan" ct state new drop\n'
            '  }\n'
            '}\n')


# The nodes' ports, by namespace: a LAN host's port forward on its router
# (in "one-router") is a range of its own.
PORTS = {"a": (40000, 40999), "b": (41000, 41999)}


def hairpin_rules(public, forwards):
    """Port forwards from the router's public address to its LAN, for the LAN
    too (NAT loopback, as many home routers do): `forwards` holds (ports,
    address) pairs, a node's port range and its address. What comes back to
    the LAN through them leaves from the router, so that the answer returns
    the same way."""
    lines = [f'    iifname "lan0" ip daddr {public} udp dport {low}-{high} dnat to {address}\n'
             for (low, high), address in forwards]
    return ('table ip hairpin {\n'
            '  chain prerouting {\n'
            '    type nat hook prerouting priority dstnat; policy accept;\n'
            + "".join(lines) +
            '  }\n'
            '  chain postrouting {\n'
            '    type nat hook postrouting priority srcnat; policy accept;\n'
            '    oifname "lan0" masquerade\n'
            '  }\n'
            '}\n')


# The chains miniupnpd-nftables adds its rules to (named in its configuration).
MAPPER_CHAINS = """table inet filter {
  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; policy accept; }
  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; policy accept; }
  chain miniupnpd { }
  chain forward { type filter hook forward priority filter; policy accept; jump miniupnpd; }
}
"""


def mapper_config(lan_prefix):
    return "\n".join([
        "ext_ifname=wan", "listening_ip=lan0", "http_port=0", "enable_natpmp=yes",
        "enable_upnp=yes", "secure_mode=yes", "system_uptime=yes",
        "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b",
        "upnp_table_name=filter", "upnp_nat_table_name=filter",
        "upnp_forward_chain=miniupnpd", "upnp_nat_chain=prerouting_miniupnpd",
        "upnp_nat_postrouting_chain=postrouting_miniupnpd",
        f"allow 1024-65535 {lan_prefix}.0/24 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535", ""])


class Watched:
    """A program's output lines as they come, each split into numbers."""

    def __init__(self, proc):
        self.proc, self.rows = proc, []
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        async for line in self.proc.stdout:
            words = line.split()
            if words and words[0] != b"ready":
                self.rows.append(tuple(float(w) for w in words))


class NatLab(SystemSubnet):
    def __init__(self, build, work, case):
        super().__init__(build, work, {})
        self.tag = f"bnat{os.getpid() % 100000}"
        self.case = case
        self.hub_address = HUB
        self.routers = {}  # the routers made, by name: the kind of NAT
        self.home = {"a": "ra", "b": "rb" if case.b else "ra"}
        lan_b = LANS[self.home["b"]]
        self.node_addresses = {"a": "10.0.1.2", "b": lan_b + (".2" if case.b else ".3")}
        self.programs = []  # the lab's own programs, killed by close()
        self.paths = {"a": [], "b": []}  # (time, path to the other) per state event
        self.last_public = FIRST_PUBLIC - 1

    def namespaces(self):
        return super().namespaces() + ["ra", "rb", "rc"]

    def public(self):
        """A public address no router has had before."""
        self.last_public += 1
        return f"100.0.0.{self.last_public}"

    def _topology(self):
        hub = self.ns("hub")
        ip("netns", "add", hub)
        ip("link", "set", "lo", "up", ns=hub)
        ip("link", "add", "br0", "type", "bridge", ns=hub)
        ip("addr", "add", HUB + "/24", "dev", "br0", ns=hub)
        ip("link", "set", "br0", "up", ns=hub)
        self.make_router("ra", self.case.a)
        if self.case.b:
            self.make_router("rb", self.case.b)
        for node, address in self.node_addresses.items():
            ip("netns", "add", self.ns(node))
            ip("link", "set", "lo", "up", ns=self.ns(node))
            low, high = PORTS[node]
            self.run_in(node, ["sysctl", "-qw", f"net.ipv4.ip_local_port_range={low} {high}"])
            self.attach(node, self.home[node], address)
        if not self.case.b:
            public = self.run_in("ra", ["ip", "-4", "-o", "addr", "show", "wan"]).split()[3]
            forwards = [(PORTS[n], self.node_addresses[n]) for n in ("a", "b")]
            self.run_in("ra", ["nft", "-f", "-"], hairpin_rules(public.split("/")[0], forwards))

    def make_router(self, router, kind):
        """A router of `kind` with a new public address, its NAT on wan."""
        ns = self.ns(router)
        ip("netns", "add", ns)
        ip("link", "set", "lo", "up", ns=ns)
        ip("link", "add", "wan", "type", "veth", "peer", "name", "to" + router, "netns",
           self.ns("hub"), ns=ns)
        ip("link", "set", "to" + router, "master", "br0", "up", ns=self.ns("hub"))
        public = self.public()
        ip("addr", "add", public + "/24", "dev", "wan", ns=ns)
        ip("link", "set", "wan", "up", ns=ns)
        ip("link", "add", "lan0", "type", "bridge", ns=ns)
        ip("addr", "add", LANS[router] + ".1/24", "dev", "lan0", ns=ns)
        ip("link", "set", "lan0", "up", ns=ns)
        self.run_in(router, ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        # Frames between two LAN hosts stay on the bridge, as on a router's
        # switch: not through the firewall and NAT (where br_netfilter is
        # loaded, it would send them there).
        subprocess.run(self.in_ns(router, ["sysctl", "-qw", "net.bridge.bridge-nf-call-iptables=0"]),
                       capture_output=True)
        if NAT_KINDS[kind]["rule"]:
            self.run_in(router, ["nft", "-f", "-"], nat_rules(kind))
        else:
            # A router made afresh for a LAN replaces the hub's route to it.
            self.run_in("hub", ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
            self.run_in("hub", ["ip", "route", "replace", LANS[router] + ".0/24", "via", public])
            ip("route", "add", "default", "via", HUB, ns=ns)
        if NAT_KINDS[kind]["mapper"]:
            self.start_mapper(router)
        self.routers[router] = kind

    def run_in(self, which, argv, text=None):
        r = subprocess.run(self.in_ns(which, argv), input=text, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} in {which}: {r.stderr.strip()}")
        return r.stdout

    def attach(self, node, router, address):
        """Puts `node` on `router`'s LAN at `address`, its default route via the router."""
        ip("link", "add", "eth0", "type", "veth", "peer", "name", node + "0", "netns",
           self.ns(router), ns=self.ns(node))
        ip("link", "set", node + "0", "master", "lan0", "up", ns=self.ns(router))
        ip("addr", "add", address + "/24", "dev", "eth0", ns=self.ns(node))
        ip("link", "set", "eth0", "up", ns=self.ns(node))
        ip("route", "add", "default", "via", LANS[router] + ".1", ns=self.ns(node))

    def start_mapper(self, router):
        self.run_in(router, ["nft", "-f", "-"], MAPPER_CHAINS)
        conf = os.path.join(self.work, router + "-miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(mapper_config(LANS[router]))
        log = open(os.path.join(self.work, router + "-miniupnpd.out"), "w")
        self.programs.append(subprocess.Popen(
            self.in_ns(router, ["miniupnpd", "-d", "-f", conf]), stdout=log, stderr=log))

    async def program(self, which, name, *args):
        proc = await asyncio.create_subprocess_exec(
            *self.in_ns(which, [sys.executable, "-c", PROGRAMS[name], *map(str, args)]),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
        self.programs.append(proc)
        first = await asyncio.wait_for(proc.stdout.readline(), 10)
        if first.strip() != b"ready":
            raise RuntimeError(f"{name} in {which} did not start")
        return Watched(proc)

    def watch_paths(self):
        for name, node in self.nodes.items():
            other = "b" if name == "a" else "a"

            def seen(state, name=name, other=other):
                # None while the peer is not listed
                path = next((p.get("path", "") for p in state.get("peers", [])
                             if p["name"] == other), None)
                self.paths[name].append((time.monotonic(), path))
            node.watch = seen

    def path_at(self, name, t):
        path = None
        for at, p in self.paths[name]:
            if at > t:
                break
            path = p
        return path

    def both(self, path, t):
        return all(self.path_at(n, t) == path for n in ("a", "b"))

    async def change(self):
        """The case's network change, once more."""
        if self.case.change == "router":
            ra = self.ns("ra")
            old = self.run_in("ra", ["ip", "-4", "-o", "addr", "show", "wan"]).split()[3]
            ip("addr", "del", old, "dev", "wan", ns=ra)
            ip("addr", "add", self.public() + "/24", "dev", "wan", ns=ra)
            return
        old = self.home["a"]
        new = "rc" if old == "ra" else "ra"
        self.make_router(new, self.routers[old])
        ip("link", "del", "eth0", ns=self.ns("a"))
        self.attach("a", new, LANS[new] + ".2")
        self.home["a"] = new
        subprocess.run(["ip", "netns", "del", self.ns(old)], capture_output=True)
        del self.routers[old]

    async def close(self):
        for proc in self.programs:
            proc.kill()
            if isinstance(proc, subprocess.Popen):
                proc.wait()
            else:
                await proc.wait()
        return await super().close()


class Failed(Exception):
    pass


def relay_frames(watch, start, end):
    """Frames the relay forwarded between `start` and `end` (its polls' times)."""
    inside = [frames for t, frames in watch.rows if start <= t <= end]
    return inside[-1] - inside[0] if len(inside) > 1 else 0


async def direct_since(lab, relay, echo, since):
    """The first time after `since` by which both nodes have shown "direct" and
    the echoes have come back without the relay for QUIET seconds; None
    within LIMIT."""
    end = since + LIMIT
    while time.monotonic() < end:
        await asyncio.sleep(0.05)
        now = time.monotonic()
        for t, _ in relay.rows:
            if t < since + QUIET or t > now:
                continue
            fresh = [r for r in echo.rows if t - QUIET <= r[1] <= t]
            if (lab.both("direct", t - QUIET) and lab.both("direct", t) and
                    relay_frames(relay, t - QUIET, t) <= 2 and
                    len(fresh) >= QUIET / ECHO_EVERY / 2 and min(s for s, _ in fresh) > since):
                return t
    return None


async def change_run(lab, relay, echo, run):
    """One change: the figures of the recovery."""
    settled = await direct_since(lab, relay, echo, time.monotonic())
    if settled is None:
        raise Failed("no direct path before the change")
    await asyncio.sleep(1)
    await lab.change()
    t0 = time.monotonic()  # an echo sent from now on was sent after the change
    end = t0 + LIMIT
    back = None
    while back is None and time.monotonic() < end:
        await asyncio.sleep(0.05)
        back = next((got for sent, got in echo.rows if sent > t0), None)
    if back is None:
        raise Failed(f"run {run}: no traffic through the tunnel within {LIMIT:.0f} s")
    direct = await direct_since(lab, relay, echo, t0)
    # The longest a node showed "direct" after the change while nothing came through.
    stale = 0.0
    for name in ("a", "b"):
        left = next((t for t, p in lab.paths[name] if t > t0 and p != "direct"), back)
        if lab.path_at(name, t0) == "direct":
            stale = max(stale, min(left, back) - t0)
    figures = {"tunnel": back - t0, "direct": None if direct is None else direct - t0,
               "stale": stale}
    print(f"  run {run}: tunnel again after {figures['tunnel']:.2f} s, direct again "
          + ("never" if direct is None else f"after {figures['direct']:.2f} s")
          + f", \"direct\" shown while dead {stale:.2f} s", flush=True)
    return figures


def summary(case, runs):
    tunnels = [r["tunnel"] for r in runs]
    directs = [r["direct"] for r in runs if r["direct"] is not None]
    print(f"  {case.name}: {len(runs)} runs: tunnel again within 2 s in "
          f"{sum(t <= 2 for t in tunnels)}/{len(runs)} (median {statistics.median(tunnels):.2f} s,"
          f" longest {max(tunnels):.2f} s); direct again within 3 s in "
          f"{sum(d <= 3 for d in directs)}/{len(runs)}"
          + (f" (median {statistics.median(directs):.2f} s)" if directs else "")
          + f"; longest \"direct\" while dead {max(r['stale'] for r in runs):.2f} s", flush=True)


async def run_case(build, work, case, runs):
    lab = NatLab(build, work, case)
    try:
        await lab.start()
        lab.watch_paths()
        a, b = lab.nodes["a"], lab.nodes["b"]
        wrong = await a.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24")
        replies = await lab.connect(wrong["error"]["detail"])
        if any("result" not in r for r in replies.values()):
            raise Failed(f"connect: {replies}")
        joined = time.monotonic()
        if not await lab.meshed():
            raise Failed("the nodes do not list each other")
        for node in (a, b):
            await node.call("filter", incoming=True, tcp=[])

        if case.expect == "relay":
            relayed = [False]
            end = joined + SETTLE
            while time.monotonic() < end:
                await asyncio.sleep(0.1)
                relayed[0] = relayed[0] or lab.both("relay", time.monotonic())
                if any(lab.path_at(n, time.monotonic()) == "direct" for n in ("a", "b")):
                    raise Failed("a direct path through a NAT that gives each destination a "
                                 "new port")
            if not relayed[0]:
                raise Failed("the pair never showed \"relay\"")
            print(f"  relay, no direct path in {SETTLE:.0f} s", flush=True)
            return

        first = None
        while first is None and time.monotonic() < joined + LIMIT:
            await asyncio.sleep(0.02)
            first = next((t for t, _ in lab.paths["a"] + lab.paths["b"]
                          if lab.both("direct", t)), None)
        if first is None:
            raise Failed(f"no direct path within {LIMIT:.0f} s")
        listed = max(next(t for t, p in lab.paths[n] if p is not None) for n in ("a", "b"))
        print(f"  direct {first - joined:.2f} s after both connected "
              f"({first - listed:.2f} s after the second listed its peer)", flush=True)

        relay = await lab.program("hub", "relay_watch", RELAY_ADMIN)
        b_address = b.state["node"]["address"]
        await lab.program("b", "echo_server", b_address, ECHO_PORT)
        echo = await lab.program("a", "echo_client", b_address, ECHO_PORT, ECHO_EVERY)
        if await direct_since(lab, relay, echo, time.monotonic()) is None:
            raise Failed("the echoes do not take the direct path")
        if not case.b:
            # Between two LAN addresses the bridge forwards the echoes; through
            # the router's public address (which answers too, with NAT
            # loopback) they reach the router itself.
            counter = ["cat", "/sys/class/net/lan0/statistics/rx_packets"]
            before = int(lab.run_in("ra", counter))
            await asyncio.sleep(2)
            through = int(lab.run_in("ra", counter)) - before
            print(f"  2 s of echoes: {through} packets went through the router", flush=True)
            if through > 2 / ECHO_EVERY / 2:
                raise Failed("the pair's traffic goes through the router's public address")
        if case.change:
            summary(case, [await change_run(lab, relay, echo, run + 1) for run in range(runs)])
    finally:
        await lab.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=1, help="changes per change case")
    parser.add_argument("cases", nargs="*", help="default: every case")
    args = parser.parse_intermixed_args()
    reason = can_run_system(args.build)
    if reason:
        print("skipped: " + reason, flush=True)
        return SKIP
    by_name = {c.name: c for c in CASES}
    unknown = [n for n in args.cases if n not in by_name]
    if unknown:
        sys.exit(f"unknown cases: {unknown}; the cases: {list(by_name)}")
    failed, ran = [], 0
    for case in [by_name[n] for n in args.cases] or CASES:
        lacking = missing(case)
        if lacking:
            print(f"case {case.name}: skipped: {lacking}", flush=True)
            continue
        ran += 1
        print(f"case {case.name}: a behind {case.a}, b "
              + (f"behind {case.b}" if case.b else "on a's LAN"), flush=True)
        with tempfile.TemporaryDirectory(prefix="brisel-nat-lab.") as work:
            try:
                asyncio.run(run_case(args.build, work, case, args.runs))
            except (Failed, RuntimeError, asyncio.TimeoutError) as e:
                print(f"  FAILED: {e}", flush=True)
                show_tails(work)
                failed.append(case.name)
    if failed:
        print("failed cases: " + " ".join(failed), flush=True)
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
