import { useEffect, useRef, useState } from "react";

const STIFFNESS = 60;
const DAMPING = 20;
const MASS = 0.5;
const REST = 0.0005;
/** The longest step taken at once, so a tab that slept does not overshoot. */
const MAX_STEP_S = 0.064;

/** Follows the target like a damped spring instead of jumping to it. */
export function useSpring(target: number): number {
  const [shown, setShown] = useState(target);
  const motion = useRef({ x: target, v: 0 });
  useEffect(() => {
    let frame = 0;
    let last: number | null = null;
    const step = () => {
      const now = Date.now();
      const dt = last === null ? 1 / 60 : Math.min((now - last) / 1000, MAX_STEP_S);
      last = now;
      const m = motion.current;
      const force = -STIFFNESS * (m.x - target) - DAMPING * m.v;
      m.v += (force / MASS) * dt;
      m.x += m.v * dt;
      if (Math.abs(m.x - target) < REST && Math.abs(m.v) < REST) {
        m.x = target;
        m.v = 0;
        setShown(target);
        return;
      }
      setShown(m.x);
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return shown;
}
