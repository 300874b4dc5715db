import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { FriendInfo, FriendRequest } from "../bridge";
import { StoreProvider } from "../state/context";
import { RootStore } from "../state/store";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { FRIENDS_REFRESH_MS, FriendsScreen } from "./FriendsScreen";

const ANN: FriendInfo = { id: "f1", name: "ann", is_guest: false, online: false };
const BEN: FriendInfo = { id: "f2", name: "ben", is_guest: false, online: false };
const REQ: FriendRequest = { id: "q1", from_id: "u9", from_name: "zoe", created_at: "2024-01-01T00:00:00Z" };

let core: FakeCore;
let friends: FriendInfo[];
let requests: FriendRequest[];
let props: { onRooms: Mock<() => Promise<void>>; onTopup: Mock<() => void>; onSignOut: Mock<() => void> };

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  friends = [];
  requests = [];
  core.handlers.GetFriends = () => friends;
  core.handlers.GetFriendRequests = () => requests;
  props = { onRooms: vi.fn(async () => {}), onTopup: vi.fn<() => void>(), onSignOut: vi.fn<() => void>() };
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount() {
  const view = render(
    <StoreProvider store={new RootStore(core.bridge)} bridge={core.bridge}>
      <FriendsScreen username="alice" balance={80} features={["friends"]} {...props} />
    </StoreProvider>,
  );
  expect(screen.getByText("Загружаем…")).toBeTruthy();
  await act(settle);
  return view;
}

const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await act(settle);
};
const field = () => screen.getByLabelText("ДОБАВИТЬ ДРУГА") as HTMLInputElement;

describe("the friends screen", () => {
  it.each([
    [[ANN, BEN], "2 всего"],
    [[ANN, { ...BEN, online: true }], "1 онлайн"],
  ])("with friends %j the header reads %j", async (list, text) => {
    friends = list;
    await mount();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("ДРУЗЬЯ · 2")).toBeTruthy();
  });

  it.each([
    ["an empty list", () => []],
    ["a failed read", fail("offline")],
  ])("shows the empty panel after %s", async (_, handler) => {
    core.handlers.GetFriends = handler;
    core.handlers.GetFriendRequests = handler;
    await mount();
    expect(screen.getByText("Список друзей пуст")).toBeTruthy();
    expect(screen.getByText("Добавь друзей по имени, чтобы видеть их онлайн-статус")).toBeTruthy();
    expect(screen.queryByText(/всего|онлайн$/)).toBeNull();
  });

  it.each([
    [() => null, null, "Заявка отправлена!", ""],
    [fail("пользователь не найден"), "пользователь не найден", null, "  bob "],
    [fail(""), "Ошибка", null, "  bob "],
  ])("sends a request (%#)", async (handler, error, note, left) => {
    core.handlers.SendFriendRequest = handler;
    await mount();
    const send = screen.getByRole("button", { name: "Отправить" }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.change(field(), { target: { value: "  bob " } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(settle);
    expect(core.calls.find((c) => c.method === "SendFriendRequest")?.args).toEqual(["bob"]);
    expect(field().value).toBe(left);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(note);
    if (error) {
      expect(field().getAttribute("aria-invalid")).toBe("true");
      fireEvent.change(field(), { target: { value: "  bob x" } });
      expect(screen.queryByRole("alert")).toBeNull();
    } else {
      await act(() => vi.advanceTimersByTimeAsync(3000));
      expect(screen.queryByText("Заявка отправлена!")).toBeNull();
    }
  });

  it("shows '…' and refuses more while a request is on its way", async () => {
    let release!: () => void;
    core.handlers.SendFriendRequest = () => new Promise<null>((ok) => (release = () => ok(null)));
    await mount();
    fireEvent.change(field(), { target: { value: "bob" } });
    await click(screen.getByRole("button", { name: "Отправить" }));
    const busy = screen.getByRole("button", { name: "…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.keyDown(field(), { key: "Enter" });
    release();
    await act(settle);
    expect(core.count("SendFriendRequest")).toBe(1);
  });

  it("accepting a request removes its card at once and reads both lists again", async () => {
    requests = [REQ];
    core.handlers.AcceptFriendRequest = () => {
      requests = [];
      friends = [{ id: "f9", name: "zoe", is_guest: false, online: true }];
      return null;
    };
    await mount();
    expect(screen.getByText("ВХОДЯЩИЕ ЗАЯВКИ · 1")).toBeTruthy();
    expect(screen.getByText("ЗАЯВКА В ДРУЗЬЯ")).toBeTruthy();
    await click(screen.getByRole("button", { name: "Принять" }));
    expect(core.calls.find((c) => c.method === "AcceptFriendRequest")?.args).toEqual(["q1"]);
    expect(screen.queryByText("ЗАЯВКА В ДРУЗЬЯ")).toBeNull();
    expect([core.count("GetFriends"), core.count("GetFriendRequests")]).toEqual([2, 2]);
    expect(screen.getByText("1 онлайн")).toBeTruthy();
  });

  it("a declined request leaves the list even when declining fails", async () => {
    requests = [REQ];
    core.handlers.DeclineFriendRequest = fail("offline");
    await mount();
    await click(screen.getByRole("button", { name: "Отклонить заявку zoe" }));
    expect(screen.queryByText("ЗАЯВКА В ДРУЗЬЯ")).toBeNull();
    expect(core.count("GetFriends")).toBe(1);
  });

  it("asks before removing a friend", async () => {
    friends = [ANN, BEN];
    core.handlers.RemoveFriend = () => null;
    await mount();
    await click(screen.getByRole("button", { name: "Удалить из друзей ann" }));
    const ask = screen.getByRole("group", { name: "Удалить ann?" });
    expect(within(ask).getByText("Удалить?")).toBeTruthy();
    await click(within(ask).getByRole("button", { name: "Нет" }));
    expect(screen.getByRole("button", { name: "Удалить из друзей ann" })).toBeTruthy();
    await click(screen.getByRole("button", { name: "Удалить из друзей ann" }));
    await click(screen.getByRole("button", { name: "Да" }));
    expect(core.calls.find((c) => c.method === "RemoveFriend")?.args).toEqual(["f1"]);
    expect(screen.queryByText("ann")).toBeNull();
    expect(screen.getByText("ДРУЗЬЯ · 1")).toBeTruthy();
  });

  it("refreshes every 8 s while open and never after it is left", async () => {
    const { unmount } = await mount();
    await act(() => vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS * 2));
    expect(core.count("GetFriends")).toBe(3);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS * 3));
    expect(core.count("GetFriends")).toBe(3);
  });

  it("reports the sidebar's rooms, top-up and exit", async () => {
    await mount();
    await click(screen.getByRole("button", { name: "Комнаты" }));
    await click(screen.getByRole("button", { name: "● 80.00 ₽" }));
    await click(screen.getByRole("button", { name: "Выйти" }));
    expect([props.onRooms, props.onTopup, props.onSignOut].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
  });
});
