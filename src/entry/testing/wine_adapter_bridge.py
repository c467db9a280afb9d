#!/usr/bin/env python3
"""The Windows side of the stand-in adapter: a TUN device in this network
namespace that carries the packets of the wintun.dll stand-in, so that the
ordinary programs of the namespace are the programs of "Windows".

  wine_adapter_bridge.py TUN_NAME STANDIN_LOG

Prints "bridge PORT" once the device and a UDP socket on 127.0.0.1:PORT are
made; the node under Wine is started with BRISEL_WINTUN_PEER=PORT. Every
datagram that reaches the port (a packet the node writes into its adapter)
is written to the device; every packet read from the device goes to the
adapter session's own port, which the stand-in logs as "session PORT" in
STANDIN_LOG (the newest such line: each adapter has a session of its own).
Runs until killed. Linux only, with the right to make a TUN device.
"""
import fcntl
import os
import select
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def session_port(log):
    """The port of the newest adapter session, or None before the first."""
    try:
        with open(log, errors="replace") as f:
            ports = [line.split()[1] for line in f if line.startswith("session ")]
    except OSError:
        return None
    return int(ports[-1]) if ports else None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    name, log = sys.argv[1], sys.argv[2]
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    print("bridge", udp.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([tun, udp], [], [])
        if udp in ready:
            os.write(tun, udp.recv(65535))
        if tun in ready:
            packet = os.read(tun, 65535)
            port = session_port(log)
            if port:
                udp.sendto(packet, ("127.0.0.1", port))


if __name__ == "__main__":
    sys.exit(main())
