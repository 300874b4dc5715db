#!/usr/bin/env python3
"""Rooms end to end. Our service (with its relay) runs in one network namespace, two headless
clients in two others, each joined to the service's by a veth pair; the test drives the
clients through their bridges as the interface would:

  an account creates a room, a guest joins by the invite link, both adapters come up and each
  sees the other online with a measured round trip; TCP and a subnet broadcast cross the
  room; pause and resume; bad input gets its error and the client keeps serving; the service
  is killed and restarted 20 times and both clients come back each time without growing in
  descriptors or threads; kick (the link no longer admits), invited back, leave (adapter gone, descriptors and threads back
  to where they were), automatic sign-in after a client restart, the owner's leave deletes
  the room; a room whose owner runs out of money is paused by the service.

usage: rooms_e2e_test.py TORVIK TORVIK_SERVER      (root; exits 77 to skip otherwise)
"""
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from torvik_bridge import Bridge, BridgeError  # noqa: E402
from netns import Namespace  # noqa: E402

LAN_CHECK = os.path.join(ROOT, "tools", "tunnel_probe", "lan_check.py")
RTT = re.compile(r"^(<1ms|\d+ms)$")
SERVICE_IP = "10.202.0.1"
API_PORT = 18080  # the relay takes the next port
BRIDGE_PORT = 7300
RESTARTS = 20
# What a settled client may hold beyond the count it is compared with: one request to the
# service in flight (heartbeat, balance poll, status sync: a socket) and one ping of the ping
# task (a socket). A leak grows by at least one per room or per restart, far past this.
FD_SLACK = 2
THREAD_SLACK = 0
# What the first room starts and keeps for the rest of the run, whatever room comes next:
# the tunnel loop's name resolver (a scheduler of its own: epoll, eventfd and timerfd, and
# a thread) and the one thread of the tunnel runner's blocking pool.
FIRST_ROOM_FDS = 3
FIRST_ROOM_THREADS = 2



class Failure(Exception):
    pass


def wait_until(what, probe, ceiling=60, interval=0.2):
    """Polls probe() until it returns a true value, which it returns; fails after ceiling s."""
    deadline = time.monotonic() + ceiling
    last = None
    while True:
        try:
            last = probe()
            if last:
                return last
        except (BridgeError, OSError) as error:
            last = error
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what} (last: {last!r})")
        time.sleep(interval)


def run(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kwargs)


class Test:
    def __init__(self, client_bin, server_bin):
        self.client_bin = client_bin
        self.server_bin = server_bin
        self.work = tempfile.mkdtemp(prefix="rooms-e2e-")
        self.processes = []
        self.namespaces = []
        self.bridges = []
        self.ns_service = None
        self.ns = {}
        self.clients = {}
        self.apps = {}
        self.service = None

    # --- set-up and tear-down -------------------------------------------------------------

    def add_namespace(self, name):
        ns = Namespace(name)
        self.namespaces.append(ns)
        return ns

    def wire(self):
        """The service's address lives on its loopback; each client reaches it over a veth
        pair 10.201.N.1 <-> 10.201.N.2 and a host route."""
        tag = f"re{os.getpid()}"
        self.ns_service = self.add_namespace(tag + "s")
        self.ns = {"a": self.add_namespace(tag + "a"), "b": self.add_namespace(tag + "b")}
        self.ns_service.ip("addr", "add", SERVICE_IP + "/32", "dev", "lo")
        for n, key in enumerate(("a", "b"), start=1):
            ns = self.ns[key]
            host_side = f"{self.ns_service.name}v{n}"
            run("ip", "link", "add", host_side, "netns", self.ns_service.name, "type", "veth",
                "peer", "name", "eth0", "netns", ns.name)
            self.ns_service.ip("addr", "add", f"10.201.{n}.1/30", "dev", host_side)
            self.ns_service.ip("link", "set", host_side, "up")
            ns.ip("addr", "add", f"10.201.{n}.2/30", "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.ip("route", "add", SERVICE_IP + "/32", "via", f"10.201.{n}.1")

    def spawn(self, name, ns, argv, env=None):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        out = open(os.path.join(self.work, name + ".out"), "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", ns.name, *argv], stdout=out, stderr=log,
                                env={**os.environ, **(env or {})})
        self.processes.append(proc)
        return proc

    def start_service(self):
        self.service = self.spawn("service", self.ns_service, [
            self.server_bin, "serve", "--listen", f"{SERVICE_IP}:{API_PORT}", "--insecure-http",
            "--db", os.path.join(self.work, "data", "torvik.db"),
            "--config", os.path.join(self.work, "service.json")])
        out = os.path.join(self.work, "service.out")
        wait_until("the service listening", lambda: self.read(out).startswith("listening on "),
                   ceiling=30, interval=0.05)

    def start_client(self, key):
        env = {"XDG_CONFIG_HOME": os.path.join(self.work, "config-" + key),
               "TORVIK_API_URL": f"http://{SERVICE_IP}:{API_PORT}"}
        proc = self.spawn("client-" + key, self.ns[key],
                          [self.client_bin, "--headless", "--listen", f"127.0.0.1:{BRIDGE_PORT}"],
                          env)
        out = os.path.join(self.work, f"client-{key}.out")
        token = wait_until(f"client {key}'s bridge",
                           lambda: re.search(r"^token: (\S+)$", self.read(out), re.M),
                           ceiling=30, interval=0.05).group(1)
        app = Bridge(f"ws://127.0.0.1:{BRIDGE_PORT}/bridge", token, connect=self.ns[key].connect)
        self.bridges.append(app)
        self.clients[key] = proc
        self.apps[key] = app
        return proc

    def kill_client(self, key):
        self.apps[key].close()
        self.clients[key].kill()
        self.clients[key].wait()

    def stop(self, proc, name):
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        if status != 0:
            raise Failure(f"{name} exited with status {status} after SIGTERM")

    def cleanup(self):
        for app in self.bridges:
            try:
                app.close()
            except OSError:
                pass
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for ns in self.namespaces:
            ns.delete()
        shutil.rmtree(self.work, ignore_errors=True)

    def dump_logs(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log") or name.endswith(".out"):
                print(f"--- {name}")
                print(self.read(os.path.join(self.work, name)))

    @staticmethod
    def read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- observations -----------------------------------------------------------------------

    def status(self, key):
        return self.apps[key].call("GetStatus")

    def peer(self, key, username):
        for peer in self.status(key)["peers"] or []:
            if peer["username"] == username:
                return peer
        return None

    def sees_online(self, key, username):
        """The other member is online with a measured round trip."""
        peer = self.peer(key, username)
        return peer if peer and peer["online"] and RTT.match(peer["rtt"]) else None

    def sees_offline(self, key, username):
        peer = self.peer(key, username)
        return peer is not None and not peer["online"]

    def adapters(self, key):
        out = self.ns[key].ip("-o", "link", "show").stdout
        return re.findall(r"^\d+: (torvik\d+)[:@]", out, re.M)

    def counts(self, key):
        pid = self.clients[key].pid
        return (len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")))

    def holdings(self, key):
        """What the counts count: descriptor targets and thread names, for a failure."""
        pid = self.clients[key].pid
        fds, threads = [], []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                fds.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
        for task in os.listdir(f"/proc/{pid}/task"):
            threads.append(self.read(f"/proc/{pid}/task/{task}/comm").strip())
        return sorted(re.sub(r"\[\d+\]", "[]", f) for f in fds), sorted(threads)

    def settled_counts(self, key):
        """The lowest descriptor and thread counts over a few samples: what is left once the
        requests and pings in flight have ended."""
        samples = []
        for _ in range(10):
            samples.append(self.counts(key))
            time.sleep(0.2)
        return (min(s[0] for s in samples), min(s[1] for s in samples), self.holdings(key))

    def expect_counts_back(self, key, before, what, first_room=False):
        extra_fds = FD_SLACK + (FIRST_ROOM_FDS if first_room else 0)
        extra_threads = THREAD_SLACK + (FIRST_ROOM_THREADS if first_room else 0)

        def back():
            fds, threads = self.counts(key)
            return fds <= before[0] + extra_fds and threads <= before[1] + extra_threads
        try:
            wait_until(f"{what}: descriptors and threads of client {key} back", back, ceiling=30)
        except Failure:
            raise Failure(f"{what}: client {key} holds {self.counts(key)} (descriptors, threads)"
                          f" against {before[:2]} before; held before: {before[2]}; "
                          f"now: {self.holdings(key)}")

    def lan(self, key, *args, background=False, out=None):
        argv = ["ip", "netns", "exec", self.ns[key].name, sys.executable, LAN_CHECK, *args]
        if background:
            proc = subprocess.Popen(argv, stdout=out or subprocess.DEVNULL)
            self.processes.append(proc)
            return proc
        return run(*argv, timeout=120).stdout.strip()

    # --- the scenario -----------------------------------------------------------------------

    def main(self):
        os.makedirs(os.path.join(self.work, "data"), mode=0o700)
        with open(os.path.join(self.work, "service.json"), "w") as f:
            json.dump({
                "tariffs": [
                    {"id": "free", "name": "Бесплатный", "max_peers": 8, "bandwidth_bps": 0,
                     "price_per_minute": 0},
                    {"id": "paid", "name": "Платный", "max_peers": 8, "bandwidth_bps": 0,
                     "price_per_minute": 30},
                ],
                "charge_period_seconds": 1,
            }, f)
        self.wire()
        self.start_service()
        self.start_client("a")
        self.start_client("b")
        a, b = self.apps["a"], self.apps["b"]
        # B's counts before any room, once it has talked to the service (the first request
        # starts what every later one reuses).
        self.try_call(b, "GetTariffs")
        b_at_start = self.settled_counts("b")

        # Leaving with no room does nothing and succeeds.
        if b.call("LeaveRoom") is not None:
            raise Failure("LeaveRoom with no room answered something")

        # The owner: registers, creates a room and enters it.
        login_a = a.call("Register", "alice", "alice@example.org", "secret-123", "")
        if login_a["is_guest"] or not login_a["token"]:
            raise Failure(f"Register: {login_a}")
        # A little money: enough to resume a free room, gone within seconds in a paid one.
        self.credit("alice", "1.00")
        a.call("CreateRoom", "LAN party", "free", "")
        rooms = a.call("GetRooms")
        if len(rooms) != 1 or not rooms[0]["IsOwner"]:
            raise Failure(f"GetRooms after CreateRoom: {rooms}")
        room_id = rooms[0]["ID"]
        a_before_room = self.settled_counts("a")

        # A second SelectRoom while the first is still connecting: both go through, one after
        # the other, and one room with one adapter is the result.
        answers = []
        calls = [threading.Thread(target=lambda: answers.append(self.try_call(a, "SelectRoom",
                                                                              room_id)))
                 for _ in range(2)]
        for call in calls:
            call.start()
        for call in calls:
            call.join()
        if answers != [None, None]:
            raise Failure(f"two SelectRoom calls answered {answers}")
        room = a.call("GetCurrentRoom")
        if room["id"] != room_id or not room["invite_url"]:
            raise Failure(f"GetCurrentRoom: {room}")
        a_ip = room["virtual_ip"].split("/")[0]
        network = ipaddress.ip_interface(room["virtual_ip"]).network
        wait_until("A's adapter", lambda: len(self.adapters("a")) == 1)

        # The guest joins by the invite link; nobody signed in, so it signs in as a guest.
        login_b = b.call("JoinByInvite", room["invite_url"])
        if not login_b or not login_b["is_guest"] or not login_b["token"]:
            raise Failure(f"JoinByInvite without a user: {login_b}")
        guest = login_b["username"]
        b_ip = b.call("GetCurrentRoom")["virtual_ip"].split("/")[0]
        wait_until("B's adapter", lambda: len(self.adapters("b")) == 1)
        wait_until("A sees B online with a round trip", lambda: self.sees_online("a", guest))
        wait_until("B sees A online with a round trip", lambda: self.sees_online("b", "alice"))
        if len(self.adapters("a")) != 1:
            raise Failure(f"A has adapters {self.adapters('a')}")
        status_a = self.status("a")
        if not (status_a["connected"] and status_a["room_active"] and status_a["is_owner"]):
            raise Failure(f"A's status: {status_a}")
        if self.status("b")["is_owner"]:
            raise Failure("the guest is shown as the owner")
        a.wait_event("peer:joined", lambda data: data[0].get("ip") == b_ip, timeout=30)

        # A game's traffic: a TCP stream arrives whole; a subnet broadcast reaches the peer.
        received = os.path.join(self.work, "tcp-received.txt")
        with open(received, "w") as out:
            server = self.lan("b", "tcp-serve", b_ip, "5001", background=True, out=out)
        wait_until("the TCP listener", lambda: "listening" in self.read(received))
        sent = self.lan("a", "tcp-send", b_ip, "5001", "2000000")
        server.wait(timeout=60)
        if self.read(received).splitlines()[-1] != sent:
            raise Failure(f"TCP: sent {sent!r}, received {self.read(received)!r}")
        udp_log = os.path.join(self.work, "udp.txt")
        self.lan("b", "udp-listen", "4002", udp_log, background=True)
        wait_until("the UDP listener", lambda: "listening" in self.read(udp_log))
        broadcast = str(network.broadcast_address)
        wait_until("the broadcast at B", lambda: (
            self.lan("a", "udp-broadcast", broadcast, "4002", "hello-lan") is not None
            and f"{a_ip} hello-lan" in self.read(udp_log)), ceiling=20, interval=1)

        # Pause and resume; the guest's session follows the service.
        a.call("SetRoomActive", False)
        if self.status("a")["room_active"]:
            raise Failure("room still active after SetRoomActive(false)")
        wait_until("B sees the room paused", lambda: not self.status("b")["room_active"])
        wait_until("A's balance monitor sees the credit", lambda: self.status("a")["balance"] > 0)
        a.call("SetRoomActive", True)
        if not self.status("a")["room_active"]:
            raise Failure("room not active after SetRoomActive(true)")
        wait_until("B sees the room active", lambda: self.status("b")["room_active"])

        # Bad input: each gets its error, the room stays as it was and the client serves on.
        unknown = "0" * len(room_id)
        error = self.try_call(a, "SelectRoom", unknown)
        if error != f"room {unknown} not found":
            raise Failure(f"SelectRoom of an unknown room: {error!r}")
        error = self.try_call(b, "JoinByInvite", "%%% not an invite %%%")
        if not isinstance(error, str) or not error.startswith("комната не найдена: "):
            raise Failure(f"JoinByInvite of a malformed link: {error!r}")
        if a.call("GetCurrentRoom")["id"] != room_id or b.call("GetCurrentRoom")["id"] != room_id:
            raise Failure("a failed call moved a client out of its room")
        wait_until("both still see each other", lambda: self.sees_online("a", guest)
                   and self.sees_online("b", "alice"))

        self.restarts(guest)

        # The owner turns the guest out: the invite link no longer lets the guest in, the
        # owner's invitation does.
        a.call("KickMember", guest)
        wait_until("A sees B gone", lambda: self.sees_offline("a", guest))
        error = self.try_call(b, "JoinByInvite", room["invite_url"])
        if not isinstance(error, str) or "Владелец исключил вас из этой комнаты" not in error:
            raise Failure(f"a kicked guest joined again by the link: {error!r}")
        a.call("InviteUser", guest)
        invitations = b.call("GetInvitations")
        if len(invitations) != 1:
            raise Failure(f"the guest's invitations: {invitations}")
        b.call("AcceptInvitation", invitations[0]["id"])
        wait_until("A sees B back", lambda: self.sees_online("a", guest))
        wait_until("B sees A again", lambda: self.sees_online("b", "alice"))

        # The guest leaves: nothing of the room keeps running.
        b.call("LeaveRoom")
        wait_until("B's adapter gone", lambda: not self.adapters("b"))
        wait_until("A sees B leave", lambda: self.sees_offline("a", guest))
        if self.status("b")["connected"]:
            raise Failure("B still connected after LeaveRoom")
        self.expect_counts_back("b", b_at_start, "after the guest left", first_room=True)

        # A client killed and restarted signs in again with its token.
        self.kill_client("b")
        self.start_client("b")
        again = self.apps["b"].call("AutoLogin", login_b["token"])
        if again["username"] != guest or not again["is_guest"]:
            raise Failure(f"AutoLogin after a restart: {again}")

        # The owner leaves: the room is deleted and its adapter and tasks are gone.
        a.call("LeaveRoom")
        wait_until("A's adapter gone", lambda: not self.adapters("a"))
        if a.call("GetRooms"):
            raise Failure(f"rooms left after the owner left: {a.call('GetRooms')}")
        self.expect_counts_back("a", a_before_room, "after the owner left", first_room=True)

        # A second room leaves nothing behind either, now without the first room's extras.
        a_after_first_room = self.settled_counts("a")
        self.balance_runs_out(a)
        wait_until("A's adapter of the paid room gone", lambda: not self.adapters("a"))
        self.expect_counts_back("a", a_after_first_room, "after the second room")

        # Everything stops cleanly: client first, then the service.
        self.stop(self.clients["a"], "client A")
        self.stop(self.clients["b"], "client B")
        self.stop(self.service, "the service")

    def restarts(self, guest):
        """The service dies and comes back on its ports; both clients return each time."""
        before = {key: self.settled_counts(key) for key in ("a", "b")}
        for round_ in range(1, RESTARTS + 1):
            self.service.kill()
            self.service.wait()
            wait_until(f"round {round_}: A sees B drop", lambda: self.sees_offline("a", guest))
            wait_until(f"round {round_}: B sees A drop", lambda: self.sees_offline("b", "alice"))
            self.start_service()
            wait_until(f"round {round_}: A sees B back",
                       lambda: self.sees_online("a", guest), ceiling=60)
            wait_until(f"round {round_}: B sees A back",
                       lambda: self.sees_online("b", "alice"), ceiling=60)
        for key in ("a", "b"):
            self.expect_counts_back(key, before[key], f"after {RESTARTS} service restarts")

    def balance_runs_out(self, a):
        """A paid room whose owner's money runs out is paused by the service."""
        a.call("CreateRoom", "Paid party", "paid", "")
        paid = a.call("GetRooms")[0]["ID"]
        a.call("SelectRoom", paid)
        wait_until("the paid room paused", lambda: self.status("a")["connected"]
                   and not self.status("a")["room_active"], ceiling=90)
        a.call("LeaveRoom")

    def credit(self, user, amount):
        credit = run(self.server_bin, "credit", user, amount, "--db",
                     os.path.join(self.work, "data", "torvik.db"))
        if f"{user}: {amount} ₽" not in credit.stdout:
            raise Failure(f"credit: {credit.stdout!r} {credit.stderr!r}")

    @staticmethod
    def try_call(app, method, *args):
        """The call's result, or its error text."""
        try:
            return app.call(method, *args)
        except BridgeError as error:
            return error.text


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("SKIP: needs root and /dev/net/tun")
        return 77
    started = time.monotonic()
    test = Test(sys.argv[1], sys.argv[2])
    try:
        test.main()
    except Exception:  # noqa: BLE001 - every failure ends the same way: logs, then FAIL
        traceback.print_exc()
        test.dump_logs()
        print("FAIL")
        return 1
    finally:
        test.cleanup()
    print(f"PASS ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
