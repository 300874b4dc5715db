#!/usr/bin/env python3
"""An update end to end, on loopback. The test builds a small Debian package, our service
offers it as the Linux release from its releases folder, and a headless client, driven
through its bridge as the interface drives it:

  sees the release (CheckUpdate); refuses a download whose SHA-256 differs, with the error
  text, nothing launched and the download removed, and keeps serving; then downloads it
  again with the right digest ("update:progress" 0 to 100, each once), writes the hand-off
  script (mode 0700, in its runtime folder), starts it and quits. The script waits for the
  client to end, "installs" the package through pkexec, removes it, starts the new client
  and removes itself.

pkexec and the new client are stand-ins that record what they were given: a test build of
the client takes them from the folder named by TORVIK_TEST_UPDATE_BIN.

usage: update_e2e_test.py TORVIK TORVIK_SERVER
"""
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scripts"))
from torvik_bridge import Bridge, BridgeError  # noqa: E402

VERSION = "0.8.0"
PACKAGE = f"torvik-lan_{VERSION}-1_amd64.deb"
NOTES = "Исправления\nи улучшения"
# The client reads the body in pieces of at most 16 KiB; with more than 100 of them every
# percentage is reached in one step at most, so each of 0..100 is reported exactly once.
PAYLOAD_BYTES = 2 << 20


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(what, probe, ceiling=60, interval=0.05):
    deadline = time.monotonic() + ceiling
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(interval)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def write_executable(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Test:
    def __init__(self, client_bin, server_bin):
        self.client_bin = client_bin
        self.server_bin = server_bin
        self.work = tempfile.mkdtemp(prefix="update-e2e-")
        self.dirs = {}
        for name in ("releases", "data", "config", "run", "tmp", "bin", "record", "pkg"):
            self.dirs[name] = os.path.join(self.work, name)
            os.mkdir(self.dirs[name], 0o700)
        self.processes = []
        self.app = None

    def path(self, folder, name):
        return os.path.join(self.dirs[folder], name)

    def build_package(self):
        """A real package with an incompressible payload of a couple of MiB."""
        root = self.dirs["pkg"]
        os.makedirs(os.path.join(root, "DEBIAN"))
        payload = os.path.join(root, "usr", "share", "torvik-lan-update-test")
        os.makedirs(payload)
        with open(os.path.join(payload, "payload"), "wb") as f:
            f.write(os.urandom(PAYLOAD_BYTES))
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write(f"Package: torvik-lan\nVersion: {VERSION}-1\nArchitecture: amd64\n"
                    "Maintainer: torvik.lan test <test@torvik.lan>\n"
                    "Description: update end-to-end test package\n")
        deb = self.path("releases", PACKAGE)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb],
                       check=True, capture_output=True)
        return deb

    def stand_ins(self):
        """pkexec records its arguments, the script that runs it (from its parent's command
        line), that script's mode and open files, and the package's digest at install time;
        the new client records that it started."""
        record = self.dirs["record"]
        write_executable(self.path("bin", "pkexec"), f"""#!/bin/sh
record={shlex.quote(record)}
printf '%s\\n' "$@" > "$record/pkexec.args"
tr '\\0' '\\n' < /proc/$PPID/cmdline > "$record/script.cmdline"
script=$(sed -n 2p "$record/script.cmdline")
cp "$script" "$record/script.text"
stat -c %a "$script" > "$record/script.mode"
for fd in /proc/$PPID/fd/*; do readlink "$fd"; done > "$record/script.fds"
sha256sum < "$4" | cut -d' ' -f1 > "$record/package.sha256"
""")
        write_executable(self.path("bin", "torvik"), f"""#!/bin/sh
printf '%s\\n' "$#" > {shlex.quote(os.path.join(record, "client.started"))}
""")

    def spawn(self, name, argv, env):
        out = open(os.path.join(self.work, name + ".out"), "wb")
        err = open(os.path.join(self.work, name + ".log"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env={**os.environ, **env})
        self.processes.append(proc)
        return proc

    def start_service(self, digest):
        config = {"releases": [{"platform": "linux", "version": VERSION,
                                "url": "/downloads/" + PACKAGE, "sha256": digest,
                                "notes": NOTES}]}
        with open(os.path.join(self.work, "service.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        self.spawn("service", [
            self.server_bin, "serve", "--listen", "127.0.0.1:0",
            "--db", self.path("data", "torvik.db"),
            "--config", os.path.join(self.work, "service.json"),
            "--releases-dir", self.dirs["releases"]], {})
        out = os.path.join(self.work, "service.out")
        line = wait_until("the service listening",
                          lambda: re.search(r"^listening on (\S+)$", read(out), re.M))
        return "http://" + line.group(1)

    def start_client(self, base_url):
        proc = self.spawn("client", [self.client_bin, "--headless"], {
            "XDG_CONFIG_HOME": self.dirs["config"],
            "XDG_RUNTIME_DIR": self.dirs["run"],
            "TMPDIR": self.dirs["tmp"],
            "TORVIK_API_URL": base_url,
            "TORVIK_TEST_UPDATE_BIN": self.dirs["bin"],
        })
        out = os.path.join(self.work, "client.out")
        wait_until("the client's bridge", lambda: re.search(r"^token: ", read(out), re.M))
        url = re.search(r"^bridge: (\S+)$", read(out), re.M).group(1)
        token = re.search(r"^token: (\S+)$", read(out), re.M).group(1)
        self.app = Bridge(url, token)
        return proc

    def progress_since(self, start):
        return [data[0] for _, data in self.app.events("update:progress")[start:]]

    def run(self):
        deb = self.build_package()
        digest = sha256(deb)
        self.stand_ins()
        base_url = self.start_service(digest)
        client = self.start_client(base_url)
        url = f"{base_url}/downloads/{PACKAGE}"
        installer = self.path("tmp", "torvik_new.deb")
        script = self.path("run", "torvik_update.sh")

        offer = self.app.call("CheckUpdate")
        check(offer == {"has_update": True, "is_mandatory": False, "version": VERSION,
                        "download_url": url, "sha256": digest, "release_notes": NOTES},
              f"CheckUpdate: {offer}")

        # A digest that differs: refused with its text; nothing is started, nothing stays.
        wrong = "0" * 64
        try:
            self.app.call("DownloadAndApplyUpdate", url, wrong)
            raise Failure("a download with the wrong digest was applied")
        except BridgeError as error:
            check(error.text == f"sha256 mismatch: got {digest} want {wrong}",
                  f"wrong digest: {error.text!r}")
        check(self.progress_since(0) == list(range(101)),
              f"progress of the refused download: {self.progress_since(0)}")
        check(not os.path.exists(installer), "the refused download was left behind")
        check(not os.path.exists(script), "a script was written for a refused download")
        check(os.listdir(self.dirs["record"]) == [], "something was launched")
        logs = "\n".join(self.app.call("GetLogs"))
        check(f"update: sha256 mismatch got={digest} want={wrong}" in logs, logs)
        check(self.app.call("GetAppVersion") == "0.7.5", "the client stopped serving")

        # The right digest (as the service gives it, in any letter case): the hand-off.
        seen = len(self.app.events("update:progress"))
        try:
            result = self.app.call("DownloadAndApplyUpdate", url, f" {digest.upper()} ")
            check(result is None, f"DownloadAndApplyUpdate: {result!r}")
        except ConnectionError:
            pass  # the client may be gone before its answer is on the way: it quits
        check(self.progress_since(seen) == list(range(101)),
              f"progress: {self.progress_since(seen)}")
        status = client.wait(timeout=60)
        check(status == 0, f"the client exited with {status}")

        started = self.path("record", "client.started")
        wait_until("the new client started by the script", lambda: os.path.exists(started))
        check(read(started) == "0\n", f"the new client's arguments: {read(started)!r}")
        record = self.dirs["record"]
        check(read(os.path.join(record, "pkexec.args")).splitlines() ==
              ["/usr/bin/apt-get", "install", "-y", installer],
              f"pkexec: {read(os.path.join(record, 'pkexec.args'))!r}")
        check(read(os.path.join(record, "package.sha256")).strip() == digest,
              "the package installed is not the one checked")
        check(read(os.path.join(record, "script.cmdline")).splitlines() == ["/bin/sh", script],
              f"script started as {read(os.path.join(record, 'script.cmdline'))!r}")
        check(read(os.path.join(record, "script.mode")).strip() == "700",
              f"script mode {read(os.path.join(record, 'script.mode'))!r}")
        # Nothing of the client lives on in the script: no socket, no other file.
        fds = set(read(os.path.join(record, "script.fds")).split())
        check(fds <= {"/dev/null", script}, f"the script holds {sorted(fds)}")
        bin_dir = self.dirs["bin"]
        want = ("#!/bin/sh\n"
                "exec </dev/null >/dev/null 2>&1\n"
                f"package='{installer}'\n"
                f"while kill -0 {client.pid}; do /bin/sleep 1; done\n"
                f"'{bin_dir}/pkexec' '/usr/bin/apt-get' install -y \"$package\"\n"
                "/bin/rm -f \"$package\"\n"
                f"/usr/bin/setsid --fork '{bin_dir}/torvik'\n"
                f"/bin/rm -f '{script}'\n")
        got = read(os.path.join(record, "script.text"))
        check(got == want, f"the hand-off script:\n{got}\nwanted:\n{want}")
        wait_until("the script removing the package and itself",
                   lambda: not os.path.exists(installer) and not os.path.exists(script))

        log = read(os.path.join(self.work, "client.log"))
        install_dir = os.path.dirname(os.path.realpath(self.client_bin))
        for line in ("update: sha256 ok",
                     f"update: installer launched, restarting app (installDir={install_dir})"):
            check(line in log, f"log line missing: {line}")
        print("update end to end: release offered, wrong digest refused, progress 0..100, "
              "hand-off script run after the client quit")

    def cleanup(self):
        if self.app:
            try:
                self.app.close()
            except OSError:
                pass
        for proc in self.processes:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def dump_logs(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith((".log", ".out")):
                print(f"--- {name}")
                print(read(os.path.join(self.work, name))[-4000:])


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    test = Test(sys.argv[1], sys.argv[2])
    try:
        test.run()
        return 0
    except Exception:  # noqa: BLE001 - every failure is reported with the processes' logs
        traceback.print_exc()
        test.dump_logs()
        return 1
    finally:
        test.cleanup()
        shutil.rmtree(test.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
