// Starts our service and headless clients for the browser tests and stops them again.
//
// As root the service and each client get a network namespace of their own, joined by veth
// pairs (a client's TUN adapter must not land in the machine's own namespace), and Chromium
// runs inside the first client's namespace, where that client's bridge listens on loopback.
// Otherwise everything runs on this machine's loopback with one client and no room traffic.
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(HERE, "..", "..");
const CHROMIUM = "/usr/bin/chromium";
const SERVICE_IP = "10.204.0.1";
const API_PORT = 18480;

export const isRoot = () => typeof process.getuid === "function" && process.getuid() === 0;

/** The client and service binaries of the CMake build named by TORVIK_BUILD. */
function binaries() {
  const build = resolve(ROOT, process.env.TORVIK_BUILD ?? "build/test");
  return {
    client: join(build, "src/desktop/torvik"),
    server: join(build, "server/service/cli/torvik-server"),
  };
}

const ip = (...args) => execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });

/** Polls probe() until it gives a true value; fails with `what` after `ceiling` ms. */
export async function waitFor(what, probe, ceiling = 30000) {
  const deadline = Date.now() + ceiling;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class Harness {
  constructor() {
    this.work = mkdtempSync(join(tmpdir(), "torvik-ui-e2e-"));
    this.bin = binaries();
    this.namespaces = [];
    this.processes = [];
    this.browser = null;
    this.rooted = isRoot();
    this.tag = `ui${process.pid}`;
  }

  /** The service, then client "a" (the browser's) and, as root, client "b". */
  async start({ secondClient = true } = {}) {
    if (this.rooted) this.wire();
    await this.startService();
    this.a = await this.startClient("a");
    if (this.rooted && secondClient) this.b = await this.startClient("b");
    return this;
  }

  wire() {
    const s = this.addNamespace(`${this.tag}s`);
    ip("-n", s, "addr", "add", `${SERVICE_IP}/32`, "dev", "lo");
    ["a", "b"].forEach((key, i) => {
      const n = i + 1;
      const ns = this.addNamespace(`${this.tag}${key}`);
      const hostSide = `${s}v${n}`;
      ip("link", "add", hostSide, "netns", s, "type", "veth", "peer", "name", "eth0", "netns", ns);
      ip("-n", s, "addr", "add", `10.205.${n}.1/30`, "dev", hostSide);
      ip("-n", s, "link", "set", hostSide, "up");
      ip("-n", ns, "addr", "add", `10.205.${n}.2/30`, "dev", "eth0");
      ip("-n", ns, "link", "set", "eth0", "up");
      ip("-n", ns, "route", "add", `${SERVICE_IP}/32`, "via", `10.205.${n}.1`);
    });
  }

  addNamespace(name) {
    ip("netns", "add", name);
    this.namespaces.push(name);
    ip("-n", name, "link", "set", "lo", "up");
    return name;
  }

  /** argv run inside namespace `key` ("s", "a", "b") as root, else as it is. */
  inside(key, argv) {
    return this.rooted ? ["ip", "netns", "exec", `${this.tag}${key}`, ...argv] : argv;
  }

  spawn(name, argv, env = {}) {
    const out = join(this.work, `${name}.out`);
    const child = spawn(argv[0], argv.slice(1), {
      stdio: ["ignore", openSync(out, "w"), openSync(join(this.work, `${name}.err`), "w")],
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0", ...env },
    });
    this.processes.push(child);
    return { child, out: () => readFileSync(out, "utf8") };
  }

  async startService() {
    const listen = this.rooted ? `${SERVICE_IP}:${API_PORT}` : "127.0.0.1:0";
    const argv = [this.bin.server, "serve", "--listen", listen, "--db", join(this.work, "service.db")];
    if (this.rooted) argv.push("--insecure-http");
    const service = this.spawn("service", this.inside("s", argv));
    const line = await waitFor("the service listening", () => /^listening on (\S+)$/m.exec(service.out()));
    this.serviceURL = `http://${line[1]}`;
  }

  /**
   * A headless client with a configuration of its own; `deepLink` goes first on its command
   * line, as the system passes an opened link; it runs in namespace `ns` (as root).
   */
  async startClient(key, { deepLink = null, ns = key } = {}) {
    const env = { XDG_CONFIG_HOME: join(this.work, `config-${key}`), TORVIK_API_URL: this.serviceURL };
    const args = [...(deepLink ? [deepLink] : []), "--headless", "--listen", "127.0.0.1:0"];
    const argv = this.inside(ns, [this.bin.client, ...args]);
    const client = this.spawn(`client-${key}`, argv, env);
    await waitFor(`client ${key}'s bridge`, () => /^token: /m.test(client.out()));
    const field = (name) => new RegExp(`^${name}: (\\S+)$`, "m").exec(client.out())[1];
    return { key, ns, bridge: field("bridge"), token: field("token"), interface: field("interface") };
  }

  /** Adds roubles to a user's balance in the service's database. */
  credit(username, amount) {
    execFileSync(this.bin.server, ["credit", username, String(amount), "--db", join(this.work, "service.db")], {
      stdio: ["ignore", "ignore", "pipe"],
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
    });
  }

  /** Calls a bound method of a client through scripts/bridge_call.py; returns its result. */
  call(client, method, ...args) {
    const argv = this.inside(client.ns ?? client.key, [
      "python3", join(ROOT, "scripts", "bridge_call.py"), client.bridge, client.token, method,
      ...args.map((a) => JSON.stringify(a)),
    ]);
    const text = execFileSync(argv[0], argv.slice(1), { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    return JSON.parse(text);
  }

  /** Debian's Chromium, headless; as root it runs in client a's namespace (through a wrapper). */
  async launchBrowser() {
    let executablePath = CHROMIUM;
    if (this.rooted) {
      executablePath = join(this.work, "chromium-in-namespace");
      writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${this.tag}a ${CHROMIUM} "$@"\n`);
      chmodSync(executablePath, 0o755);
    }
    this.browser = await chromium.launch({ executablePath, headless: true });
    return this.browser;
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    // Clients first: they may still be talking to the service.
    for (const child of [...this.processes].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    }
    for (const ns of this.namespaces) {
      try {
        ip("netns", "del", ns);
      } catch {
        // Already gone.
      }
    }
    if (!process.env.KEEP_E2E_WORK) rmSync(this.work, { recursive: true, force: true });
  }

  /** The clients' and the service's logs, for a failure report. */
  logs() {
    return ["service", "client-a", "client-b", "client-c"]
      .map((name) => {
        try {
          return `--- ${name} ---\n${readFileSync(join(this.work, `${name}.err`), "utf8").slice(-4000)}`;
        } catch {
          return "";
        }
      })
      .join("\n");
  }
}

// Fills in and sends the registration form of the sign-in screen.
export async function registerThroughPage(page, user) {
  await page.getByRole("tab", { name: "Регистрация" }).click();
  const form = page.getByRole("tabpanel", { name: "Регистрация" });
  await form.getByLabel("ИМЯ").fill(user.name);
  await form.getByLabel("E-MAIL").fill(user.email);
  await form.getByLabel("ПАРОЛЬ", { exact: true }).fill(user.password);
  await form.getByLabel("ПОВТОР").fill(user.password);
  await form.getByRole("checkbox", { name: "Я принимаю" }).check();
  await form.getByRole("button", { name: "Зарегистрироваться" }).click();
}
