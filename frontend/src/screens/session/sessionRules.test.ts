import { describe, expect, it } from "vitest";
import type { PeerInfo } from "../../bridge";
import {
  averagePing,
  formatElapsed,
  isLocalDevServer,
  lowBalanceText,
  minutesLeft,
  nodePing,
  onlineCount,
  peerLatency,
  relayHost,
  roomView,
  rttNumber,
  splitLogLine,
} from "./sessionRules";

const peer = (username: string, rtt: string, online = true): PeerInfo => ({ username, ip: "10.0.0.9", rtt, online });

describe("session rules", () => {
  it.each([
    ["12ms", 12],
    ["<1ms", 1],
    ["timeout", -1],
    ["", -1],
    ["rtt 7 / 9", 7],
  ])("rttNumber(%j) is %i", (text, n) => expect(rttNumber(text)).toBe(n));

  it("averages the other peers that answered and counts the user as online", () => {
    const peers = [peer("me", "500ms", false), peer("a", "20ms"), peer("b", "<1ms"), peer("c", "timeout"), peer("d", "", false)];
    expect(averagePing(peers, "me")).toBe(11);
    expect(onlineCount(peers, "me")).toBe(4);
    expect(averagePing([peer("me", "")], "me")).toBeNull();
  });

  it.each([
    ["12ms", "12ms", "#22d3ee", 4],
    ["50ms", "50ms", "#7dd3a8", 3],
    ["149ms", "149ms", "#fbbf24", 2],
    ["150ms", "150ms", "#f87171", 1],
    ["timeout", "n/a", "#f87171", 1],
  ])("latency %j shows %j in %s with %i bars", (rtt, text, colour, bars) =>
    expect(peerLatency(rtt)).toEqual({ text, colour, bars }),
  );

  it.each([
    [undefined, "…"],
    [-1, "n/a"],
    [59, "59 ms"],
  ])("node ping %j reads %j", (ping, text) => expect(nodePing(ping).text).toBe(text));

  it.each([
    ["https://svc/invite/AbC", "AbC"],
    ["abc", "abc"],
    ["https://svc/invite/", ""],
    ["", ""],
  ])("the invite code of %j is %j", (invite_url, code) =>
    expect(roomView({ name: "x", invite_url } as never).inviteCode).toBe(code),
  );

  it("names a room known by nothing 'Комната' and one known by name only by that name", () => {
    expect(roomView(null).name).toBe("Комната");
    expect(roomView({ name: "Ночь" })).toMatchObject({ name: "Ночь", inviteURL: "", pricePerHour: 0 });
  });

  it.each([
    [true, true, 0.5, 10, "Баланс закончится примерно через 20 мин"],
    [true, true, 0.5, 0, "Баланс на нуле — комната встанет на паузу"],
    [true, true, 0.5, 15.5, null],
    [false, true, 0.5, 10, null],
    [true, false, 0.5, 10, null],
    [true, true, 0, 10, null],
  ])("owner %s, active %s, %d ₽/min, balance %d: banner %j", (owner, active, perMinute, balance, text) =>
    expect(lowBalanceText(minutesLeft(owner, active, perMinute, balance))).toBe(text),
  );

  it.each([
    [5, "0:05"],
    [65, "1:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("%i seconds read %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  it.each([
    ["wss://relay-1.example:8443/ws", "relay-1.example"],
    ["ws://10.1.2.3/ws", "10.1.2.3"],
    ["not a url", ""],
  ])("the relay host of %j is %j", (url, host) => expect(relayHost(url)).toBe(host));

  it.each([
    ["http://localhost:8080", true],
    ["http://localhost", true],
    ["https://localhost:8080", false],
    ["http://localhost.example.com", false],
    ["http://127.0.0.1", false],
    ["", false],
  ])("%j is a local development server: %s", (url, local) => expect(isLocalDevServer(url)).toBe(local));

  it.each([
    ["12:03:04.005 joined room", { time: "12:03:04.005", rest: "joined room" }],
    ["12:03:04 joined", { time: null, rest: "12:03:04 joined" }],
    ["plain", { time: null, rest: "plain" }],
  ])("log line %j", (line, parts) => expect(splitLogLine(line)).toEqual(parts));
});
