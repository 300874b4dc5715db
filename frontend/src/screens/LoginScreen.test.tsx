import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LoginResult } from "../bridge";
import type { RootStore } from "../state/store";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { LoginScreen } from "./LoginScreen";
import { SIGN_IN, flush, held, mountApp, mountAppAsking, renderWithCore } from "./screenTestHarness";

let core: FakeCore;
let store: RootStore | null;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  store = null;
});
afterEach(() => {
  store?.stop();
  cleanup();
  vi.useRealTimers();
});

async function onLogin(): Promise<void> {
  store = await mountApp(core);
  expect(screen.getByRole("tab", { name: "Вход" }).getAttribute("aria-selected")).toBe("true");
}

const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const enter = (label: string) => fireEvent.keyDown(screen.getByLabelText(label), { key: "Enter" });
const errorLine = () => screen.queryByRole("alert")?.textContent ?? "";
const argsOf = (method: string) => core.calls.filter((c) => c.method === method).map((c) => c.args);

describe("signing in", () => {
  it.each([
    ["", ""],
    ["alice", ""],
    ["", "secret"],
  ])("login %j with password %j asks for both without calling the core", async (login, password) => {
    await onLogin();
    type("Логин или почта", login);
    type("Пароль", password);
    press("Войти");
    expect(errorLine()).toBe("Введи логин и пароль");
    expect(core.count("Login")).toBe(0);
  });

  it("sends the fields as typed, keeps the token and shows the room list", async () => {
    core.handlers.Login = () => SIGN_IN;
    await onLogin();
    type("Логин или почта", "  alice ");
    type("Пароль", "pw");
    enter("Пароль");
    await flush();
    expect(argsOf("Login")).toEqual([["  alice ", "pw"]]);
    expect(core.storedToken).toBe("tok-1");
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
  });

  it("is busy while the core answers, then shows its refusal and keeps the fields", async () => {
    const answer = held<LoginResult>();
    core.handlers.Login = () => answer.promise;
    await onLogin();
    type("Логин или почта", "alice");
    type("Пароль", "bad");
    press("Войти");
    await flush();
    const busyButton = screen.getByRole("button", { name: "Вход…" }) as HTMLButtonElement;
    expect(busyButton.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Войти без аккаунта" }) as HTMLButtonElement).disabled).toBe(true);
    enter("Пароль");
    expect(core.count("Login")).toBe(1);
    await act(async () => answer.refuse("неверный логин или пароль"));
    await flush();
    expect(errorLine()).toBe("неверный логин или пароль");
    expect((screen.getByRole("button", { name: "Войти" }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByLabelText("Логин или почта") as HTMLInputElement).value).toBe("alice");
  });

  it("shows a room list that cannot be loaded after signing in, and the token stays", async () => {
    core.handlers.LoginAsGuest = () => ({ ...SIGN_IN, is_guest: true, token: "guest-tok" });
    core.handlers.GetRooms = fail("сервер недоступен");
    await onLogin();
    press("Войти без аккаунта");
    await flush();
    expect(errorLine()).toBe("сервер недоступен");
    expect(core.storedToken).toBe("guest-tok");
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
  });

  it("signs in as a guest, reading Подключаемся… meanwhile", async () => {
    const answer = held<LoginResult>();
    core.handlers.LoginAsGuest = () => answer.promise;
    await onLogin();
    press("Войти без аккаунта");
    await flush();
    expect(screen.getByRole("button", { name: "Подключаемся…" })).toBeTruthy();
    await act(async () => answer.release({ ...SIGN_IN, username: "guest-7" }));
    await flush();
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
    expect(screen.getByText("guest-7")).toBeTruthy();
  });
});

describe("joining by invite", () => {
  it.each([
    ["no result (already signed in): nothing stored", null, ""],
    ["a guest sign-in: its token stored", { ...SIGN_IN, token: "inv-tok" }, "inv-tok"],
  ])("%s, and the room is entered", async (_, result, stored) => {
    core.handlers.JoinByInvite = () => result;
    await onLogin();
    const join = screen.getByRole("button", { name: "Войти по приглашению" }) as HTMLButtonElement;
    type("ВОЙТИ ПО ССЫЛКЕ-ПРИГЛАШЕНИЮ", "   ");
    expect(join.disabled).toBe(true);
    type("ВОЙТИ ПО ССЫЛКЕ-ПРИГЛАШЕНИЮ", "  https://svc/join/aB9-x ");
    expect(join.disabled).toBe(false);
    fireEvent.click(join);
    await flush();
    // Trimmed only: older codes tell upper from lower case.
    expect(argsOf("JoinByInvite")).toEqual([["https://svc/join/aB9-x"]]);
    expect(core.storedToken).toBe(stored);
    expect(screen.getByText("LAN night", { selector: ".subtitle" })).toBeTruthy();
  });

  it("pre-fills the field with an invite that failed at start and shows the join's refusal", async () => {
    core.handlers.GetPendingInvite = () => "abc123";
    core.handlers.JoinByInvite = fail("приглашение недействительно");
    const asked = await mountAppAsking(core);
    store = asked.store;
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Войти" }));
    await act(async () => {
      await asked.started;
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(errorLine()).toBe("");
    expect((screen.getByLabelText("ВОЙТИ ПО ССЫЛКЕ-ПРИГЛАШЕНИЮ") as HTMLInputElement).value).toBe("abc123");
    enter("ВОЙТИ ПО ССЫЛКЕ-ПРИГЛАШЕНИЮ");
    await flush();
    expect(errorLine()).toBe("приглашение недействительно");
  });
});

describe("registering", () => {
  const valid = { ИМЯ: "neo", "E-MAIL": "neo@mail.example", ПАРОЛЬ: "password1", ПОВТОР: "password1" };

  async function onRegister(): Promise<void> {
    await onLogin();
    press("Нет аккаунта? Зарегистрироваться →");
  }

  function fill(fields: Partial<Record<keyof typeof valid | "РЕФЕРАЛЬНЫЙ КОД (необязательно)", string>>, consent = true) {
    for (const [label, text] of Object.entries({ ...valid, ...fields })) type(label, text);
    const box = screen.getByRole("checkbox", { name: "Я принимаю" }) as HTMLInputElement;
    if (box.checked !== consent) fireEvent.click(box);
  }

  it.each([
    [{ ИМЯ: "   " }, true, "Введи имя пользователя"],
    [{ ИМЯ: "ab" }, true, "Имя пользователя — минимум 3 символа"],
    [{ ИМЯ: " neo " }, true, "Имя пользователя не должно содержать пробелы"],
    [{ ИМЯ: "ne o" }, true, "Имя пользователя не должно содержать пробелы"],
    [{ "E-MAIL": "neo.mail.example" }, true, "Введи корректный e-mail"],
    [{ ПАРОЛЬ: "short7!", ПОВТОР: "short7!" }, true, "Пароль — минимум 8 символов"],
    [{ ПОВТОР: "password2" }, true, "Пароли не совпадают"],
    [{}, false, "Необходимо принять политику конфиденциальности"],
    [{ "РЕФЕРАЛЬНЫЙ КОД (необязательно)": "abcdefg" }, true, "Реферальный код — 8 символов"],
    [{ ИМЯ: "ab", ПАРОЛЬ: "x" }, false, "Имя пользователя — минимум 3 символа"],
  ])("%j (consent %s) is refused with %j before any call", async (fields, consent, message) => {
    await onRegister();
    fill(fields, consent);
    press("Зарегистрироваться");
    expect(errorLine()).toBe(message);
    expect(core.count("Register")).toBe(0);
  });

  it("upper-cases the referral code, stops at eight characters and sends the fields trimmed", async () => {
    core.handlers.Register = () => SIGN_IN;
    await onRegister();
    fill({ "E-MAIL": " neo@mail.example ", "РЕФЕРАЛЬНЫЙ КОД (необязательно)": "abcd1234x" });
    expect((screen.getByLabelText("РЕФЕРАЛЬНЫЙ КОД (необязательно)") as HTMLInputElement).value).toBe("ABCD1234");
    enter("ПОВТОР");
    await flush();
    expect(argsOf("Register")).toEqual([["neo", "neo@mail.example", "password1", "ABCD1234"]]);
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
  });

  it("sends an empty referral code empty and shows the core's refusal", async () => {
    const answer = held<LoginResult>();
    core.handlers.Register = () => answer.promise;
    await onRegister();
    fill({});
    press("Зарегистрироваться");
    await flush();
    expect(screen.getByRole("button", { name: "Создаём аккаунт…" })).toBeTruthy();
    await act(async () => answer.refuse("пользователь уже существует"));
    await flush();
    expect(argsOf("Register")[0]?.[3]).toBe("");
    expect(errorLine()).toBe("пользователь уже существует");
  });

  it("clears the error when the tab changes", async () => {
    await onRegister();
    press("Зарегистрироваться");
    expect(errorLine()).toBe("Введи имя пользователя");
    press("← Уже есть аккаунт? Войти");
    expect(errorLine()).toBe("");
    press("Войти");
    expect(errorLine()).toBe("Введи логин и пароль");
    fireEvent.click(screen.getByRole("tab", { name: "Регистрация" }));
    expect(errorLine()).toBe("");
  });
});

describe("the login screen's links", () => {
  it("opens the server set-up screen", async () => {
    await onLogin();
    press("Настройки сервера");
    expect(screen.getByRole("heading", { name: "Настройка сервера" })).toBeTruthy();
  });

  it.each([
    ["https://svc.example", "https://svc.example/privacy"],
    ["https://svc.example/", "https://svc.example/privacy"],
  ])("with the server %s opens the privacy policy at %s", (serverURL, page) => {
    const openURL = vi.fn();
    const noop = () => Promise.resolve();
    renderWithCore(
      core,
      <LoginScreen invite="" serverURL={serverURL} openURL={openURL} onSignedIn={noop} onJoined={noop} onOpenSettings={() => {}} />,
    );
    fireEvent.click(screen.getByRole("tab", { name: "Регистрация" }));
    press("политику конфиденциальности");
    expect(openURL.mock.calls).toEqual([[page]]);
    expect((screen.getByRole("checkbox", { name: "Я принимаю" }) as HTMLInputElement).checked).toBe(false);
  });
});
