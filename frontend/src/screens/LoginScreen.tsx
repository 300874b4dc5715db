import { Settings } from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { errorText, type LoginResult } from "../bridge";
import { LogoMark } from "../components/LogoMark";
import { useBridge } from "../state/context";
import { ErrorLine } from "./ErrorLine";
import { REFERRAL_CODE_LENGTH, registrationError } from "./registration";
import "./LoginScreen.css";

export interface LoginScreenProps {
  /** Pre-fills the invite field (an invite that could not be used at start). */
  invite: string;
  /** The service's address, for its privacy-policy page. */
  serverURL: string;
  /** Opens a page in the user's browser. */
  openURL(url: string): void;
  /** A sign-in succeeded; the promise fails with the room list's error, to be shown here. */
  onSignedIn(result: LoginResult): Promise<void>;
  /** Joining by invite succeeded (the result carries a guest sign-in, or is null). */
  onJoined(result: LoginResult | null): Promise<void>;
  onOpenSettings(): void;
}

type Tab = "login" | "register";
type Busy = "login" | "guest" | "invite" | "reg" | null;

/** The service's privacy-policy page: the server address without a trailing "/", then "/privacy". */
export function privacyPolicyURL(serverURL: string): string {
  return `${serverURL.replace(/\/$/, "")}/privacy`;
}

const onEnter = (action: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
  if (e.key === "Enter") {
    e.preventDefault();
    action();
  }
};

export function LoginScreen(props: LoginScreenProps) {
  const { call } = useBridge();
  const [tab, setTab] = useState<Tab>("login");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [invite, setInvite] = useState(props.invite);
  // A deep link opened while this screen shows fills the field too.
  useEffect(() => {
    if (props.invite) setInvite(props.invite);
  }, [props.invite]);
  const [regName, setRegName] = useState("");
  const [regEmail, setRegEmail] = useState("");
  const [regPassword, setRegPassword] = useState("");
  const [regRepeat, setRegRepeat] = useState("");
  const [referral, setReferral] = useState("");
  const [consent, setConsent] = useState(false);

  const switchTab = (next: Tab) => {
    setTab(next);
    setError("");
  };

  /** Runs one action at a time: the busy marker holds every submit button until it ends. */
  async function run(kind: Exclude<Busy, null>, action: () => Promise<void>): Promise<void> {
    if (busy) return;
    setBusy(kind);
    setError("");
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }

  const signIn = () => {
    if (busy) return;
    if (!login || !password) {
      setError("Введи логин и пароль");
      return;
    }
    void run("login", async () => props.onSignedIn(await call("Login", login, password)));
  };

  const signInAsGuest = () => void run("guest", async () => props.onSignedIn(await call("LoginAsGuest")));

  const joinByInvite = () => {
    const text = invite.trim();
    if (!text) return;
    void run("invite", async () => {
      const result = await call("JoinByInvite", text);
      // The room is entered in the background; should that fail, the reason shows here.
      props.onJoined(result).catch((failure: unknown) => setError(errorText(failure)));
    });
  };

  const register = () => {
    if (busy) return;
    const problem = registrationError({ regName, regEmail, regPassword, regRepeat, consent, referral });
    if (problem) {
      setError(problem);
      return;
    }
    void run("reg", async () =>
      props.onSignedIn(await call("Register", regName.trim(), regEmail.trim(), regPassword, referral.trim())),
    );
  };

  const submitDisabled = busy !== null;

  return (
    <div className="login-screen">
      <section className="login-hero">
        <div className="hero-content">
          <div className="wordmark">
            <LogoMark size={56} />
            <span>
              <b>torvik</b>
              <span className="tld">.lan</span>
            </span>
          </div>
          <h1>
            Локальная сеть
            <br />
            для своих.
          </h1>
          <p>Создай комнату, кинь код друзьям — и играйте вместе как в одной сети.</p>
          <ul>
            <li>Пинг 8–20 мс через relay</li>
            <li>Простой код для приглашения</li>
            <li>Бесплатно до 2 игроков</li>
          </ul>
        </div>
      </section>

      <section className="login-side">
        <div className="login-card card emphasised" key={tab}>
          <div className="tabs" role="tablist">
            <button type="button" role="tab" aria-selected={tab === "login"} onClick={() => switchTab("login")}>
              Вход
            </button>
            <button type="button" role="tab" aria-selected={tab === "register"} onClick={() => switchTab("register")}>
              Регистрация
            </button>
          </div>

          {tab === "login" ? (
            <div className="form" role="tabpanel" aria-label="Вход">
              <input
                className="field"
                aria-label="Логин или почта"
                placeholder="Логин или почта"
                autoComplete="username"
                value={login}
                onChange={(e) => setLogin(e.target.value)}
                onKeyDown={onEnter(signIn)}
              />
              <input
                className="field"
                type="password"
                aria-label="Пароль"
                placeholder="Пароль"
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                onKeyDown={onEnter(signIn)}
              />
              <ErrorLine text={error} />
              <button type="button" className="btn-primary wide" disabled={submitDisabled} onClick={signIn}>
                {busy === "login" ? "Вход…" : "Войти"}
              </button>
              <div className="divider">
                <span>или</span>
              </div>
              <button type="button" className="btn-outline wide" disabled={submitDisabled} onClick={signInAsGuest}>
                {busy === "guest" ? "Подключаемся…" : "Войти без аккаунта"}
              </button>
              <div className="invite">
                <label className="label" htmlFor="login-invite">
                  ВОЙТИ ПО ССЫЛКЕ-ПРИГЛАШЕНИЮ
                </label>
                <div className="invite-row">
                  <input
                    id="login-invite"
                    className="field mono"
                    placeholder="Токен или ссылка"
                    value={invite}
                    onChange={(e) => setInvite(e.target.value)}
                    onKeyDown={onEnter(joinByInvite)}
                  />
                  <button
                    type="button"
                    className="btn-primary small"
                    aria-label="Войти по приглашению"
                    disabled={submitDisabled || !invite.trim()}
                    onClick={joinByInvite}
                  >
                    →
                  </button>
                </div>
              </div>
              <div className="footer">
                <button type="button" className="link" onClick={() => switchTab("register")}>
                  Нет аккаунта? Зарегистрироваться →
                </button>
                <button
                  type="button"
                  className="icon-button"
                  title="Настройки сервера"
                  aria-label="Настройки сервера"
                  onClick={props.onOpenSettings}
                >
                  <Settings size={16} />
                </button>
              </div>
            </div>
          ) : (
            <div className="form" role="tabpanel" aria-label="Регистрация">
              <div className="grid">
                <LabelledField id="reg-name" label="ИМЯ" placeholder="nickname" autoComplete="username" value={regName} onChange={setRegName} onEnter={register} />
                <LabelledField id="reg-email" label="E-MAIL" type="email" placeholder="you@mail.example" autoComplete="email" value={regEmail} onChange={setRegEmail} onEnter={register} />
                <LabelledField id="reg-password" label="ПАРОЛЬ" type="password" placeholder="Мин. 8 символов" autoComplete="new-password" value={regPassword} onChange={setRegPassword} onEnter={register} />
                <LabelledField id="reg-repeat" label="ПОВТОР" type="password" placeholder="Ещё раз" autoComplete="new-password" value={regRepeat} onChange={setRegRepeat} onEnter={register} />
              </div>
              <LabelledField
                id="reg-referral"
                label="РЕФЕРАЛЬНЫЙ КОД (необязательно)"
                placeholder="8 символов"
                className="referral mono"
                maxLength={REFERRAL_CODE_LENGTH}
                value={referral}
                onChange={(text) => setReferral(Array.from(text.toUpperCase()).slice(0, REFERRAL_CODE_LENGTH).join(""))}
                onEnter={register}
              />
              <div className="consent">
                <label>
                  <input
                    type="checkbox"
                    checked={consent}
                    onChange={(e) => setConsent(e.target.checked)}
                    onKeyDown={onEnter(register)}
                  />
                  Я принимаю
                </label>{" "}
                <button type="button" className="link" onClick={() => openQuietly(props, privacyPolicyURL(props.serverURL))}>
                  политику конфиденциальности
                </button>
              </div>
              <ErrorLine text={error} />
              <button type="button" className="btn-primary wide" disabled={submitDisabled} onClick={register}>
                {busy === "reg" ? "Создаём аккаунт…" : "Зарегистрироваться"}
              </button>
              <button type="button" className="link centred" onClick={() => switchTab("login")}>
                ← Уже есть аккаунт? Войти
              </button>
            </div>
          )}
        </div>
      </section>
    </div>
  );
}

/** A page the browser could not open is not the user's problem here: nothing is shown. */
function openQuietly(props: LoginScreenProps, url: string): void {
  try {
    props.openURL(url);
  } catch {
    // Nothing to show.
  }
}

interface LabelledFieldProps {
  id: string;
  label: string;
  value: string;
  onChange(text: string): void;
  onEnter(): void;
  type?: string;
  placeholder?: string;
  autoComplete?: string;
  maxLength?: number;
  className?: string;
}

function LabelledField({ id, label, value, onChange, onEnter: enter, className, ...input }: LabelledFieldProps) {
  return (
    <div className="labelled">
      <label className="label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className={className ? `field ${className}` : "field"}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onEnter(enter)}
        {...input}
      />
    </div>
  );
}
