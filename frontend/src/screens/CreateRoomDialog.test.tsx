import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Tariff } from "../bridge";
import type { RootStore } from "../state/store";
import { FakeCore, fail } from "../testing/fakeCore";
import { SIGN_IN, flush, held, mountApp } from "./screenTestHarness";

const TARIFFS: Tariff[] = [
  { id: "free", name: "Free", max_peers: 2, bandwidth_bps: 0, price_per_minute: 0 },
  { id: "squad", name: "Squad", max_peers: 8, bandwidth_bps: 0, price_per_minute: 0.5 },
];

let core: FakeCore;
let store: RootStore | null;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  core.storedToken = "tok-1";
  core.handlers.AutoLogin = () => SIGN_IN;
  core.handlers.GetTariffs = () => TARIFFS;
  core.handlers.CreateRoom = () => null;
  store = null;
});
afterEach(() => {
  store?.stop();
  cleanup();
  vi.useRealTimers();
});

/** Signs in to an empty list and opens the dialog from the header. */
async function openDialog() {
  store = await mountApp(core);
  fireEvent.click(screen.getAllByRole("button", { name: "Создать комнату" })[0]!);
  await flush();
  return within(screen.getByRole("dialog", { name: "Новая комната" }));
}

const nameField = (d: ReturnType<typeof within>) => d.getByLabelText("НАЗВАНИЕ") as HTMLInputElement;
const createArgs = () => core.calls.filter((c) => c.method === "CreateRoom").map((c) => c.args);

describe("room creation", () => {
  it("waits for the tariffs, then lists them with the first chosen", async () => {
    const answer = held<Tariff[] | null>();
    core.handlers.GetTariffs = () => answer.promise;
    const d = await openDialog();
    expect(d.getByText("Загружаем тарифы…")).toBeTruthy();
    expect(d.getByText("До 2 игроков — бесплатно")).toBeTruthy();
    expect(document.activeElement).toBe(nameField(d));
    await act(async () => answer.release(TARIFFS));
    await flush();
    expect(d.queryByText("Загружаем тарифы…")).toBeNull();
    const rows = d.getAllByRole("radio");
    expect(rows.map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["Freeдо 2 игроков0.00 ₽/ч", "true"],
      ["Squadдо 8 игроков30.00 ₽/ч", "false"],
    ]);
    fireEvent.click(rows[1]!);
    expect(d.getByRole("radio", { name: /Squad/ }).getAttribute("aria-checked")).toBe("true");
  });

  it("creates the room with the trimmed name and the chosen tariff, then shows it on the list", async () => {
    const d = await openDialog();
    await flush();
    fireEvent.click(d.getByRole("radio", { name: /Squad/ }));
    fireEvent.change(nameField(d), { target: { value: "  CS2 night " } });
    core.handlers.GetRooms = () => [
      { ID: "r5", Name: "CS2 night", Active: true, IsOwner: true, TariffName: "Squad", PricePerMinute: 0.5, VirtualIP: "" },
    ];
    fireEvent.keyDown(nameField(d), { key: "Enter" });
    await flush();
    expect(createArgs()).toEqual([["CS2 night", "squad", ""]]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: /CS2 night/ })).toBeTruthy();
    expect(core.count("SelectRoom")).toBe(0);
  });

  it("reads Создаём… while creating and shows the core's refusal with the name kept", async () => {
    const answer = held<void>();
    core.handlers.CreateRoom = () => answer.promise;
    const d = await openDialog();
    fireEvent.change(nameField(d), { target: { value: "Room" } });
    fireEvent.click(d.getByRole("button", { name: "Создать комнату" }));
    await flush();
    expect((d.getByRole("button", { name: "Создаём…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.refuse("недостаточно средств"));
    await flush();
    expect(d.getByRole("alert").textContent).toBe("недостаточно средств");
    expect(nameField(d).value).toBe("Room");
    expect((d.getByRole("button", { name: "Создать комнату" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([[""], ["   "]])("a name of %j disables the button and Enter asks for a name without calling", async (name) => {
    const d = await openDialog();
    fireEvent.change(nameField(d), { target: { value: name } });
    expect((d.getByRole("button", { name: "Создать комнату" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(nameField(d), { key: "Enter" });
    expect(d.getByRole("alert").textContent).toBe("Введи название");
    expect(core.count("CreateRoom")).toBe(0);
  });

  it.each([
    ["a failing list", fail("timeout"), "Тарифы: timeout"],
    ["no list", () => null, ""],
  ])("with %s the room is created without a tariff", async (_, tariffs, message) => {
    core.handlers.GetTariffs = tariffs;
    const d = await openDialog();
    expect(d.queryAllByRole("radio")).toHaveLength(0);
    expect(d.queryByRole("alert")?.textContent ?? "").toBe(message);
    if (message) expect(d.queryByText("Загружаем тарифы…")).toBeNull();
    fireEvent.change(nameField(d), { target: { value: "Solo" } });
    fireEvent.click(d.getByRole("button", { name: "Создать комнату" }));
    await flush();
    expect(createArgs()).toEqual([["Solo", "", ""]]);
  });

  it.each([
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Закрыть" }))],
    ["a click beside the card", () => fireEvent.click(screen.getByRole("dialog").parentElement!)],
  ])("closes on %s but not on a click inside the card", async (_, close) => {
    const d = await openDialog();
    fireEvent.click(d.getByText("ТАРИФ"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    close();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store!.getState().screen).toBe("rooms");
  });
});
