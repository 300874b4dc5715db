import { act, cleanup, render } from "@testing-library/react";
import { memo, type FunctionComponent } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { AppStatus, PeerInfo } from "../bridge";
import { StoreProvider } from "../state/context";
import { RootStore } from "../state/store";
import { FakeCore, SAMPLE_ROOM, SAMPLE_STATUS, settle } from "../testing/fakeCore";
import type { PeerListProps } from "./session/PeerList";
import { SessionScreen, type SessionScreenProps } from "./SessionScreen";

// Counts the renders of the real peer list, keeping its skip rule.
const renders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./session/PeerList", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./session/PeerList")>();
  const Inner = (actual.PeerList as unknown as { type: FunctionComponent<PeerListProps> }).type;
  const Counting = (props: PeerListProps) => {
    renders.count++;
    return Inner(props);
  };
  return { ...actual, PeerList: memo(Counting, actual.samePeerListProps) };
});

const ME: PeerInfo = { username: "alice", ip: "10.0.0.2", rtt: "", online: true };
const BOB: PeerInfo = { username: "bob", ip: "10.0.0.3", rtt: "20ms", online: true };

beforeEach(() => {
  vi.useFakeTimers();
  renders.count = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Every status read hands the screen a fresh status object; the peer list must draw again
// only when the peers it shows changed.
it("a status read that brings nothing new does not render the peer list again", async () => {
  const core = new FakeCore();
  const store = new RootStore(core.bridge);
  const status = (peers: PeerInfo[]): AppStatus => ({ ...SAMPLE_STATUS, peers });
  const props = (s: AppStatus): SessionScreenProps => ({
    status: s,
    room: { ...SAMPLE_ROOM },
    serverURL: "https://svc.example",
    relayURL: null,
    features: [],
    onBack: async () => {},
    onTopup: () => {},
    onHistory: () => {},
    onRoomChanged: () => {},
  });
  const view = (s: AppStatus) => (
    <StoreProvider store={store} bridge={core.bridge}>
      <SessionScreen {...props(s)} />
    </StoreProvider>
  );
  const { rerender } = render(view(status([ME, BOB])));
  await act(settle);
  const first = renders.count;
  expect(first).toBeGreaterThan(0);

  for (let i = 0; i < 5; ++i) {
    rerender(view(status([{ ...ME }, { ...BOB }])));
    await act(settle);
  }
  expect(renders.count).toBe(first);

  rerender(view(status([ME, { ...BOB, rtt: "31ms" }])));
  await act(settle);
  expect(renders.count).toBe(first + 1);
});
