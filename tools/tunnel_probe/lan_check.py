#!/usr/bin/env python3
"""Traffic for the end-to-end run: what a LAN game does on the virtual LAN, from inside a
client's network namespace (ip netns exec NS lan_check.py ...).

  tcp-serve ADDRESS PORT            accept one connection, print "<bytes> <sha256>" of it
  tcp-send ADDRESS PORT BYTES       send BYTES random bytes, print "<bytes> <sha256>"
  udp-listen PORT OUT               append every datagram received on PORT to OUT, a line each
  udp-broadcast ADDRESS PORT TEXT   send TEXT to a broadcast ADDRESS
  udp-raw SOURCE DEST PORT TEXT     send TEXT in a hand-made IPv4/UDP packet from SOURCE
                                    (any address, also one that is not ours) to DEST
"""

import hashlib
import os
import socket
import struct
import sys


def tcp_serve(address, port):
    with socket.create_server((address, int(port))) as server:
        print("listening", flush=True)
        conn, _ = server.accept()
        digest, total = hashlib.sha256(), 0
        with conn:
            while chunk := conn.recv(65536):
                digest.update(chunk)
                total += len(chunk)
    print(total, digest.hexdigest(), flush=True)


def tcp_send(address, port, size):
    data = os.urandom(int(size))
    with socket.create_connection((address, int(port)), timeout=30) as conn:
        conn.sendall(data)
    print(len(data), hashlib.sha256(data).hexdigest(), flush=True)


def udp_listen(port, out):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", int(port)))
        with open(out, "a", buffering=1) as lines:
            lines.write("listening\n")
            while True:
                data, (source, _) = sock.recvfrom(2048)
                lines.write(f"{source} {data.decode(errors='replace')}\n")


def udp_broadcast(address, port, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.sendto(text.encode(), (address, int(port)))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def udp_raw(source, dest, port, text):
    payload = text.encode()
    src, dst = socket.inet_aton(source), socket.inet_aton(dest)
    udp_length = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_length)
    udp = struct.pack("!HHHH", 40000, int(port), udp_length, 0) + payload
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_length, 0, 0, 64,
                         socket.IPPROTO_UDP, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    # IPPROTO_RAW sends the header as written: the kernel keeps the source address.
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as sock:
        sock.sendto(header + udp, (dest, 0))


COMMANDS = {
    "tcp-serve": (tcp_serve, 2),
    "tcp-send": (tcp_send, 3),
    "udp-listen": (udp_listen, 2),
    "udp-broadcast": (udp_broadcast, 3),
    "udp-raw": (udp_raw, 4),
}

if __name__ == "__main__":
    command = COMMANDS.get(sys.argv[1] if len(sys.argv) > 1 else "")
    if not command or len(sys.argv) - 2 != command[1]:
        sys.exit(__doc__)
    command[0](*sys.argv[2:])
