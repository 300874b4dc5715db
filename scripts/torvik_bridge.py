"""A client of the headless client's bridge: one WebSocket connection that calls bound
methods by name and keeps the events the client sends ("peer:joined", "peer:left", ...).

    with Bridge("ws://127.0.0.1:PORT/bridge", TOKEN) as app:
        result = app.call("Login", "alice", "secret")   # raises BridgeError with its text
        event = app.wait_event("peer:joined", timeout=30)

Standard library only. Calls may come from several threads at once; answers are matched
to their calls by id.
"""
import base64
import itertools
import json
import os
import socket
import struct
import threading
import urllib.parse


class BridgeError(Exception):
    """A bound method failed; the text is the client's error message, unchanged."""

    @property
    def text(self):
        return self.args[0]


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def _send_frame(sock, opcode, payload):
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    mask = os.urandom(4)
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def _recv_message(sock):
    """Returns the next text message; answers pings; raises ConnectionError on close."""
    message = b""
    while True:
        first, second = _recv_exact(sock, 2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", _recv_exact(sock, 2))[0]
        elif length == 127:
            length = struct.unpack("!Q", _recv_exact(sock, 8))[0]
        payload = _recv_exact(sock, length)
        opcode = first & 0x0F
        if opcode == 0x8:
            raise ConnectionError("connection closed by the client")
        if opcode == 0x9:
            _send_frame(sock, 0xA, payload)
            continue
        if opcode == 0xA:
            continue
        message += payload
        if first & 0x80:
            return message.decode()


SUBPROTOCOL = "torvik-bridge"


def handshake(sock, url, token):
    """Upgrades a connected socket to the bridge's WebSocket.

    The token travels as the second of the offered subprotocols, never in the request line
    (which ends up in logs and histories); the bridge answers with SUBPROTOCOL alone.
    """
    parts = urllib.parse.urlsplit(url)
    key = base64.b64encode(os.urandom(16)).decode()
    host = parts.netloc.rsplit("@", 1)[-1]
    sock.sendall((f"GET {parts.path or '/'} HTTP/1.1\r\nHost: {host}\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Protocol: {SUBPROTOCOL}, {token}\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(1)  # byte by byte: nothing of the first message may be swallowed
        if not chunk:
            break
        response += chunk
    status = response.split(b"\r\n", 1)[0].decode(errors="replace")
    if " 101 " not in status:
        body = response.split(b"\r\n\r\n", 1)[-1]
        try:
            body += sock.recv(4096)
        except OSError:
            pass
        body = body.decode(errors="replace")
        raise ConnectionError(f"{status}: {body}")
    headers = response.decode(errors="replace").lower()
    if f"\r\nsec-websocket-protocol: {SUBPROTOCOL}\r\n" not in headers:
        raise ConnectionError(f"the bridge did not answer with the {SUBPROTOCOL} subprotocol")


class Bridge:
    """A persistent connection to one client's bridge.

    connect: an optional function (host, port) -> connected socket, for a bridge that is
    reachable only in some other way (another network namespace).
    """

    def __init__(self, url, token, connect=None, timeout=60):
        parts = urllib.parse.urlsplit(url)
        connect = connect or (lambda host, port: socket.create_connection((host, port), timeout))
        self._sock = connect(parts.hostname, parts.port)
        self._sock.settimeout(None)
        handshake(self._sock, url, token)
        self._timeout = timeout
        self._ids = itertools.count(1)
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._answers = {}
        self._events = []
        self._closed = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._reader.join()

    def _read(self):
        try:
            while True:
                message = json.loads(_recv_message(self._sock))
                with self._cond:
                    if "event" in message:
                        self._events.append((message["event"], message.get("data", [])))
                    else:
                        self._answers[message.get("id")] = message
                    self._cond.notify_all()
        except (OSError, ConnectionError, ValueError) as error:
            with self._cond:
                self._closed = error
                self._cond.notify_all()

    def call(self, method, *args, timeout=None):
        """Calls a bound method; returns its result or raises BridgeError(text)."""
        call_id = next(self._ids)
        payload = json.dumps({"id": call_id, "method": method, "args": list(args)}).encode()
        with self._send_lock:
            _send_frame(self._sock, 0x1, payload)
        with self._cond:
            if not self._cond.wait_for(
                    lambda: call_id in self._answers or self._closed is not None,
                    timeout or self._timeout):
                raise TimeoutError(f"{method}: no answer")
            if call_id not in self._answers:
                raise ConnectionError(f"{method}: bridge closed: {self._closed}")
            answer = self._answers.pop(call_id)
        if "error" in answer:
            raise BridgeError(answer["error"])
        return answer.get("result")

    def events(self, name=None):
        """The events received so far (name, data list), oldest first."""
        with self._cond:
            return [e for e in self._events if name is None or e[0] == name]

    def wait_event(self, name, match=lambda data: True, timeout=None):
        """Waits for an event of that name whose data satisfies match; returns its data."""
        def found():
            for event, data in self._events:
                if event == name and match(data):
                    return data
            return None
        with self._cond:
            if not self._cond.wait_for(lambda: found() is not None or self._closed is not None,
                                       timeout or self._timeout):
                raise TimeoutError(f"no event {name}")
            data = found()
            if data is None:
                raise ConnectionError(f"bridge closed: {self._closed}")
            return data
