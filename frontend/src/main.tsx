import "@fontsource/space-grotesk/latin-400.css";
import "@fontsource/space-grotesk/latin-600.css";
import "@fontsource/space-grotesk/latin-700.css";
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/cyrillic-400.css";
import "./look/tokens.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { selectBridge } from "./bridge";
import { StoreProvider } from "./state/context";
import { RootStore } from "./state/store";

const bridge = selectBridge(window);
const store = new RootStore(bridge);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StoreProvider store={store} bridge={bridge}>
      <App />
    </StoreProvider>
  </StrictMode>,
);

void store.start();
window.addEventListener("pagehide", () => {
  store.stop();
  bridge.close();
});
