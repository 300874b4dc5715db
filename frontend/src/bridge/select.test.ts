import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_SUBPROTOCOL } from "./socketTransport";
import { BRIDGE_SESSION_KEY, selectBridge } from "./select";

// Sockets the page would open; none is ever connected.
const dialled: { url: string; protocols: string[] }[] = [];
class RecordingSocket {
  onopen = null;
  onclose = null;
  onerror = null;
  onmessage = null;
  readyState = 0;
  constructor(url: string, protocols: string[]) {
    dialled.push({ url, protocols });
  }
  send() {}
  close() {}
}

beforeEach(() => {
  dialled.length = 0;
  vi.stubGlobal("WebSocket", RecordingSocket);
});
afterEach(() => {
  vi.unstubAllGlobals();
  window.history.replaceState(null, "", "/");
  window.sessionStorage.clear();
});

describe("the headless page's address bar", () => {
  it.each([
    ["a bridge it uses", "#bridge=ws://127.0.0.1:4000/bridge&token=ab12", "", 1],
    ["a bridge it refuses", "#bridge=ws://10.0.0.1:4000/bridge&token=ab12", "", 0],
    ["a token without a bridge", "#token=ab12", "", 0],
    ["a fragment without a token", "#rooms", "#rooms", 0],
  ])("with %s keeps %j of the fragment, without a reload or a new entry", (_, fragment, kept, sockets) => {
    window.history.replaceState({ page: 7 }, "", `/ui/index.html?lang=ru${fragment}`);
    const entries = window.history.length;
    const bridge = selectBridge(window);
    expect(window.location.pathname + window.location.search).toBe("/ui/index.html?lang=ru");
    expect(window.location.hash).toBe(kept);
    expect(window.history.length).toBe(entries);
    expect(window.history.state).toEqual({ page: 7 });
    expect(dialled).toHaveLength(sockets);
    bridge.close();
  });

  it("the bridge gets the token it read, and a reload of the tab finds it again", () => {
    window.history.replaceState(null, "", "/#bridge=ws://127.0.0.1:4000/bridge&token=ab12");
    selectBridge(window).close();
    expect(window.location.href).not.toContain("ab12");
    selectBridge(window).close(); // the reload: no fragment any more
    const used = { url: "ws://127.0.0.1:4000/bridge", protocols: [BRIDGE_SUBPROTOCOL, "ab12"] };
    expect(dialled).toEqual([used, used]);
  });

  it.each([
    ["a refused fragment", "/#bridge=ws://10.0.0.1:4000/bridge&token=cd34"],
    ["a fragment without a token", "/#bridge=ws://127.0.0.1:4000/bridge"],
  ])("%s does not replace the remembered bridge, nor is it remembered", (_, url) => {
    window.sessionStorage.setItem(BRIDGE_SESSION_KEY, "#bridge=ws://127.0.0.1:4000/bridge&token=ab12");
    window.history.replaceState(null, "", url);
    selectBridge(window).close();
    expect(window.sessionStorage.getItem(BRIDGE_SESSION_KEY)).toBe("#bridge=ws://127.0.0.1:4000/bridge&token=ab12");
  });

  it("a remembered value that is no loopback bridge is not dialled", () => {
    window.sessionStorage.setItem(BRIDGE_SESSION_KEY, "#bridge=ws://evil.example/bridge&token=ab12");
    selectBridge(window).close();
    expect(dialled).toEqual([]);
  });

  it("inside the desktop window the address is left alone", () => {
    window.history.replaceState(null, "", "/#bridge=ws://127.0.0.1:4000/bridge&token=ab12");
    const host = { postMessage: () => {} };
    const win = Object.assign(Object.create(window) as typeof window, { torvikHost: host, location: window.location, history: window.history });
    selectBridge(win).close();
    expect(window.location.hash).toBe("#bridge=ws://127.0.0.1:4000/bridge&token=ab12");
    expect(dialled).toHaveLength(0);
  });
});
