import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RootStore } from "../state/store";
import { FakeCore, fail } from "../testing/fakeCore";
import { SettingsScreen } from "./SettingsScreen";
import { SIGN_IN, flush, held, mountApp, renderWithCore } from "./screenTestHarness";

let core: FakeCore;
let store: RootStore | null;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  core.handlers.GetHWID = () => "0123456789abcdef-and-the-rest";
  core.handlers.SaveConfig = () => null;
  store = null;
});
afterEach(() => {
  store?.stop();
  cleanup();
  vi.useRealTimers();
});

/** Starts signed out (or with a token that start-up refuses) and opens the set-up screen. */
async function onSettings(): Promise<RootStore> {
  store = await mountApp(core);
  fireEvent.click(screen.getByRole("button", { name: "Настройки сервера" }));
  await flush();
  expect(screen.getByRole("heading", { name: "Настройка сервера" })).toBeTruthy();
  return store;
}

const field = () => screen.getByLabelText("URL сервера") as HTMLInputElement;
const errorLine = () => screen.queryByRole("alert")?.textContent ?? "";
const save = () => fireEvent.click(screen.getByRole("button", { name: "Сохранить и продолжить" }));

describe("server set-up", () => {
  it("is pre-filled with the current address and shows the start of the hardware id", async () => {
    await onSettings();
    expect(field().value).toBe("https://svc.example");
    const hwid = screen.getByText("HWID: 0123456789abcdef…");
    expect(hwid.getAttribute("title")).toBe("0123456789abcdef-and-the-rest");
    expect(core.count("GetHWID")).toBe(1);
  });

  it("leaves the hardware id line away when it cannot be read", async () => {
    core.handlers.GetHWID = fail("no id");
    renderWithCore(core, <SettingsScreen serverURL="" onSaved={() => Promise.resolve()} />);
    await flush();
    expect(screen.queryByText(/HWID/)).toBeNull();
  });

  it.each([
    ["  https://lan.example.org/  ", "https://lan.example.org"],
    ["https://lan.example.org//", "https://lan.example.org/"],
    ["http://10.0.0.1:8080", "http://10.0.0.1:8080"],
  ])("saves %j as %j and, with no token stored, shows the login", async (typed, saved) => {
    const s = await onSettings();
    fireEvent.change(field(), { target: { value: typed } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await flush();
    expect(core.calls.filter((c) => c.method === "SaveConfig").map((c) => c.args)).toEqual([[saved]]);
    expect(s.getState().serverURL).toBe(saved);
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
    expect(core.count("AutoLogin")).toBe(0);
  });

  it.each([["   "], ["/"], [""]])("refuses %j with Введи URL сервера without calling the core", async (typed) => {
    await onSettings();
    fireEvent.change(field(), { target: { value: typed } });
    save();
    expect(errorLine()).toBe("Введи URL сервера");
    expect(core.count("SaveConfig")).toBe(0);
  });

  it("shows the core's refusal, keeps the field and can try again", async () => {
    const answer = held<void>();
    core.handlers.SaveConfig = () => answer.promise;
    await onSettings();
    fireEvent.change(field(), { target: { value: "lan.example.org" } });
    save();
    await flush();
    const busy = screen.getByRole("button", { name: "Подключаемся…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => answer.refuse("невалидный URL"));
    await flush();
    expect(errorLine()).toBe("невалидный URL");
    expect(field().value).toBe("lan.example.org");
    expect((screen.getByRole("button", { name: "Сохранить и продолжить" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("server set-up with a stored token", () => {
  // Start-up refuses the token (and forgets it); it is stored again before saving, as after
  // a sign-in on the old server.
  async function withToken(): Promise<RootStore> {
    let refusedAtStart = false;
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = () => {
      if (!refusedAtStart) {
        refusedAtStart = true;
        throw new Error("сессия истекла");
      }
      return { ...SIGN_IN, token: "tok-2" };
    };
    const s = await onSettings();
    core.storedToken = "tok-1";
    return s;
  }

  it("signs in again on the new server and shows the room list", async () => {
    core.handlers.GetRooms = () => [];
    const s = await withToken();
    save();
    await flush();
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
    expect(core.storedToken).toBe("tok-2");
    expect(s.getState().username).toBe("alice");
  });

  it("lands on the login with no message and the token kept when the new server refuses it", async () => {
    await withToken();
    core.handlers.AutoLogin = fail("unauthorized");
    save();
    await flush();
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
    expect(errorLine()).toBe("");
    expect(core.storedToken).toBe("tok-1");
  });
});
