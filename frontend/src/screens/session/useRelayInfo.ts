import { useEffect, useState } from "react";
import type { Bridge } from "../../bridge";
import type { RelayCardInfo } from "../../components/Sidebar";
import { hostOf, relayHost } from "./sessionRules";

/**
 * The relay card of the room on screen: the node whose ping address is on the relay's host
 * (else the first node, unmeasured) and its ping. Answers for an earlier address are dropped.
 */
export function useRelayInfo(bridge: Bridge, relayURL: string | null): RelayCardInfo | null {
  const [info, setInfo] = useState<RelayCardInfo | null>(null);
  useEffect(() => {
    setInfo(null);
    if (!relayURL) return;
    let current = true;
    const host = relayHost(relayURL);
    void (async () => {
      const nodes = await bridge.call("GetNodes").catch(() => null);
      if (!current || !Array.isArray(nodes)) return;
      const match = nodes.find((n) => n.ping_url !== "" && hostOf(n.ping_url) === host);
      const shown = match ?? nodes[0];
      if (!shown) return;
      setInfo({ name: shown.name, location: shown.location || host, ping: null });
      if (!match) return;
      const ping = await bridge.call("PingNode", match.ping_url).catch(() => null);
      if (current && typeof ping === "number") setInfo({ name: shown.name, location: shown.location || host, ping });
    })();
    return () => {
      current = false;
    };
  }, [bridge, relayURL]);
  return info;
}
