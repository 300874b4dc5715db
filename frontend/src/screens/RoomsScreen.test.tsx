import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InvitationInfo, Room } from "../bridge";
import type { RootStore } from "../state/store";
import { FakeCore, fail } from "../testing/fakeCore";
import { RoomsScreen, type RoomsScreenProps } from "./RoomsScreen";
import { SIGN_IN, flush, mountApp } from "./screenTestHarness";

const ROOM: Room = {
  ID: "r1",
  Name: "LAN night",
  Token: "",
  Active: true,
  OwnerID: "u1",
  IsOwner: true,
  RelayURL: "wss://relay-1/ws",
  VirtualIP: "10.66.0.7/24",
  InviteURL: "",
  DeepLink: "",
  TariffName: "Base",
  BandwidthBps: 0,
  PricePerMinute: 0.5,
};

const INVITATION: InvitationInfo = { id: "i1", room_id: "r9", room_name: "Dust party", inviter_name: "bob" };

afterEach(cleanup);

describe("room cards", () => {
  function showRooms(rooms: Room[], extra: Partial<RoomsScreenProps> = {}) {
    const done = () => Promise.resolve();
    const props: RoomsScreenProps = {
      rooms,
      invitations: [],
      balance: 100,
      username: "alice",
      features: [],
      error: "",
      onEnterRoom: done,
      onAcceptInvitation: done,
      onDeclineInvitation: done,
      onCreateRoom: () => {},
      onTopup: () => {},
      onFriends: () => {},
      onSignOut: () => {},
      ...extra,
    };
    render(<RoomsScreen {...props} />);
  }
  const card = (name: string | RegExp) => within(screen.getByRole("button", { name }));

  it.each([
    [{}, ["L", "владелец", "Base", "Активна", "Base · 30.00 ₽/ч", "10.66.0.7"]],
    [{ PricePerMinute: 0 }, ["Base · бесплатно"]],
    [{ TariffName: "", PricePerMinute: 0 }, ["—", "без тарифа · бесплатно"]],
    [{ TariffName: "", PricePerMinute: 1.25 }, ["без тарифа · 75.00 ₽/ч"]],
    [{ IsOwner: false, Active: false }, ["гость", "Пауза"]],
    [{ Name: "дача" }, ["Д"]],
    [{ VirtualIP: "10.66.0.9" }, ["10.66.0.9"]],
  ])("a room with %j shows %j", (change, texts) => {
    const name = (change as Partial<Room>).Name ?? ROOM.Name;
    showRooms([{ ...ROOM, ...change }]);
    for (const text of texts) expect(card(new RegExp(name)).getByText(text)).toBeTruthy();
  });

  it("shows no address when the room has none and ? for a room without a name", () => {
    showRooms([{ ...ROOM, Name: "", VirtualIP: "" }]);
    const only = within(screen.getAllByRole("button").find((b) => b.classList.contains("room-card"))!);
    expect(only.getByText("?")).toBeTruthy();
    expect(only.queryByText(/10\.66/)).toBeNull();
  });

  it.each([
    [49.99, true],
    [50, false],
  ])("a balance of %s tints the header chip red: %s", (balance, low) => {
    showRooms([ROOM], { balance });
    const chip = screen.getByRole("button", { name: `${balance.toFixed(2)} ₽` });
    expect(chip.getAttribute("title")).toBe("Пополнить баланс");
    expect(chip.classList.contains("low")).toBe(low);
  });

  it("shows the root's error line", () => {
    showRooms([ROOM], { error: "что-то пошло не так" });
    expect(screen.getByRole("alert").textContent).toBe("что-то пошло не так");
  });

  it("with no rooms shows the first steps for a host, and for an invited player on request", () => {
    const onCreateRoom = vi.fn();
    showRooms([], { onCreateRoom });
    const panel = within(screen.getByRole("region", { name: "С чего начать?" }));
    expect(panel.getByText("Выбери свою роль — покажем нужные шаги")).toBeTruthy();
    expect(panel.getByRole("button", { name: "Создаю комнату" }).getAttribute("aria-pressed")).toBe("true");
    expect(panel.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "1Создай комнатуНажми «Создать комнату» выше и выбери тариф",
      "2Пригласи друзейПо нику через «Друзья», по ссылке из настроек комнаты или продиктуй код комнаты",
      "3Все в сетиГости появятся автоматически после принятия приглашения",
    ]);
    fireEvent.click(panel.getByRole("button", { name: "Создать комнату" }));
    expect(onCreateRoom).toHaveBeenCalledTimes(1);

    fireEvent.click(panel.getByRole("button", { name: "Меня пригласили" }));
    expect(panel.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "1Получи данные от хостаНикнейм, ссылку-приглашение или код комнаты — подойдёт любой вариант",
      "2Прими приглашениеОно появится здесь автоматически — или введи код комнаты вручную",
      "3Войди в комнатуНажми «Войти» — и ты в сети",
    ]);
    expect(panel.queryByRole("button", { name: "Создать комнату" })).toBeNull();
    expect(panel.getByText("Когда хост пришлёт приглашение — оно появится здесь автоматически")).toBeTruthy();
  });

  it("with rooms shows no first steps", () => {
    showRooms([ROOM]);
    expect(screen.queryByText("С чего начать?")).toBeNull();
  });
});

describe("the room list over the core", () => {
  let core: FakeCore;
  let store: RootStore | null = null;

  beforeEach(() => {
    vi.useFakeTimers();
    core = new FakeCore();
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = () => SIGN_IN;
    core.handlers.GetRooms = () => [ROOM, { ...ROOM, ID: "r2", Name: "Quiet room", Active: false }];
  });
  afterEach(() => {
    store?.stop();
    store = null;
    vi.useRealTimers();
  });

  async function onRooms(): Promise<RootStore> {
    store = await mountApp(core);
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
    expect(screen.getByText("ЛОББИ")).toBeTruthy();
    return store;
  }
  const inSubtitle = (name: string) => screen.queryByText(name, { selector: ".subtitle" });

  it("enters a room when its card is clicked", async () => {
    await onRooms();
    fireEvent.click(screen.getByRole("button", { name: /Quiet room/ }));
    await flush();
    expect(core.calls.filter((c) => c.method === "SelectRoom").map((c) => c.args)).toEqual([["r2"]]);
    expect(inSubtitle("LAN night")).toBeTruthy();
  });

  it("tells why a room could not be entered and stays on the list", async () => {
    core.handlers.SelectRoom = fail("комната на паузе");
    await onRooms();
    fireEvent.click(screen.getByRole("button", { name: /Quiet room/ }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("комната на паузе");
    expect(screen.getByRole("heading", { name: "Мои комнаты" })).toBeTruthy();
  });

  it("shows the invitations as they are read and accepts one into its room", async () => {
    core.handlers.GetInvitations = () => [INVITATION];
    core.handlers.AcceptInvitation = () => null;
    core.handlers.GetCurrentRoom = () => null;
    await onRooms();
    const row = within(screen.getByRole("article", { name: "Приглашение в Dust party" }));
    expect(row.getByText("ПРИГЛАШЕНИЕ")).toBeTruthy();
    expect(row.getByText(/зовёт тебя в/).textContent).toBe("bob зовёт тебя в Dust party");
    fireEvent.click(row.getByRole("button", { name: "Войти" }));
    await flush();
    expect(core.calls.find((c) => c.method === "AcceptInvitation")?.args).toEqual(["i1"]);
    expect(inSubtitle("Dust party")).toBeTruthy();
  });

  it("declines an invitation even when the core fails to, and it disappears", async () => {
    core.handlers.GetInvitations = () => [INVITATION, { ...INVITATION, id: "i2", room_name: "Other" }];
    core.handlers.DeclineInvitation = fail("not found");
    await onRooms();
    core.handlers.GetInvitations = () => [];
    fireEvent.click(within(screen.getByRole("article", { name: "Приглашение в Dust party" })).getByRole("button", { name: "Отклонить" }));
    await flush();
    expect(core.calls.find((c) => c.method === "DeclineInvitation")?.args).toEqual(["i1"]);
    expect(screen.queryByRole("article", { name: "Приглашение в Dust party" })).toBeNull();
    expect(screen.getByRole("article", { name: "Приглашение в Other" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens top-up from the balance chip and signs out from the sidebar", async () => {
    await onRooms();
    fireEvent.click(screen.getByRole("button", { name: "80.00 ₽" }));
    expect(store!.getState().screen).toBe("topup");
    await act(async () => store!.back());
    fireEvent.click(screen.getByRole("button", { name: "Выйти" }));
    await flush();
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
    expect(core.storedToken).toBe("");
  });
});
