#!/usr/bin/env python3
"""Calls one bound method of a headless client over its bridge and prints the answer.

usage: bridge_call.py ws://127.0.0.1:PORT/bridge TOKEN METHOD [ARG ...]

Each ARG is a JSON value (a text must be quoted: '"alice"'). Prints the result as JSON and
exits 0, or prints the error text to standard error and exits 1. Standard library only.
"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.parse


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def send_text(sock, text):
    payload = text.encode()
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    mask = os.urandom(4)
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def recv_text(sock):
    first, second = recv_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", recv_exact(sock, 8))[0]
    payload = recv_exact(sock, length)
    if first & 0x0F == 0x8:
        raise ConnectionError("connection closed by the client")
    return payload.decode()


def call(url, token, method, args):
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    target = parts.path + "?token=" + urllib.parse.quote(token)
    sock.sendall((f"GET {target} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            break
        response += chunk
    status = response.split(b"\r\n", 1)[0].decode(errors="replace")
    if " 101 " not in status:
        body = response.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")
        raise ConnectionError(f"{status}: {body}")
    send_text(sock, json.dumps({"id": 1, "method": method, "args": args}))
    while True:
        answer = json.loads(recv_text(sock))
        if answer.get("id") == 1:
            return answer


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    url, token, method = sys.argv[1:4]
    args = [json.loads(a) for a in sys.argv[4:]]
    answer = call(url, token, method, args)
    if "error" in answer:
        print(answer["error"], file=sys.stderr)
        return 1
    print(json.dumps(answer["result"], ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
