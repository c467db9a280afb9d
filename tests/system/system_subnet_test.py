#!/usr/bin/env python3
"""Two `brisel -session -system` nodes on Linux, each in a network namespace
of its own, and ordinary programs talking through their TUN devices.

  system_subnet_test.py BUILD_DIR

The topology (three network namespaces, the servers in one) is
scripts/system_subnet.py's.

Checks, in order: a "connect" with the wrong network fails with
network_mismatch naming the subnet's; both nodes connect with the right one
and report "orna0" and the initial filter; b's filter drops a SYN to a port
it does not list and, after "filter" lists it, lets a TCP exchange through
(a port still unlisted stays shut); 32 MB cross from a to b and back byte
for byte over TCP, in runs larger than the MTU on both devices (the
offloads: a's orna0 hands out runs, b's takes joined ones, and the reverse
on the way back); a UDP reply reaches b only on the flow
b's own datagram opened, not on another port (the 60 s lifetime of such a
flow is stepped by hand in filter_test); both nodes answer the zone's names
on 127.0.0.1:53 in their namespace; "disconnect" removes a's TUN device; a
device removed from outside ends a's next connection with interface_lost;
and the end of input removes b's and exits 0.

Exit 77 (a skip) without root, network namespaces, /dev/net/tun or the
built binaries. Every wait is bounded; only the checks that a packet is
dropped wait out a short limit.
"""
import asyncio
import os
import shutil
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
from subnet_host import DOMAIN, show_tails, until  # noqa: E402
from system_subnet import DID, SUBNET, SystemSubnet, can_run, ip  # noqa: E402

SKIP = 77
LIMIT = 30  # seconds for a join; far beyond what a slow machine needs
DROPPED = 2.0  # seconds a packet that should be dropped is given to arrive anyway
TRANSFER = 32 << 20  # bytes a to b and back
MTU = 1352


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def dns_query(name):
    """A DNS query for the A record of `name`, id 0x4242."""
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


def dns_addresses(answer):
    """The A records' addresses of a DNS answer (compressed names assumed)."""
    count = struct.unpack(">H", answer[6:8])[0]
    at = 12
    while answer[at]:
        at += answer[at] + 1
    at += 5
    out = []
    for _ in range(count):
        at += 2 if answer[at] & 0xC0 else 0  # the pointer to the question's name
        rtype, _, _, length = struct.unpack(">HHIH", answer[at:at + 10])
        at += 10
        if rtype == 1:
            out.append(socket.inet_ntoa(answer[at:at + length]))
        at += length
    return out


async def resolve(net, which, name):
    """The addresses that 127.0.0.1:53 of `which` gives for `name`."""
    code = f"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(bytes.fromhex("{dns_query(name).hex()}"), ("127.0.0.1", 53))
print(s.recv(512).hex())
"""
    proc = await asyncio.create_subprocess_exec(*net.in_ns(which, [sys.executable, "-c", code]),
                                                stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(proc.communicate(), 10)
    return dns_addresses(bytes.fromhex(out.decode().strip())) if out.strip() else []


async def run(build, work):
    net = SystemSubnet(build, work, {"b": ["-dns-routed"]})
    listeners = []
    try:
        await net.start()
        a, b = net.nodes["a"], net.nodes["b"]
        nodes = [a, b]
        wrong = await asyncio.wait_for(
            a.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24"), LIMIT)
        check(wrong.get("error", {}).get("code") == "network_mismatch",
              f"connect with a wrong network: {wrong}")
        network = wrong["error"]["detail"]
        check(not net.link_exists("a", "orna0"), "a failed connect left orna0 behind")

        for name, reply in (await net.connect(network)).items():
            check("result" in reply, f"{name} connect: {reply}")
            state = reply["result"]
            check(state.get("interface") == "orna0" and
                  state.get("filter") == {"incoming": False, "tcp": []},
                  f"{name} connected state: {state}")
        check(await net.meshed(), f"peers: a {a.peer_names()}, b {b.peer_names()}")
        addr = {n.name: n.state["node"]["address"] for n in nodes}
        prefix = network.split("/")[1]
        for n in nodes:
            found = net.link_addresses(n.name, "orna0")
            check(found == [f"{addr[n.name]}/{prefix}"], f"{n.name}'s orna0 addresses: {found}")

        # TCP into b: shut until listed.
        for port in (8080, 8081):
            listeners.append(await net.start_listener("b", "tcp_server", addr["b"], port))
        shut = await net.run_program("a", "tcp_client", addr["b"], 8080, DROPPED)
        check(shut == "failed: TimeoutError", f"unlisted port 8080: {shut}")
        filtered = await b.call("filter", incoming=False, tcp=[8080])
        check(filtered.get("result", {}).get("filter") == {"incoming": False, "tcp": [8080]},
              f"filter: {filtered}")
        opened = await net.run_program("a", "tcp_client", addr["b"], 8080, 10)
        check(opened == "lennut eht hguorht", f"listed port 8080: {opened}")
        still = await net.run_program("a", "tcp_client", addr["b"], 8081, DROPPED)
        check(still == "failed: TimeoutError", f"unlisted port 8081: {still}")

        # A large transfer both ways, byte for byte, through the offloads.
        await b.call("filter", incoming=False, tcp=[8080, 9000])
        before = {n.name: net.link_counters(n.name, "orna0") for n in nodes}
        listeners.append(await net.start_listener("b", "tcp_echo", addr["b"], 9000))
        moved = await net.run_program("a", "tcp_transfer", addr["b"], 9000, TRANSFER, limit=120)
        check(moved == f"{TRANSFER} same", f"32 MB to b and back: {moved}")
        for n in nodes:
            after = net.link_counters(n.name, "orna0")
            for way in ("tx", "rx"):
                packets = after[way]["packets"] - before[n.name][way]["packets"]
                size = (after[way]["bytes"] - before[n.name][way]["bytes"]) / max(packets, 1)
                check(size > MTU, f"{n.name}'s orna0 {way}: {packets} packets of {size:.0f} bytes "
                      f"on average: no runs larger than the MTU")

        # UDP: a takes everything; b only replies on the flow it opened.
        await a.call("filter", incoming=True)
        listeners.append(await net.start_listener("a", "udp_echo", addr["a"], 6000))
        got = await net.run_program("b", "udp_client", addr["b"], 5000, addr["a"], 6000, DROPPED)
        check(got == "5000<-6000:reply hello", f"UDP at b: {got!r}")

        # The zone's names on 127.0.0.1:53 in both namespaces (mode values 1 and 2).
        for n in nodes:
            for other in nodes:
                found = await resolve(net, n.name, f"{other.name}.{SUBNET}.{DOMAIN}")
                check(found == [addr[other.name]], f"{n.name} resolves {other.name}: {found}")

        # The interface goes with the connection, and with the process.
        gone = await a.call("disconnect")
        check(gone.get("result", {}).get("phase") == "idle", f"disconnect: {gone}")
        check(not net.link_exists("a", "orna0"), "orna0 outlived a's disconnect")
        check(net.link_exists("b", "orna0"), "b lost orna0 early")

        # A device removed from outside ends the connection with interface_lost.
        again = await asyncio.wait_for(
            a.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
        check("result" in again, f"a's second connect: {again}")
        ip("link", "del", "orna0", ns=net.ns("a"))
        lost = await until([a], lambda: a.state.get("phase") == "idle", LIMIT)
        check(lost and a.state.get("error") == {"code": "interface_lost"},
              f"a after its orna0 was removed: {a.state}")
        codes = await asyncio.gather(*(n.close() for n in nodes))
        check(codes == [0, 0], f"exit codes {codes}")
        check(not net.link_exists("b", "orna0"), "orna0 outlived b's process")
        check(not a.noise and not b.noise, f"lines other than JSON: {a.noise + b.noise}")
        print(f"ok: {network}, a {addr['a']}, b {addr['b']}")
        return 0
    except (Failed, RuntimeError) as e:
        print("FAIL: " + str(e), file=sys.stderr)
        return 1
    finally:
        for p in listeners:
            p.kill()
            await p.wait()
        await net.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    reason = can_run(build)
    if reason:
        print("skipped: " + reason)
        return SKIP
    work = tempfile.mkdtemp(prefix="brisel-system-subnet.")
    try:
        code = asyncio.run(run(build, work))
        if code:
            show_tails(work)
        return code
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
