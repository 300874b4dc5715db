#!/usr/bin/env python3
"""An update end to end, on loopback. The test builds small Debian packages, our service
signs and offers one as the Linux release from its releases folder, and headless clients,
driven through their bridges as the interface drives them:

  refuse an offer signed with a key of the service's own making ("torvik-server
  release-key") that is not the one they were built with: nothing can be installed; refuse a
  signed offer of a package that is not theirs: nothing is launched, the download removed;
  then, with the right offer, refuse a digest other than the offered one without fetching
  anything, download the package ("update:progress" 0 to 100, each once), write the hand-off
  script (mode 0700, in the update's folder in the runtime folder), start it and quit. The
  script waits for the client to end, "installs" the package through pkexec, removes it,
  starts the new client and removes itself.

pkexec and the new client are stand-ins that record what they were given: a test build of
the client takes them from the folder named by TORVIK_TEST_UPDATE_BIN. The client must be
built with testdata/release_test.pub as its release key (the third argument); the service
signs with testdata/release_test.key.

usage: update_e2e_test.py TORVIK TORVIK_SERVER RELEASE_PUBLIC_KEY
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
STRANGER = f"torvik-lan-extras_{VERSION}-1_amd64.deb"
TESTDATA = os.path.join(HERE, "testdata")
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

    def build_package(self, name, file_name):
        """A real package with an incompressible payload of a couple of MiB."""
        root = os.path.join(self.dirs["pkg"], file_name)
        os.makedirs(os.path.join(root, "DEBIAN"))
        payload = os.path.join(root, "usr", "share", "torvik-lan-update-test")
        os.makedirs(payload)
        with open(os.path.join(payload, "payload"), "wb") as f:
            f.write(os.urandom(PAYLOAD_BYTES))
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write(f"Package: {name}\nVersion: {VERSION}-1\nArchitecture: amd64\n"
                    "Maintainer: torvik.lan test <test@torvik.lan>\n"
                    "Description: update end-to-end test package\n")
        deb = self.path("releases", file_name)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb],
                       check=True, capture_output=True)
        return deb

    def make_keys(self):
        """The test's key (the build's) copied owner-only, and a fresh one made by the
        service's own command."""
        ours = os.path.join(self.work, "release_test.key")
        shutil.copyfile(os.path.join(TESTDATA, "release_test.key"), ours)
        os.chmod(ours, 0o600)
        fresh = os.path.join(self.work, "fresh.key")
        made = subprocess.run([self.server_bin, "release-key", fresh], check=True,
                              capture_output=True, text=True)
        check(re.fullmatch(r"[0-9a-f]{64}\n", made.stdout), f"release-key printed {made.stdout!r}")
        check(os.stat(fresh).st_mode & 0o777 == 0o600, "the new secret key is not mode 0600")
        again = subprocess.run([self.server_bin, "release-key", fresh], capture_output=True)
        check(again.returncode != 0, "release-key wrote over an existing key")
        return ours, fresh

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

    def start_service(self, name, package, digest, key_file):
        config = {"releases": [{"platform": "linux", "version": VERSION,
                                "url": "/downloads/" + package, "sha256": digest,
                                "notes": NOTES}],
                  "release_signing_key_file": key_file}
        config_file = os.path.join(self.work, name + ".json")
        with open(config_file, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        proc = self.spawn(name, [
            self.server_bin, "serve", "--listen", "127.0.0.1:0",
            "--db", self.path("data", name + ".db"),
            "--config", config_file,
            "--releases-dir", self.dirs["releases"]], {})
        out = os.path.join(self.work, name + ".out")
        line = wait_until(f"{name} listening",
                          lambda: re.search(r"^listening on (\S+)$", read(out), re.M))
        return proc, "http://" + line.group(1)

    def start_client(self, name, base_url):
        proc = self.spawn(name, [self.client_bin, "--headless"], {
            "XDG_CONFIG_HOME": self.dirs["config"],
            "XDG_RUNTIME_DIR": self.dirs["run"],
            "TMPDIR": self.dirs["tmp"],
            "TORVIK_API_URL": base_url,
            "TORVIK_TEST_UPDATE_BIN": self.dirs["bin"],
        })
        out = os.path.join(self.work, name + ".out")
        wait_until(f"{name}'s bridge", lambda: re.search(r"^token: ", read(out), re.M))
        url = re.search(r"^bridge: (\S+)$", read(out), re.M).group(1)
        token = re.search(r"^token: (\S+)$", read(out), re.M).group(1)
        self.app = Bridge(url, token)
        return proc

    def stop(self, *procs):
        if self.app:
            self.app.close()
            self.app = None
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=30)

    def refused(self, what, want, method, *args):
        try:
            self.app.call(method, *args)
        except BridgeError as error:
            check(error.text == want, f"{what}: {error.text!r}")
            return
        raise Failure(f"{what}: not refused")

    def progress_since(self, start):
        return [data[0] for _, data in self.app.events("update:progress")[start:]]

    def run(self):
        deb = self.build_package("torvik-lan", PACKAGE)
        digest = sha256(deb)
        stranger = self.build_package("torvik-lan-extras", STRANGER)
        stranger_digest = sha256(stranger)
        ours, fresh = self.make_keys()
        self.stand_ins()
        folder = self.path("run", "torvik.lan")
        installer = os.path.join(folder, "torvik_new.deb")
        script = os.path.join(folder, "torvik_update.sh")
        record = self.dirs["record"]

        # Signed, but not with the key the client was built with: no offer at all.
        service, base_url = self.start_service("service-fresh", PACKAGE, digest, fresh)
        client = self.start_client("client-fresh", base_url)
        url = f"{base_url}/downloads/{PACKAGE}"
        self.refused("an offer signed with another key",
                     "update check: release signature: does not verify", "CheckUpdate")
        self.refused("installing the refused offer",
                     "no verified update offer: check for updates first",
                     "DownloadAndApplyUpdate", url, digest)
        check(self.progress_since(0) == [], "a refused offer was downloaded")
        self.stop(client, service)

        # Signed with our key, but not our package: downloaded, refused, removed.
        service, base_url = self.start_service("service-stranger", STRANGER, stranger_digest,
                                               ours)
        client = self.start_client("client-stranger", base_url)
        url = f"{base_url}/downloads/{STRANGER}"
        offer = self.app.call("CheckUpdate")
        check(offer["download_url"] == url and "signature" not in offer, f"CheckUpdate: {offer}")
        self.refused("a package that is not ours",
                     'package: "torvik-lan-extras" is not torvik-lan',
                     "DownloadAndApplyUpdate", url, stranger_digest)
        check(not os.path.exists(installer), "the refused package was left behind")
        check(not os.path.exists(script), "a script was written for a refused package")
        check(os.listdir(record) == [], "something was launched")
        self.stop(client, service)

        # The right offer.
        _, base_url = self.start_service("service", PACKAGE, digest, ours)
        client = self.start_client("client", base_url)
        url = f"{base_url}/downloads/{PACKAGE}"
        offer = self.app.call("CheckUpdate")
        check(offer == {"has_update": True, "is_mandatory": False, "version": VERSION,
                        "download_url": url, "sha256": digest, "release_notes": NOTES},
              f"CheckUpdate: {offer}")

        # A digest other than the offered one: refused before anything is fetched.
        self.refused("a digest other than the offer's",
                     "download url or sha256 is not that of the verified update offer",
                     "DownloadAndApplyUpdate", url, "0" * 64)
        check(self.progress_since(0) == [], "the refused download was started")
        check(os.listdir(record) == [], "something was launched")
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

        check(not os.path.exists(self.path("tmp", "torvik_new.deb")),
              "the package went to the shared temporary folder")
        log = read(os.path.join(self.work, "client.log"))
        install_dir = os.path.dirname(os.path.realpath(self.client_bin))
        for line in ("update: sha256 ok",
                     f"update: installer launched, restarting app (installDir={install_dir})"):
            check(line in log, f"log line missing: {line}")
        print("update end to end: foreign signature and foreign package refused, other digest "
              "refused unfetched, progress 0..100, hand-off script run after the client quit")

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
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    want = read(os.path.join(TESTDATA, "release_test.pub")).strip()
    if sys.argv[3].lower() != want:
        print("skipped: the client is not built with testdata/release_test.pub as its release "
              "key (configure with -DTORVIK_RELEASE_PUBLIC_KEY=$(cat e2e/testdata/release_test.pub))")
        return 77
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
