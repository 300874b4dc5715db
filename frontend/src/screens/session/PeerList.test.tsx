import { describe, expect, it } from "vitest";
import type { PeerInfo } from "../../bridge";
import { samePeerListProps, type PeerListProps } from "./PeerList";

const onKick = () => {};
const bob: PeerInfo = { username: "bob", ip: "10.0.0.3", rtt: "20ms", online: true };
const base: PeerListProps = { peers: [bob], selfName: "alice", isOwner: true, onKick };

// The status arrives every second as a fresh object: the list renders only when what it shows changed.
describe("the peer list's skip rule", () => {
  it.each<[string, Partial<PeerListProps>, boolean]>([
    ["a fresh copy of the same peers", { peers: [{ ...bob }] }, true],
    ["a changed latency", { peers: [{ ...bob, rtt: "21ms" }] }, false],
    ["a peer gone offline", { peers: [{ ...bob, online: false }] }, false],
    ["a changed address", { peers: [{ ...bob, ip: "10.0.0.9" }] }, false],
    ["another peer", { peers: [bob, { ...bob, username: "carol" }] }, false],
    ["no peers any more", { peers: [] }, false],
    ["another user", { selfName: "bob" }, false],
    ["ownership lost", { isOwner: false }, false],
    ["another kick handler", { onKick: () => {} }, false],
  ])("%s: skipped %s", (_, patch, skipped) => {
    expect(samePeerListProps(base, { ...base, ...patch })).toBe(skipped);
  });

  it("tells two lists apart by order", () => {
    const carol = { ...bob, username: "carol" };
    expect(samePeerListProps({ ...base, peers: [bob, carol] }, { ...base, peers: [carol, bob] })).toBe(false);
  });
});
