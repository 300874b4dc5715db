import { useCallback, useEffect, useRef, useState } from "react";

/** A flag that turns itself off again after the given time; show(true) restarts the time. */
export function useTimedFlag(ms: number): [boolean, () => void, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const show = useCallback(() => {
    clear();
    setOn(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setOn(false);
    }, ms);
  }, [clear, ms]);
  const hide = useCallback(() => {
    clear();
    setOn(false);
  }, [clear]);
  useEffect(() => clear, [clear]);
  return [on, show, hide];
}

/** A text that clears itself after the given time; a new text restarts the time. */
export function useTimedText(ms: number): [string, (text: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const set = useCallback(
    (next: string) => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setText(next);
      if (next) {
        timer.current = setTimeout(() => {
          timer.current = null;
          setText("");
        }, ms);
      }
    },
    [ms],
  );
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return [text, set];
}
