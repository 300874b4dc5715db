import { Plus } from "lucide-react";
import { useState } from "react";

type Role = "host" | "guest";

const STEPS: Record<Role, readonly { title: string; text: string }[]> = {
  host: [
    { title: "Создай комнату", text: "Нажми «Создать комнату» выше и выбери тариф" },
    {
      title: "Пригласи друзей",
      text: "По нику через «Друзья», по ссылке из настроек комнаты или продиктуй код комнаты",
    },
    { title: "Все в сети", text: "Гости появятся автоматически после принятия приглашения" },
  ],
  guest: [
    { title: "Получи данные от хоста", text: "Никнейм, ссылку-приглашение или код комнаты — подойдёт любой вариант" },
    { title: "Прими приглашение", text: "Оно появится здесь автоматически — или введи код комнаты вручную" },
    { title: "Войди в комнату", text: "Нажми «Войти» — и ты в сети" },
  ],
};

/** First steps for a user with no rooms yet, told for a host or for an invited player. */
export function Onboarding({ onCreateRoom }: { onCreateRoom(): void }) {
  const [role, setRole] = useState<Role>("host");
  return (
    <section className="onboarding" aria-label="С чего начать?">
      <span className="glyph-tile" aria-hidden="true">
        <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.6}>
          <path d="M6 17 12 7l6 10" />
          <circle cx="6" cy="17" r="2.2" fill="currentColor" />
          <circle cx="12" cy="7" r="2.2" fill="currentColor" />
          <circle cx="18" cy="17" r="2.2" fill="currentColor" />
        </svg>
      </span>
      <h2>С чего начать?</h2>
      <p className="hint">Выбери свою роль — покажем нужные шаги</p>
      <div className="role-switch">
        <button type="button" aria-pressed={role === "host"} onClick={() => setRole("host")}>
          Создаю комнату
        </button>
        <button type="button" aria-pressed={role === "guest"} onClick={() => setRole("guest")}>
          Меня пригласили
        </button>
      </div>
      <ol className={`steps ${role}`} key={role}>
        {STEPS[role].map((step, i) => (
          <li key={step.title} className="card">
            <span className="number">{i + 1}</span>
            <span className="words">
              <b>{step.title}</b>
              <span>{step.text}</span>
            </span>
          </li>
        ))}
      </ol>
      {role === "host" ? (
        <button type="button" className="btn-primary" onClick={onCreateRoom}>
          <Plus size={15} /> Создать комнату
        </button>
      ) : (
        <p className="hint">Когда хост пришлёт приглашение — оно появится здесь автоматически</p>
      )}
    </section>
  );
}
