#!/usr/bin/env python3
"""brisel.exe -session -system under Wine, connected beside a Linux node.

  wine_system_test.py BRISEL_EXE WINTUN_DLL DNS_HOLDER_EXE ZONE_LOOKUP_EXE NATIVE_BUILD EMULATOR...

Runs in a Wine prefix of its own whose iphlpapi.dll and dnsapi.dll are the
tests' stand-ins (scripts/with-wine-standins.sh), with the stand-in
wintun.dll beside brisel.exe; the tools' servers and the Linux node come
from the native build NATIVE_BUILD. Topology (scripts/system_subnet.py's
network namespaces, made and removed here):

    hub: control-server, relay-server
       |                                  |
    ns a: brisel -session -system       ns b: brisel.exe -session -system
          -dns-routed, orna0                  [-dns-routed] under Wine; its stand-in
                                              adapter's packets cross into win0, a TUN
                                              device with the address the node wrote
                                              (wine_adapter_bridge.py): the programs
                                              of ns b are the programs of "Windows"

For each variant, -dns-routed first, then -system:
  - a "connect" with a wrong network fails with network_mismatch (-dns-routed),
    one while another process holds the system-wide DNS lock with dns_failed
    "busy" (-system); neither makes an adapter
  - connected: the adapter with the fixed name, tunnel type and GUID; the
    address row the node wrote (its address, the subnet's prefix length, an
    infinite lifetime, preferred) and the interface row read and written back
    with only the MTU (1352) and the site prefix length (0) changed; the
    state names "Orna" and the closed filter
  - the filter: a TCP port of "Windows" that is not listed stays closed to
    the Linux node, a listed one opens after "filter", another stays closed;
    a reply to "Windows"' own UDP datagram gets in, others do not
  - traffic both ways: pings each way, TCP from a "Windows" program out
  - -system: the rule under the fixed key with its five values, honoured by
    lookups of the zone through the DNS client (another name: 9003), and the
    firewall rule's steps traced; -dns-routed writes no rule and takes no lock
  - "disconnect": the adapter closed before the DNS configuration is removed,
    the rule gone and the zone's lookups failing
  - connected again, the end of input ends the node with exit 0, leaving no
    adapter, no rule and no lock

Exit 77 (a skip) without root, network namespaces, /dev/net/tun or the
native build. Every wait is bounded; only the checks that a packet is
dropped wait out a short limit.
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../scripts"))
from subnet_host import DOMAIN, show_tails, until  # noqa: E402
from system_subnet import DID, SUBNET, SystemSubnet, can_run, ip  # noqa: E402

SKIP = 77
LIMIT = 45  # seconds for any one step; far beyond what a slow machine needs
DROPPED = 2.0  # seconds a packet that should be dropped is given to arrive anyway
GUID = "{AA1A1EFE-C801-4794-9D38-188DE934BC65}"
LUID = "0x0006000001000000"  # the stand-in adapter's
RULE = ("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
        "{7774CED7-906C-40CF-8FAD-1C7EF54F81BF}")
TUN = "win0"
MTU = 1352


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def win(path):
    return "Z:" + path.replace("/", "\\")


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if line.strip()]


def in_order(lines, wanted):
    """Whether every line of `wanted` comes in `lines`, in that order."""
    at = 0
    for line in lines:
        if at < len(wanted) and line.startswith(wanted[at]):
            at += 1
    return at == len(wanted)


class Windows:
    """What Wine's side of the test sees: the stand-ins' log, the adapter's
    bridge into ns b, the registry and the DNS client."""

    def __init__(self, net, emulator, tools, work):
        self.net, self.emulator, self.work = net, emulator, work
        self.holder, self.lookup_exe = tools
        self.log = os.path.join(work, "standin.log")
        self.marker = os.path.join(work, "adapter-open")
        self.procs = []

    def environ(self, port):
        os.environ.update(BRISEL_STANDIN_LOG=win(self.log), BRISEL_WINTUN_MARKER=win(self.marker),
                          BRISEL_WINTUN_PEER=str(port))

    def move_server(self):
        """Restarts the prefix's wineserver, with Wine's own services, in ns b:
        Wine makes every socket in its server, so the server's namespace is the
        one every Windows program's traffic is in."""
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        # Not to a pipe: the server and the services keep what they were given open.
        lib = os.path.join(here, "../../scripts/lib/wine.sh")
        subprocess.run(self.net.in_ns("b", ["bash", "-c", '. "$0" && wine_serve', lib]),
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=LIMIT)

    def start_bridge(self):
        argv = [sys.executable, os.path.join(here, "testing", "wine_adapter_bridge.py"), TUN, self.log]
        proc = subprocess.Popen(self.net.in_ns("b", argv), stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline().split()
        check(line[:1] == ["bridge"], f"the adapter's bridge did not start: {line}")
        ip("link", "set", TUN, "up", ns=self.net.ns("b"))
        return int(line[1])

    def adapters_left(self):
        """How many adapters the stand-in made and never closed."""
        calls = lines_of(self.log)
        return sum(c.startswith("create ") for c in calls) - calls.count("close Orna")

    def mark(self):
        return len(lines_of(self.log))

    def since(self, mark):
        return lines_of(self.log)[mark:]

    def attach(self, address, prefix, mtu):
        """Gives win0 the row the node wrote, as Windows would its adapter."""
        ns = self.net.ns("b")
        ip("addr", "add", f"{address}/{prefix}", "dev", TUN, ns=ns)
        ip("link", "set", TUN, "mtu", str(mtu), ns=ns)

    def detach(self):
        ip("addr", "flush", "dev", TUN, ns=self.net.ns("b"))

    async def run(self, argv):
        """Runs a Windows program in ns b to its end: its exit code and output."""
        proc = await asyncio.create_subprocess_exec(
            *self.net.in_ns("b", self.emulator + argv), stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
        out, _ = await asyncio.wait_for(proc.communicate(), LIMIT)
        return proc.returncode, out.decode(errors="replace").strip()

    async def rule(self):
        """The values of the node's rule as {name: (type, data)}; None without it."""
        code, out = await self.run(["reg", "query", RULE])
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            if line.startswith(" ") and line.strip():
                name, kind, data = (line.strip().split(None, 2) + [""])[:3]
                values[name] = (kind, data)
        return values

    async def lookup(self, name):
        """The DNS client's answer for `name` in ns b: "ok ADDRESS..." or the failure."""
        return (await self.run([self.lookup_exe, name]))[1]

    async def hold_lock(self):
        """Another process holding the system-wide DNS lock; it and its release file."""
        ready, release = os.path.join(self.work, "ready"), os.path.join(self.work, "release")
        proc = subprocess.Popen(self.emulator + [self.holder, win(ready), win(release), "60000",
                                                 "release"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        for _ in range(LIMIT * 20):
            if os.path.exists(ready):
                return proc, release
            check(proc.poll() is None, "the DNS lock's holder ended before taking the lock")
            await asyncio.sleep(0.05)  # polling the condition, bounded above
        raise Failure("the DNS lock's holder did not take the lock")

    async def lock_is_free(self):
        """Whether another process can take the system-wide DNS lock at once."""
        probe = os.path.join(self.work, "probe")
        code, _ = await self.run([self.holder, win(probe), win(probe), "0", "release"])
        if os.path.exists(probe):
            os.remove(probe)
        return code == 0

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        subprocess.run(["wineserver", "-k"], capture_output=True)


def stderr_lines(node):
    return lines_of(os.path.join(node.work, node.name + ".err"))


async def connect(node, network, windows, what):
    """A connect that reaches the connected state; checks the rows the node
    wrote and gives the node's address."""
    mark = windows.mark()
    reply = await asyncio.wait_for(
        node.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
    check("result" in reply, f"{what}: connect: {reply}")
    state = reply["result"]
    check(state.get("interface") == "Orna" and
          state.get("filter") == {"incoming": False, "tcp": []}, f"{what}: connected: {state}")
    address, prefix = state["node"]["address"], network.split("/")[1]
    rows = [line for line in windows.since(mark)
            if line.startswith(("create ", "InitializeUnicast", "CreateUnicast", "GetIp", "SetIp"))]
    check(rows == [
        f"create Orna Orna {GUID}",
        "InitializeUnicastIpAddressEntry",
        f"CreateUnicastIpAddressEntry family=2 address={address} prefix={prefix} luid={LUID} "
        "index=0 valid=4294967295 preferred=4294967295 dad=4 prefixorigin=16 suffixorigin=16 "
        "skipassource=0 -> 0",
        f"GetIpInterfaceEntry family=2 luid={LUID} index=0 -> 0 mtu=65535 site=64",
        f"SetIpInterfaceEntry family=2 luid={LUID} index=17 mtu={MTU} site=0 "
        "changed=SitePrefixLength,NlMtu -> 0",
    ], f"{what}: the adapter and the rows the node wrote: {rows}")
    windows.attach(address, prefix, MTU)
    return address


async def check_traffic(net, node, address, linux, what):
    """The filter and traffic both ways between "Windows" (ns b) and the Linux node."""
    ping = ["ping", "-c", "1", "-W", "5"]
    for src, dst in (("b", linux), ("a", address)):
        r = await asyncio.create_subprocess_exec(*net.in_ns(src, ping + [dst]),
                                                 stdout=asyncio.subprocess.DEVNULL)
        check(await asyncio.wait_for(r.wait(), LIMIT) == 0, f"{what}: ping from {src} to {dst}")

    servers = [await net.start_listener("b", "tcp_server", address, port) for port in (8080, 8081)]
    try:
        shut = await net.run_program("a", "tcp_client", address, 8080, DROPPED)
        check(shut == "failed: TimeoutError", f"{what}: unlisted port 8080: {shut}")
        filtered = await node.call("filter", incoming=False, tcp=[8080])
        check(filtered.get("result", {}).get("filter") == {"incoming": False, "tcp": [8080]},
              f"{what}: filter: {filtered}")
        opened = await net.run_program("a", "tcp_client", address, 8080, 10)
        check(opened == "lennut eht hguorht", f"{what}: listed port 8080: {opened}")
        still = await net.run_program("a", "tcp_client", address, 8081, DROPPED)
        check(still == "failed: TimeoutError", f"{what}: unlisted port 8081: {still}")
    finally:
        for s in servers:
            s.kill()
            await s.wait()

    out = await net.run_program("b", "tcp_client", linux, 8090, 10)
    check(out == "lennut eht hguorht", f"{what}: TCP from Windows to the Linux node: {out}")
    got = await net.run_program("b", "udp_client", address, 5000, linux, 6000, DROPPED)
    check(got == "5000<-6000:reply hello", f"{what}: UDP at Windows: {got!r}")


async def check_dns(node, windows, linux, linux_fqdn, variant):
    """The rule and the zone's lookups while connected."""
    rule = await windows.rule()
    found = await windows.lookup(linux_fqdn)
    if variant == "routed":
        check(rule is None, f"-dns-routed wrote a rule: {rule}")
        check(found == "error win32:9003", f"-dns-routed: lookup without a rule: {found}")
        check(not any(line.startswith("net: configure:") for line in stderr_lines(node)),
              "-dns-routed configured Windows' DNS")
        check(await windows.lock_is_free(), "-dns-routed took the system-wide DNS lock")
        return
    check(rule == {"Version": ("REG_DWORD", "0x1"), "ConfigOptions": ("REG_DWORD", "0x8"),
                   "GenericDNSServers": ("REG_SZ", "127.0.0.1"),
                   "DisplayName": ("REG_SZ", "Orna Net"),
                   "Name": ("REG_MULTI_SZ", "." + DOMAIN)}, f"the rule: {rule}")
    own = f"{node.name}.{SUBNET}.{DOMAIN}"
    check(any(line.startswith(f"DnsQueryEx name={own} type=1 options=0x1008 server=127.0.0.1 -> 0")
              for line in lines_of(windows.log)), "the node's own check of its rule")
    check(found == f"ok {linux}", f"lookup of {linux_fqdn}: {found}")
    other = await windows.lookup("elsewhere.example.org")
    check(other == "error win32:9003", f"lookup of a name outside the zone: {other}")
    check(any(line.startswith("net: configure: firewall.add ") for line in stderr_lines(node)),
          "the firewall rule's addition is not traced")
    check(not await windows.lock_is_free(), "-system does not hold the system-wide DNS lock")


async def disconnect(node, windows, linux_fqdn, variant):
    mark, err_mark = windows.mark(), len(stderr_lines(node))
    gone = await asyncio.wait_for(node.call("disconnect"), LIMIT)
    check(gone.get("result", {}).get("phase") == "idle", f"{variant}: disconnect: {gone}")
    calls, diagnostics = windows.since(mark), stderr_lines(node)[err_mark:]
    check("close Orna" in calls, f"{variant}: disconnect left the adapter: {calls}")
    check(any(line.startswith("net: close: tun.Close ") for line in diagnostics),
          f"{variant}: the adapter's close is not traced: {diagnostics}")
    windows.detach()
    if variant == "routed":
        return
    # The adapter goes first, then the DNS configuration (the cleanup's flush
    # comes after the rule's removal).
    check(in_order(calls, ["close Orna", "DnsFlushResolverCache -> 1"]),
          f"teardown order in the calls: {calls}")
    check(in_order(diagnostics, ["net: close: tun.Close ", "net: cleanup: firewall.remove "]),
          f"teardown order in the diagnostics: {diagnostics}")
    check(await windows.rule() is None, "the rule outlived the disconnect")
    found = await windows.lookup(linux_fqdn)
    check(found == "error win32:9003", f"lookup after the disconnect: {found}")


async def variant_run(net, windows, linux, exe, emulator, variant, network):
    """One Windows node from its start to its exit."""
    flags = ["-system", "-dns-routed"] if variant == "routed" else ["-system"]
    node = await net.start_node("b", variant, emulator + [exe] + flags, ready_within=LIMIT)
    mark = windows.mark()
    if variant == "routed":
        wrong = await asyncio.wait_for(
            node.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24"), LIMIT)
        check(wrong.get("error") == {"code": "network_mismatch", "detail": network},
              f"connect with a wrong network: {wrong}")
        check(not windows.since(mark), f"a mismatched connect made an adapter: {windows.since(mark)}")
    else:
        holder, release = await windows.hold_lock()
        busy = await asyncio.wait_for(
            node.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
        error = busy.get("error", {})
        check(error.get("code") == "dns_failed" and error.get("detail", "").startswith("busy: "),
              f"connect while another process holds the DNS lock: {busy}")
        check(not windows.since(mark), "a connect without the DNS lock made an adapter")
        open(release, "w").close()
        check(holder.wait(LIMIT) == 0, "the DNS lock's holder failed")

    address = await connect(node, network, windows, variant)
    peered = await until([node, linux], lambda: "a" in node.peer_names() and
                         variant in linux.peer_names(), LIMIT)
    check(peered, f"{variant}: peers: {node.peer_names()}, a: {linux.peer_names()}")
    linux_address = linux.state["node"]["address"]
    linux_fqdn = next(p["fqdn"] for p in node.peers() if p["name"] == "a")
    await check_traffic(net, node, address, linux_address, variant)
    await check_dns(node, windows, linux_address, linux_fqdn, variant)
    await disconnect(node, windows, linux_fqdn, variant)

    await connect(node, network, windows, variant + " again")
    code = await node.close()
    check(code == 0, f"{variant}: exit code {code}")
    check(windows.adapters_left() == 0 and not os.path.exists(windows.marker),
          f"{variant}: an adapter outlived the process: {lines_of(windows.log)}")
    check(await windows.rule() is None, f"{variant}: a rule outlived the process")
    check(await windows.lock_is_free(), f"{variant}: the DNS lock outlived the process")
    check(not node.noise, f"{variant}: lines other than JSON: {node.noise}")
    windows.detach()


async def run(exe, tools, native, emulator, work):
    net = SystemSubnet(native, work, {"a": ["-dns-routed"]})
    windows = Windows(net, emulator, tools, work)
    listeners = []
    try:
        await net.start(native=["a"])
        linux = net.nodes["a"]
        windows.move_server()
        windows.environ(windows.start_bridge())
        wrong = await asyncio.wait_for(
            linux.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24"), LIMIT)
        network = wrong.get("error", {}).get("detail", "")  # network_mismatch names the subnet's
        reply = await asyncio.wait_for(
            linux.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
        check("result" in reply, f"the Linux node's connect: {reply}")
        # The Linux node takes everything: the filter under test is Windows'.
        await linux.call("filter", incoming=True)
        address = linux.state["node"]["address"]
        listeners.append(await net.start_listener("a", "tcp_server", address, 8090))
        listeners.append(await net.start_listener("a", "udp_echo", address, 6000))
        for variant in ("routed", "windows"):
            await variant_run(net, windows, linux, exe, emulator, variant, network)
        print(f"ok: {network}; connected, filtered and cleaned up in both variants")
        return 0
    except (Failure, RuntimeError) as e:
        print("FAIL: " + str(e), file=sys.stderr)
        return 1
    finally:
        for p in listeners:
            p.kill()
            await p.wait()
        windows.close()
        await net.close()


def main():
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    exe, dll, holder, lookup, native = sys.argv[1:6]
    emulator = sys.argv[6:]
    if not os.environ.get("WINEPREFIX"):
        print("WINEPREFIX must name a throwaway Wine prefix", file=sys.stderr)
        return 1
    reason = can_run(native)
    if reason:
        print("skipped: " + reason)
        return SKIP
    work = tempfile.mkdtemp(prefix="brisel-wine-system.")
    try:
        # wintun.dll is looked for only beside the program: both go in one folder.
        shutil.copy(exe, os.path.join(work, "brisel.exe"))
        shutil.copy(dll, os.path.join(work, "wintun.dll"))
        code = asyncio.run(run(os.path.join(work, "brisel.exe"), (holder, lookup), native,
                               emulator, work))
        if code:
            show_tails(work)
        return code
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
