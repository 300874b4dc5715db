import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { Bridge } from "../bridge";
import type { RootState } from "./rootState";
import type { RootStore } from "./store";

interface Shared {
  store: RootStore;
  bridge: Bridge;
}

const SharedContext = createContext<Shared | null>(null);

export function StoreProvider({ store, bridge, children }: Shared & { children: ReactNode }) {
  return <SharedContext.Provider value={{ store, bridge }}>{children}</SharedContext.Provider>;
}

function useShared(): Shared {
  const shared = useContext(SharedContext);
  if (!shared) throw new Error("StoreProvider is missing");
  return shared;
}

export const useStore = (): RootStore => useShared().store;
export const useBridge = (): Bridge => useShared().bridge;

export function useRootState(): RootState {
  const { store } = useShared();
  return useSyncExternalStore(store.subscribe, store.getState);
}
