import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { AppStatus, PeerInfo, RoomInfo } from "../bridge";
import { StoreProvider } from "../state/context";
import { RootStore } from "../state/store";
import { FakeCore, SAMPLE_ROOM, SAMPLE_STATUS, fail, settle } from "../testing/fakeCore";
import { SessionScreen, type SessionScreenProps } from "./SessionScreen";

const ME: PeerInfo = { username: "alice", ip: "10.0.0.2", rtt: "", online: true };
const BOB: PeerInfo = { username: "bob", ip: "10.0.0.3", rtt: "20ms", online: true };
const CAROL: PeerInfo = { username: "carol", ip: "10.0.0.4", rtt: "timeout", online: false };

let core: FakeCore;
let store: RootStore;
let clipboard: string[];
let onBack: Mock<() => Promise<void>>;
let onTopup: Mock<() => void>;
let onHistory: Mock<() => void>;
let onRoomChanged: Mock<(room: RoomInfo) => void>;
let rerenderWith: (patch: Partial<SessionScreenProps>) => void;
let current: SessionScreenProps;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  store = new RootStore(core.bridge);
  clipboard = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void clipboard.push(text) },
  });
  onBack = vi.fn(async () => {});
  onTopup = vi.fn<() => void>();
  onHistory = vi.fn<() => void>();
  onRoomChanged = vi.fn<(room: RoomInfo) => void>();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const status = (patch: Partial<AppStatus> = {}): AppStatus => ({ ...SAMPLE_STATUS, peers: [ME, BOB], ...patch });
const room = (patch: Partial<RoomInfo> = {}): RoomInfo => ({ ...SAMPLE_ROOM, ...patch });

async function mount(patch: Partial<SessionScreenProps> = {}) {
  current = {
    status: status(),
    room: room(),
    serverURL: "https://svc.example",
    relayURL: null,
    features: [],
    onBack,
    onTopup,
    onHistory,
    onRoomChanged,
    ...patch,
  };
  const view = () => (
    <StoreProvider store={store} bridge={core.bridge}>
      <SessionScreen {...current} />
    </StoreProvider>
  );
  const { rerender } = render(view());
  rerenderWith = (next) => {
    current = { ...current, ...next };
    rerender(view());
  };
  await act(settle);
}

const tile = (label: string) => screen.getByRole("group", { name: label }).textContent;
/** Moves the fake clock in short steps, so that renders caused by one timer happen before the next. */
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 100) await act(() => vi.advanceTimersByTimeAsync(Math.min(100, left)));
}
const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await act(settle);
};

/** Answers of a call that the test releases itself. */
function held<T>() {
  let release!: (value: T) => void;
  let refuse!: (e: Error) => void;
  const promise = new Promise<T>((ok, no) => {
    release = ok;
    refuse = no;
  });
  return { handler: () => promise, release, refuse };
}

describe("the session screen's peers", () => {
  it("with the user alone shows 1/1 online, no average ping and no latency or kick on the user's row", async () => {
    await mount({ status: status({ peers: [ME] }) });
    expect(tile("в сети")).toBe("1/1в сети");
    expect(tile("средний пинг")).toBe("—средний пинг");
    expect(screen.getByText("вы")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Кикнуть/ })).toBeNull();
    expect(screen.queryByRole("img", { name: /сигнал/ })).toBeNull();
  });

  it("shows a timeout as red n/a with one bar, leaves it out of the average, and marks an offline peer", async () => {
    await mount({ status: status({ peers: [ME, BOB, CAROL, { ...BOB, username: "dan", rtt: "" }] }) });
    const na = screen.getByText("n/a");
    expect(na.style.color).toBe("rgb(248, 113, 113)");
    const bars = within(na.parentElement!).getByRole("img", { name: "сигнал 1 из 4" });
    expect(bars).toBeTruthy();
    expect(tile("средний пинг")).toBe("20msсредний пинг");
    expect(tile("в сети")).toBe("3/4в сети");
    expect(screen.getByText("(офлайн)")).toBeTruthy();
    expect(screen.getAllByText("—").length).toBeGreaterThan(0);
  });

  it("shows 'Нет игроков в сети' without peers", async () => {
    await mount({ status: status({ peers: null }) });
    expect(screen.getByText("Нет игроков в сети")).toBeTruthy();
  });

  it("copies a peer's address and says so for 1.5 s", async () => {
    await mount();
    await click(screen.getByText("10.0.0.3"));
    expect(clipboard).toEqual(["10.0.0.3"]);
    expect(screen.getByText("скопировано!")).toBeTruthy();
    await advance(1500);
    expect(screen.queryByText("скопировано!")).toBeNull();
  });

  it("hides a kicked peer at once with the green banner, and a later status without it keeps it gone", async () => {
    core.handlers.KickMember = () => null;
    await mount();
    await click(screen.getByRole("button", { name: "Кикнуть bob" }));
    expect(screen.getByText("Кикнуть bob?")).toBeTruthy();
    expect(screen.getByText("Игрок будет отключён от комнаты.")).toBeTruthy();
    await click(screen.getByRole("button", { name: "Кикнуть" }));
    expect(screen.queryByText("bob")).toBeNull();
    expect(screen.getByText("✓ bob выгнан из комнаты")).toBeTruthy();
    expect(core.calls.find((c) => c.method === "KickMember")?.args).toEqual(["bob"]);
    rerenderWith({ status: status({ peers: [ME] }) });
    await advance(3000);
    expect(screen.queryByText("✓ bob выгнан из комнаты")).toBeNull();
    rerenderWith({ status: status({ peers: [ME, BOB] }) });
    expect(screen.getByText("bob")).toBeTruthy();
  });

  it("brings the row back and replaces the green banner by the error when the kick fails", async () => {
    core.handlers.KickMember = fail("нет прав");
    await mount();
    await click(screen.getByRole("button", { name: "Кикнуть bob" }));
    await click(screen.getByRole("button", { name: "Кикнуть" }));
    expect(screen.getByText("bob")).toBeTruthy();
    expect(screen.queryByText(/выгнан из комнаты/)).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("нет прав");
  });

  it("cancels a confirmation with Escape and confirms one with Enter", async () => {
    core.handlers.KickMember = () => null;
    await mount();
    await click(screen.getByRole("button", { name: "Кикнуть bob" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await click(screen.getByRole("button", { name: "Кикнуть bob" }));
    fireEvent.keyDown(window, { key: "Enter" });
    await act(settle);
    expect(core.count("KickMember")).toBe(1);
  });
});

describe("the session screen's banners and billing", () => {
  it.each([
    [{ is_owner: true, balance: 10 }, "Баланс закончится примерно через 20 мин"],
    [{ is_owner: true, balance: 0 }, "Баланс на нуле — комната встанет на паузу"],
    [{ is_owner: false, balance: 10 }, null],
    [{ is_owner: true, balance: 10, room_active: false }, null],
  ])("status %j with 0.5 ₽/min shows the low-balance banner %j", async (patch, text) => {
    await mount({ status: status(patch), room: room({ price_per_hour: 30 }) });
    const banner = screen.queryByText(/^Баланс /);
    expect(banner?.textContent ?? null).toBe(text);
    if (text) {
      fireEvent.click(screen.getByRole("button", { name: "Пополнить →" }));
      expect(onTopup).toHaveBeenCalled();
    }
  });

  it.each([
    [5_000_000, "Скорость сети ограничена до 5 МБ/с"],
    [1_600_000, "Скорость сети ограничена до 2 МБ/с"],
    [0, null],
  ])("bandwidth %i shows %j", async (bps, text) => {
    await mount({ room: room({ bandwidth_bps: bps }) });
    expect(screen.queryByText(/^Скорость сети ограничена/)?.textContent ?? null).toBe(text);
  });

  it("counts the time the room is seen active and what it costs", async () => {
    await mount({ room: room({ price_per_hour: 60, tariff_name: "Base" }) });
    expect(screen.getByText("Base · 60.00 ₽/ч")).toBeTruthy();
    expect(screen.queryByText(/^идёт списание/)).toBeNull();
    await advance(65_999);
    expect(screen.getByText("идёт списание · 1:05")).toBeTruthy();
    // 1 ₽ a minute: 65 s cost 1.08 ₽, and the figure has settled there.
    expect(screen.getByText("1.08 ₽")).toBeTruthy();
    // At 66 s the cost is 1.10 ₽; the figure moves there through a spring, not at once.
    await advance(1 + 32);
    expect(screen.getByText("идёт списание · 1:06")).toBeTruthy();
    expect(screen.getByText("1.08 ₽")).toBeTruthy();
    await advance(900);
    expect(screen.getByText("1.10 ₽")).toBeTruthy();
    rerenderWith({ status: status({ room_active: false }) });
    await act(settle);
    expect(screen.queryByText(/^идёт списание/)).toBeNull();
    expect(screen.getByText("Приостановлено")).toBeTruthy();
  });

  it("shows 'Биллинг' without a tariff and the balance as a top-up button, red when low", async () => {
    await mount({ room: { name: "Ночь" }, status: status({ balance: 49.99 }) });
    expect(screen.getByText("Биллинг")).toBeTruthy();
    const balance = within(screen.getByRole("region", { name: "Биллинг" })).getByRole("button", { name: "49.99 ₽" });
    expect(balance.className).toContain("low");
    fireEvent.click(balance);
    expect(onTopup).toHaveBeenCalled();
  });

  it("moves the switch at once and moves it back with the error when SetRoomActive fails", async () => {
    const call = held<null>();
    core.handlers.SetRoomActive = call.handler;
    await mount();
    const toggle = screen.getByRole("switch");
    await click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText("Выключаем...")).toBeTruthy();
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Сеть на паузе")).toBeTruthy();
    call.refuse(new Error("недостаточно средств"));
    await act(settle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Идёт списание")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("недостаточно средств");
    await advance(4000);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(core.calls.find((c) => c.method === "SetRoomActive")?.args).toEqual([false]);
  });

  it("resumes from what it shows when the status read has not caught up with a pause", async () => {
    core.handlers.SetRoomActive = () => null;
    await mount();
    const toggle = screen.getByRole("switch");
    await click(toggle);
    await click(toggle);
    const sent = core.calls.filter((c) => c.method === "SetRoomActive").map((c) => c.args);
    expect(sent).toEqual([[false], [true]]);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });

  it("resumes a paused room from the actions card", async () => {
    core.handlers.SetRoomActive = () => null;
    await mount({ status: status({ room_active: false }) });
    await click(screen.getByRole("button", { name: "Возобновить" }));
    expect(core.calls.find((c) => c.method === "SetRoomActive")?.args).toEqual([true]);
    expect(screen.getByRole("button", { name: "Поставить на паузу" })).toBeTruthy();
  });
});

describe("the session screen's room and actions", () => {
  it.each([
    ["https://svc/join/7K3M9QXR", "7K3M9QXR"],
    ["https://svc/join/aBc9-_x", "aBc9-_x"],
  ])("shows the code of %s exactly as the service gave it, %s, and copies it so", async (invite_url, code) => {
    await mount({ room: room({ invite_url }) });
    expect(screen.getByText(code, { selector: ".code" })).toBeTruthy();
    expect(screen.getByText(invite_url)).toBeTruthy();
    await click(screen.getByRole("button", { name: "Скопировать код" }));
    expect(clipboard).toEqual([code]);
    expect(screen.getByText("скопировано")).toBeTruthy();
    await advance(1400);
    expect(screen.queryByText("скопировано")).toBeNull();
  });

  it("offers a new link to the owner of a known room only, and keeps the old one when replacing fails", async () => {
    core.handlers.ReplaceInviteCode = fail("только владелец");
    await mount({ status: status({ is_owner: false }) });
    expect(screen.queryByRole("button", { name: "Новая ссылка" })).toBeNull();
    rerenderWith({ status: status({ is_owner: true }), room: { name: "Ночь" } });
    expect(screen.queryByRole("button", { name: "Новая ссылка" })).toBeNull();
    rerenderWith({ room: room() });
    await click(screen.getByRole("button", { name: "Новая ссылка" }));
    expect(screen.getByText("Старая ссылка перестанет работать.")).toBeTruthy();
    await click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Заменить" }));
    expect(core.calls.find((c) => c.method === "ReplaceInviteCode")?.args).toEqual(["r1"]);
    expect(screen.getByRole("alert").textContent).toContain("только владелец");
    expect(onRoomChanged).not.toHaveBeenCalled();
    expect(screen.getByText("abc", { selector: ".code" })).toBeTruthy();
  });

  it.each([
    ["https://svc/invite/abc", null, "Скопировано"],
    ["", "Нет ссылки для приглашения", null],
  ])("'Копировать код' with link %j", async (invite_url, error, note) => {
    await mount({ room: room({ invite_url }) });
    await click(screen.getByRole("button", { name: "Копировать код" }));
    expect(screen.queryByRole("alert")?.textContent?.replace("✕", "") ?? null).toBe(error);
    expect(screen.queryByRole("button", { name: "Скопировано" }) ? "Скопировано" : null).toBe(note);
    if (note) expect(clipboard).toEqual([invite_url]);
  });

  it("reports a clipboard that refuses", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
    await mount();
    await click(screen.getByRole("button", { name: "Копировать код" }));
    expect(screen.getByRole("alert").textContent).toContain("Не удалось скопировать ссылку");
  });

  it.each([
    [true, "Закрыть комнату", "Удалить комнату?", "Все участники будут отключены. Действие необратимо.", "Удалить"],
    [false, "Покинуть", "Выйти из комнаты?", "Вы перестанете быть участником.", "Выйти"],
  ])("owner %s: '%s' asks %j and leaves on confirm", async (owner, button, title, message, confirm) => {
    core.handlers.LeaveRoom = () => null;
    await mount({ status: status({ is_owner: owner }) });
    await click(screen.getByRole("button", { name: button }));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(message)).toBeTruthy();
    await click(within(screen.getByRole("alertdialog")).getByRole("button", { name: confirm }));
    expect(core.count("LeaveRoom")).toBe(1);
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it("stays with the error when leaving fails", async () => {
    core.handlers.LeaveRoom = fail("комната занята");
    await mount({ status: status({ is_owner: false }) });
    await click(screen.getByRole("button", { name: "Покинуть" }));
    await click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Выйти" }));
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toContain("комната занята");
  });

  it("goes back by the back link and the sidebar's exit without leaving", async () => {
    await mount();
    // The sidebar's own "Комнаты" does nothing here; the back link goes back.
    for (const button of screen.getAllByRole("button", { name: "Комнаты" })) await click(button);
    expect(onBack).toHaveBeenCalledTimes(1);
    await click(screen.getByRole("button", { name: "Выйти" }));
    expect(onBack).toHaveBeenCalledTimes(2);
    expect(core.count("LeaveRoom")).toBe(0);
  });

  it("shows the owner's tools only to the owner and opens the history", async () => {
    await mount({ status: status({ is_owner: false }) });
    expect(screen.queryByRole("button", { name: "История" })).toBeNull();
    expect(screen.queryByPlaceholderText("Логин или e-mail")).toBeNull();
    rerenderWith({ status: status({ is_owner: true }) });
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    expect(onHistory).toHaveBeenCalled();
  });
});

describe("the owner's invitation, settings and server change", () => {
  it.each([
    [() => null, null],
    [fail("пользователь не найден"), "пользователь не найден"],
    [fail(""), "Ошибка"],
  ])("invites by login (%#)", async (handler, error) => {
    core.handlers.InviteUser = handler;
    await mount();
    const field = screen.getByLabelText("Пригласить по логину") as HTMLInputElement;
    const send = screen.getByRole("button", { name: "Пригласить" }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  bob@mail " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await act(settle);
    expect(core.calls.find((c) => c.method === "InviteUser")?.args).toEqual(["bob@mail"]);
    if (error) {
      expect(screen.getByRole("alert").textContent).toContain(error);
      expect(field.value).toBe("  bob@mail ");
    } else {
      expect(field.value).toBe("");
      expect(send.textContent).toBe("✓");
      await advance(3000);
      expect(send.textContent).toBe("→");
    }
  });

  it("renames the room and changes its tariff", async () => {
    core.handlers.GetTariffs = () => [{ id: "t2", name: "Pro", max_peers: 16, bandwidth_bps: 0, price_per_minute: 1.5 }];
    core.handlers.UpdateRoom = () => null;
    await mount();
    await click(screen.getByRole("button", { name: "⚙ Настройки" }));
    const name = screen.getByLabelText("Название") as HTMLInputElement;
    expect(name.value).toBe("LAN night");
    const tariff = screen.getByLabelText("Тариф") as HTMLSelectElement;
    expect([...tariff.options].map((o) => o.text)).toEqual(["— не менять (Base) —", "Pro · 1.50 ₽/мин"]);
    fireEvent.change(name, { target: { value: "  " } });
    fireEvent.change(tariff, { target: { value: "t2" } });
    await click(screen.getByRole("button", { name: "Сохранить" }));
    expect(core.calls.find((c) => c.method === "UpdateRoom")?.args).toEqual(["LAN night", "t2"]);
    expect(screen.queryByText("НАСТРОЙКИ КОМНАТЫ")).toBeNull();
  });

  it("keeps the settings open with the error when saving fails", async () => {
    core.handlers.GetTariffs = fail("offline");
    core.handlers.UpdateRoom = fail("имя занято");
    await mount({ room: { name: "Ночь" } });
    await click(screen.getByRole("button", { name: "⚙ Настройки" }));
    expect(screen.getByRole("option", { name: "— не менять (без тарифа) —" })).toBeTruthy();
    await click(screen.getByRole("button", { name: "Сохранить" }));
    expect(screen.getByText("НАСТРОЙКИ КОМНАТЫ")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("имя занято");
  });

  it("lists the relay servers with their pings, one panel at a time, and moves the room", async () => {
    core.handlers.GetTariffs = () => [];
    core.handlers.GetNodes = () => [
      { id: "n1", name: "Frankfurt", location: "DE", ping_url: "https://n1.example/ping" },
      { id: "n2", name: "Riga", location: "", ping_url: "" },
      { id: "n3", name: "Oslo", location: "NO", ping_url: "https://n3.example/ping" },
    ];
    core.handlers.PingNode = (url: string) => (url.includes("n1") ? 42 : fail("x")());
    core.handlers.ChangeRoomNode = () => null;
    await mount();
    await click(screen.getByRole("button", { name: "⚙ Настройки" }));
    await click(screen.getByRole("button", { name: "⇄ Сервер" }));
    expect(screen.queryByText("НАСТРОЙКИ КОМНАТЫ")).toBeNull();
    expect(screen.getByRole("button", { name: /Frankfurt/ }).textContent).toBe("FrankfurtDE42 ms");
    expect(screen.getByRole("button", { name: /Riga/ }).textContent).toBe("Rigan/a");
    expect(screen.getByRole("button", { name: /Oslo/ }).textContent).toBe("OsloNOn/a");
    expect(screen.getByText("После смены все участники переподключатся.")).toBeTruthy();
    await click(screen.getByRole("button", { name: /Riga/ }));
    expect(core.calls.find((c) => c.method === "ChangeRoomNode")?.args).toEqual(["n2"]);
    expect(screen.queryByText("СМЕНИТЬ СЕРВЕР")).toBeNull();
    await click(screen.getByRole("button", { name: "⇄ Сервер" }));
    expect(core.count("GetNodes")).toBe(1);
  });

  it("shows the loading line while no relay server is known", async () => {
    core.handlers.GetNodes = fail("offline");
    await mount();
    await click(screen.getByRole("button", { name: "⇄ Сервер" }));
    expect(screen.getByText("Загружаем…")).toBeTruthy();
  });
});

describe("the relay card and the debug log", () => {
  const NODES = [
    { id: "n0", name: "Amsterdam", location: "", ping_url: "" },
    { id: "n1", name: "Frankfurt", location: "DE", ping_url: "https://relay-1.example/ping" },
  ];

  it.each([
    ["wss://relay-1.example/ws", "RELAY · DE", "Frankfurt", "42ms", 1],
    ["wss://elsewhere.example/ws", "RELAY · ELSEWHERE.EXAMPLE", "Amsterdam", "…", 0],
  ])("relay %s shows %j, %s, %s", async (relayURL, label, name, ping, pings) => {
    core.handlers.GetNodes = () => NODES;
    core.handlers.PingNode = () => 42;
    await mount({ relayURL });
    const card = screen.getByTestId("relay-card");
    expect(within(card).getByText(label)).toBeTruthy();
    expect(within(card).getByText(name)).toBeTruthy();
    expect(within(card).getByTestId("relay-ping").textContent).toBe(ping);
    expect(core.count("PingNode")).toBe(pings);
  });

  it("drops the answer for an earlier relay address", async () => {
    const nodes = held<typeof NODES>();
    core.handlers.GetNodes = nodes.handler;
    await mount({ relayURL: "wss://relay-1.example/ws" });
    rerenderWith({ relayURL: null });
    nodes.release(NODES);
    await act(settle);
    expect(screen.queryByTestId("relay-card")).toBeNull();
  });

  it.each([
    ["http://localhost:8080", true],
    ["https://svc.example", false],
    ["http://dev.example", false],
  ])("with server %s the [logs] button shows: %s", async (serverURL, shown) => {
    await mount({ serverURL });
    expect(screen.queryByRole("button", { name: "[logs]" }) !== null).toBe(shown);
  });

  it("opens the log with Ctrl+L, reads it every two seconds and closes it again", async () => {
    let lines = ["12:00:01.250 tunnel up", "loose line"];
    core.handlers.GetLogs = () => lines;
    core.handlers.TestNotification = () => null;
    await mount();
    const key = new KeyboardEvent("keydown", { key: "l", ctrlKey: true, cancelable: true });
    act(() => void window.dispatchEvent(key));
    await act(settle);
    expect(key.defaultPrevented).toBe(true);
    expect(screen.getByText("DEBUG LOGS · Ctrl+L")).toBeTruthy();
    expect(screen.getByText("12:00:01.250").className).toBe("log-time");
    expect(screen.getByText("tunnel up")).toBeTruthy();
    expect(screen.getByText("loose line")).toBeTruthy();
    lines = [];
    await advance(2000);
    expect(screen.getByText("No logs yet.")).toBeTruthy();
    expect(core.count("GetLogs")).toBe(2);
    await click(screen.getByRole("button", { name: "Test notify" }));
    expect(core.count("TestNotification")).toBe(1);
    fireEvent.keyDown(window, { key: "L", ctrlKey: true, shiftKey: true });
    expect(screen.getByText("DEBUG LOGS · Ctrl+L")).toBeTruthy();
    await click(screen.getByRole("button", { name: "Закрыть" }));
    expect(screen.queryByText("DEBUG LOGS · Ctrl+L")).toBeNull();
    await advance(4000);
    expect(core.count("GetLogs")).toBe(2);
  });
});
