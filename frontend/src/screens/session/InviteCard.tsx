import { useState } from "react";
import { errorText } from "../../bridge";
import { useStore } from "../../state/context";
import { useTimedFlag } from "./useFlag";

/** The message of a failure, or the given text when it carries none. */
const messageOr = (failure: unknown, fallback: string): string =>
  failure instanceof Error ? failure.message || fallback : errorText(failure) || fallback;

/** The owner's invitation by login or e-mail; a sent one shows ✓ for three seconds. */
export function InviteCard({ onError }: { onError(text: string): void }) {
  const store = useStore();
  const [invitee, setInvitee] = useState("");
  const [invited, showInvited] = useTimedFlag(3000);

  const invite = async () => {
    if (!invitee.trim()) return;
    try {
      await store.session.invite(invitee);
      setInvitee("");
      showInvited();
    } catch (e) {
      onError(messageOr(e, "Ошибка"));
    }
  };

  return (
    <section className="card invite">
      <label htmlFor="session-invitee">Пригласить по логину</label>
      <div className="row">
        <input
          id="session-invitee"
          placeholder="Логин или e-mail"
          value={invitee}
          onChange={(e) => setInvitee(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void invite()}
        />
        <button
          type="button"
          className={invited ? "btn-primary sent" : "btn-primary"}
          aria-label="Пригласить"
          disabled={invitee.trim() === ""}
          onClick={() => void invite()}
        >
          {invited ? "✓" : "→"}
        </button>
      </div>
    </section>
  );
}
