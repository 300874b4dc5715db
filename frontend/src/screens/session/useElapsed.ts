import { useEffect, useState } from "react";

/** Whole seconds since the value last became true, counted every second; 0 while false. */
export function useElapsedWhile(active: boolean): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    setElapsed(0);
    if (!active) return;
    const since = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - since) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return elapsed;
}
