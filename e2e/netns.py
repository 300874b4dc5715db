"""Network namespaces for end-to-end tests: made by the test, reached from the test itself,
and deleted by it. Needs root."""

import ctypes
import os
import socket
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


class Namespace:
    def __init__(self, name):
        self.name = name
        _run("ip", "netns", "add", name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def ip(self, *args, check=True):
        return _run("ip", "-n", self.name, *args, check=check)

    def connect(self, host, port, timeout=30):
        """A TCP connection made from inside the namespace (its loopback is its own)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return socket.create_connection((host, port), timeout=timeout)
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def delete(self):
        _run("ip", "netns", "del", self.name, check=False)
