import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { useStore } from "../../state/context";

/**
 * The room's network switch. It moves at once to what the user asked for and back when the
 * core refuses; the next status read decides again. One switch at a time.
 */
export function useActiveSwitch(confirmed: boolean, known: boolean, onError: (text: string) => void) {
  const store = useStore();
  const [optimistic, setOptimistic] = useState<boolean | null>(null);
  const [switchingTo, setSwitchingTo] = useState<boolean | null>(null);
  const shown = optimistic ?? confirmed;

  // The confirmed state moved: whatever was assumed before no longer matters.
  useEffect(() => setOptimistic(null), [confirmed]);

  const toggle = async () => {
    if (!known || switchingTo !== null) return;
    // From what the card shows: the status read may not have caught up with the last switch.
    const target = !shown;
    setOptimistic(target);
    setSwitchingTo(target);
    try {
      await store.session.setActive(target);
    } catch (e) {
      setOptimistic(null);
      onError(errorText(e));
    }
    setSwitchingTo(null);
  };

  return { active: shown, switchingTo, toggle: () => void toggle() };
}
