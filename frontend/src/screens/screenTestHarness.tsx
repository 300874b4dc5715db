// Test helpers for the screens: the whole interface over the in-memory core.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { App } from "../App";
import { StoreProvider } from "../state/context";
import { RootStore } from "../state/store";
import { FakeCore, settle } from "../testing/fakeCore";

export const SIGN_IN = { user_id: "u1", username: "alice", is_guest: false, balance: 80, token: "tok-1" };

/** Renders the interface over the core and runs its start-up to the first screen. */
export async function mountApp(core: FakeCore): Promise<RootStore> {
  const store = new RootStore(core.bridge);
  render(
    <StoreProvider store={store} bridge={core.bridge}>
      <App />
    </StoreProvider>,
  );
  await act(async () => {
    await store.start();
    await settle();
  });
  return store;
}

/**
 * Renders the interface and runs its start-up as far as it goes without the user: with a
 * pending invite, up to the invite dialog. `started` ends with the start-up.
 */
export async function mountAppAsking(core: FakeCore): Promise<{ store: RootStore; started: Promise<void> }> {
  const store = new RootStore(core.bridge);
  render(
    <StoreProvider store={store} bridge={core.bridge}>
      <App />
    </StoreProvider>,
  );
  let started!: Promise<void>;
  await act(async () => {
    started = store.start();
    await settle();
  });
  return { store, started };
}

/** Renders one component with the core's bridge at hand (the store is not started). */
export function renderWithCore(core: FakeCore, ui: ReactNode): RootStore {
  const store = new RootStore(core.bridge);
  render(
    <StoreProvider store={store} bridge={core.bridge}>
      {ui}
    </StoreProvider>,
  );
  return store;
}

/** Lets the answers already due arrive and the screens redraw. */
export function flush(): Promise<void> {
  return act(() => settle());
}

/** An answer the test releases when it wants: for watching busy states. */
export function held<T>(): { promise: Promise<T>; release(value: T): void; refuse(text: string): void } {
  let release!: (value: T) => void;
  let refuse!: (text: string) => void;
  const promise = new Promise<T>((resolve, reject) => {
    release = resolve;
    refuse = (text) => reject(new Error(text));
  });
  return { promise, release, refuse };
}
