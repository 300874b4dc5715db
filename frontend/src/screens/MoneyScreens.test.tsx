import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StoreProvider } from "../state/context";
import { RootStore } from "../state/store";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { TopupScreen, topupPageURL } from "./TopupScreen";
import { TransactionsScreen, formatOperationTime } from "./TransactionsScreen";

afterEach(cleanup);

describe("top-up", () => {
  it.each([
    ["https://svc.example", "https://svc.example/topup"],
    ["https://svc.example/", "https://svc.example/topup"],
    ["http://localhost:8080/api", "http://localhost:8080/api/topup"],
  ])("the payment page of %s is %s", (server, page) => expect(topupPageURL(server)).toBe(page));

  it.each([
    ["50 ₽", "https://svc.example/topup?amount=50"],
    ["200 ₽", "https://svc.example/topup?amount=200"],
    ["500 ₽", "https://svc.example/topup?amount=500"],
    ["Открыть страницу пополнения →", "https://svc.example/topup"],
  ])("%s opens %s in the browser", (button, url) => {
    const opened: string[] = [];
    render(<TopupScreen balance={120} serverURL="https://svc.example/" openURL={(u) => opened.push(u)} onBack={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(opened).toEqual([url]);
  });

  it.each([
    [49.99, true],
    [50, false],
  ])("a balance of %d is low: %s", (balance, low) => {
    const onBack = vi.fn();
    render(<TopupScreen balance={balance} serverURL="https://svc" openURL={() => {}} onBack={onBack} />);
    expect(screen.getByRole("heading", { name: "Пополнить баланс" })).toBeTruthy();
    const card = screen.getByRole("region", { name: "Текущий баланс" });
    expect(within(card).getByText(balance.toFixed(2) + " ₽")).toBeTruthy();
    expect(within(card).queryByText("Низкий баланс — комната может встать на паузу") !== null).toBe(low);
    expect(screen.getByText("Оплата через ЮКасса: карта, СБП, ЮMoney")).toBeTruthy();
    expect(screen.getByText("Средства зачисляются сразу после подтверждения")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    expect(onBack).toHaveBeenCalled();
  });
});

describe("history", () => {
  let core: FakeCore;
  beforeEach(() => {
    vi.useFakeTimers();
    core = new FakeCore();
  });
  afterEach(() => vi.useRealTimers());

  async function mount(): Promise<() => void> {
    const onBack = vi.fn();
    render(
      <StoreProvider store={new RootStore(core.bridge)} bridge={core.bridge}>
        <TransactionsScreen onBack={onBack} />
      </StoreProvider>,
    );
    expect(screen.getByText("Загружаем…")).toBeTruthy();
    await act(settle);
    return onBack;
  }

  it("lists the operations with their signs and the totals credited and debited", async () => {
    core.handlers.GetTransactions = () => [
      { id: "1", type: "credit", amount: 250, description: "Пополнение", created_at: "2024-03-05T14:07:00" },
      { id: "2", type: "debit", amount: 0.5, description: "Комната LAN", created_at: "2024-12-31T09:05:00" },
      { id: "3", type: "bonus", amount: 7, description: "Подарок", created_at: "later" },
    ];
    const onBack = await mount();
    expect(within(screen.getByRole("group", { name: "Пополнено" })).getByText("250.00 ₽")).toBeTruthy();
    expect(within(screen.getByRole("group", { name: "Списано" })).getByText("0.50 ₽")).toBeTruthy();
    const rows = screen.getAllByRole("listitem").map((row) => row.textContent);
    expect(rows).toEqual([
      "Пополнение05.03, 14:07+250.00 ₽",
      "Комната LAN31.12, 09:05\u22120.50 ₽",
      "Подарокlater\u22127.00 ₽",
    ]);
    expect(screen.getByText("\u22127.00 ₽").className).toContain("debit");
    expect(core.count("GetTransactions")).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    expect(onBack).toHaveBeenCalled();
  });

  it.each([
    ["an empty history", () => []],
    ["no history at all", () => null],
    ["a failed read", fail("offline")],
  ])("%s reads 'Операций нет' without totals", async (_, handler) => {
    core.handlers.GetTransactions = handler;
    await mount();
    expect(screen.getByText("Операций нет")).toBeTruthy();
    expect(screen.queryByText("Пополнено")).toBeNull();
  });

  it("shows a time in the day.month, hours:minutes style", () => {
    expect(formatOperationTime("2024-01-02T03:04:00")).toBe("02.01, 03:04");
  });
});
