import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RootStore } from "../state/store";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { membersText } from "./InviteDialog";
import { SIGN_IN, flush, mountApp, mountAppAsking } from "./screenTestHarness";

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

const dialog = () => screen.getByRole("dialog", { name: "Войти в комнату?" });
const buttonsOf = () =>
  within(dialog())
    .getAllByRole("button")
    .map((b) => b.textContent || b.getAttribute("aria-label"));
const JOINING = ["LoginAsGuest", "AutoLogin", "JoinByInvite"];
const joiningCalls = () => core.methods().filter((m) => JOINING.includes(m));

/** Mounts the interface up to the invite dialog; `started` ends with the start-up. */
async function askedAtStart(invite = "torvik://join/01HZX3K9"): Promise<{ started: Promise<void> }> {
  core.handlers.GetPendingInvite = () => invite;
  const asked = await mountAppAsking(core);
  store = asked.store;
  return { started: asked.started };
}

describe("a deep link at start-up", () => {
  it("shows the room it leads to and joins as a guest only after «Войти»", async () => {
    core.handlers.JoinByInvite = () => ({ ...SIGN_IN, is_guest: true, token: "guest" });
    const { started } = await askedAtStart();
    expect(within(dialog()).getByText("Quake night")).toBeTruthy();
    expect(within(dialog()).getByText("bob")).toBeTruthy();
    expect(within(dialog()).getByText("3 участника")).toBeTruthy();
    expect(buttonsOf()).toEqual(["Закрыть", "Отмена", "Войти"]);
    expect(joiningCalls()).toEqual([]);

    fireEvent.click(within(dialog()).getByRole("button", { name: "Войти" }));
    await act(async () => {
      await started;
      await settle();
    });
    expect(joiningCalls()).toEqual(["JoinByInvite"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("LAN night", { selector: ".subtitle" })).toBeTruthy();
  });

  it.each([
    ["«Отмена»", () => fireEvent.click(within(dialog()).getByRole("button", { name: "Отмена" }))],
    ["the cross", () => fireEvent.click(within(dialog()).getByRole("button", { name: "Закрыть" }))],
    ["a click beside the card", () => fireEvent.click(dialog().parentElement!)],
  ])("%s drops the invite and starts as without it", async (_, cancel) => {
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = () => SIGN_IN;
    const { started } = await askedAtStart();
    cancel();
    await act(async () => {
      await started;
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
    expect(joiningCalls()).toEqual(["AutoLogin"]);
  });

  it("says in Russian why an unknown link cannot be shown, and offers only cancelling", async () => {
    core.handlers.PreviewInvite = fail("Приглашение недействительно или комната удалена");
    const { started } = await askedAtStart("torvik://join/nope");
    const alert = within(dialog()).getByRole("alert");
    expect(alert.textContent).toBe("Не удалось открыть приглашениеПриглашение недействительно или комната удалена");
    expect(buttonsOf()).toEqual(["Закрыть", "Отмена"]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Отмена" }));
    await act(async () => {
      await started;
      await settle();
    });
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
    expect(joiningCalls()).toEqual([]);
  });
});

describe("a deep link handed to the running client", () => {
  it("on the next focus shows the dialog over the list; a failed join says why", async () => {
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = () => SIGN_IN;
    store = await mountApp(core);
    core.handlers.GetPendingInvite = () => "torvik://join/01HZX3K9";
    core.handlers.JoinByInvite = fail("комната не найдена: Приглашение недействительно или комната удалена");
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await flush();
    expect(within(dialog()).getByText("Quake night")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
    expect(core.count("JoinByInvite")).toBe(0);

    fireEvent.click(within(dialog()).getByRole("button", { name: "Войти" }));
    await flush();
    expect(within(dialog()).getByRole("alert").textContent).toContain("Не удалось войти в комнату");
    expect(buttonsOf()).toEqual(["Закрыть", "Отмена"]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Отмена" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("members", () => {
  it.each([
    [1, "1 участник"],
    [2, "2 участника"],
    [4, "4 участника"],
    [5, "5 участников"],
    [11, "11 участников"],
    [12, "12 участников"],
    [21, "21 участник"],
    [22, "22 участника"],
    [0, "0 участников"],
  ])("%d → %s", (count, text) => expect(membersText(count)).toBe(text));
});
