import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { Sidebar } from "./components/Sidebar";
import { TitleBar } from "./components/TitleBar";
import { StoreProvider } from "./state/context";
import { RootStore } from "./state/store";
import { FakeCore, SAMPLE_ROOM, fail, settle } from "./testing/fakeCore";

afterEach(cleanup);

describe("the shell", () => {
  let core: FakeCore;
  let store: RootStore;

  beforeEach(() => {
    vi.useFakeTimers();
    core = new FakeCore();
    store = new RootStore(core.bridge);
  });
  afterEach(() => {
    store.stop();
    vi.useRealTimers();
  });

  async function mount() {
    render(
      <StoreProvider store={store} bridge={core.bridge}>
        <App />
      </StoreProvider>,
    );
    await act(async () => {
      await store.start();
      await settle();
    });
  }

  it("shows the consent sheet and hides it on an answer", async () => {
    core.handlers.IsTelemetryConfigured = () => false;
    await mount();
    expect(screen.getByText("Анонимная диагностика")).toBeTruthy();
    expect(screen.getByText("не передаются").tagName).toBe("B");
    fireEvent.click(screen.getByText("Отказаться"));
    expect(screen.queryByText("Анонимная диагностика")).toBeNull();
  });

  it("shows peer toasts and the full-room toast with their texts", async () => {
    await mount();
    act(() => {
      core.emit("peer:joined", { ip: "10.0.0.3", username: "bob" });
      core.emit("tunnel:room_full");
    });
    expect(screen.getByText("bob")).toBeTruthy();
    expect(screen.getByText("подключился к комнате")).toBeTruthy();
    expect(screen.getByText("Комната заполнена")).toBeTruthy();
    expect(screen.getByText("Подождите пока кто-то выйдет")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(screen.queryByText("bob")).toBeNull();
  });

  it("raises the reconnect strip on the session screen and names the room in the title", async () => {
    core.storedToken = "t";
    core.handlers.AutoLogin = () => ({ user_id: "u", username: "alice", is_guest: false, balance: 10, token: "t" });
    await mount();
    await act(() => store.enterRoom("r1"));
    expect(screen.getByText("LAN night", { selector: ".subtitle" })).toBeTruthy();
    core.handlers.GetStatus = fail("timeout");
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText("Переподключение к серверу…")).toBeTruthy();
  });

  it("shows the new invite link once the owner has replaced it", async () => {
    core.storedToken = "t";
    core.handlers.AutoLogin = () => ({ user_id: "u", username: "alice", is_guest: false, balance: 10, token: "t" });
    core.handlers.ReplaceInviteCode = () => ({ ...SAMPLE_ROOM, invite_url: "https://svc/join/7K3M9QXR" });
    await mount();
    await act(() => store.enterRoom("r1"));
    fireEvent.click(screen.getByRole("button", { name: "Новая ссылка" }));
    expect(screen.getByText("Новая ссылка-приглашение?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Заменить" }));
    await act(settle);
    expect(core.calls.find((c) => c.method === "ReplaceInviteCode")?.args).toEqual(["r1"]);
    expect(screen.getByText("7K3M9QXR", { selector: ".code" })).toBeTruthy();
    expect(screen.getByText("https://svc/join/7K3M9QXR")).toBeTruthy();
    expect(store.getState().shownRoom).toMatchObject({ id: "r1", invite_url: "https://svc/join/7K3M9QXR" });
  });
});

describe("the update offer", () => {
  const OFFER = { has_update: true, version: "0.8.0", download_url: "http://svc/downloads/x.deb", sha256: "ab", release_notes: "" };
  let core: FakeCore;
  let store: RootStore;

  beforeEach(() => {
    vi.useFakeTimers();
    core = new FakeCore();
    store = new RootStore(core.bridge);
  });
  afterEach(() => {
    store.stop();
    vi.useRealTimers();
  });

  // The strip and the overlay alike: a failed download shows why, brings the button back,
  // and a second press tries again without the old error.
  it.each([false, true])("shows a failure and offers the button again (mandatory: %s)", async (mandatory) => {
    core.handlers.CheckUpdate = () => ({ ...OFFER, is_mandatory: mandatory });
    const failures = ["sha256 mismatch: got 12 want ab", "download: HTTP 404"];
    let attempts = 0;
    core.handlers.DownloadAndApplyUpdate = () => {
      core.emit("update:progress", 37);
      throw new Error(failures[attempts++]);
    };
    render(
      <StoreProvider store={store} bridge={core.bridge}>
        <App />
      </StoreProvider>,
    );
    await act(async () => {
      await store.start();
      await settle();
    });
    for (const failure of failures) {
      fireEvent.click(screen.getByText("Обновить"));
      await act(() => settle());
      expect(screen.getByRole("alert").textContent).toBe(`Не удалось обновить: ${failure}`);
      expect(screen.queryByText("37%")).toBeNull();
    }
    expect(core.count("DownloadAndApplyUpdate")).toBe(2);
    core.handlers.DownloadAndApplyUpdate = () => new Promise(() => {});
    fireEvent.click(screen.getByText("Обновить"));
    await act(() => settle());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("0%")).toBeTruthy();
  });
});

describe("title bar", () => {
  it("shows the subtitle only when given and drives the window", () => {
    const shell = { minimise: vi.fn(), toggleMaximise: vi.fn(), hide: vi.fn(), openURL: vi.fn() };
    const { container, rerender } = render(<TitleBar shell={shell} />);
    expect(container.querySelector(".title")!.textContent).toBe("torvik.lan");
    rerender(<TitleBar shell={shell} subtitle="LAN night" />);
    expect(container.querySelector(".title")!.textContent).toBe("torvik.lan / LAN night");
    fireEvent.click(screen.getByTitle("Свернуть"));
    fireEvent.click(screen.getByTitle("Развернуть"));
    fireEvent.click(screen.getByTitle("Свернуть в трей"));
    expect([shell.minimise, shell.toggleMaximise, shell.hide].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
  });
});

describe("sidebar", () => {
  const base = { current: "rooms" as const, onNavigate: vi.fn(), onTopup: vi.fn(), onExit: vi.fn() };

  it.each([
    [49.99, true],
    [50, false],
  ])("a balance of %s is red: %s", (balance, low) => {
    render(<Sidebar {...base} username="alice" balance={balance} flags={[]} />);
    const button = screen.getByText(`● ${balance.toFixed(2)} ₽`);
    expect(button.classList.contains("low")).toBe(low);
  });

  it("enables flagged entries, marks the rest СКОРО and reports clicks on enabled ones", () => {
    const onNavigate = vi.fn();
    render(<Sidebar {...base} onNavigate={onNavigate} username="" balance={0} flags={["friends"]} />);
    expect(screen.getAllByText("СКОРО")).toHaveLength(2);
    fireEvent.click(screen.getByText("Активность"));
    fireEvent.click(screen.getByText("Друзья"));
    expect(onNavigate.mock.calls).toEqual([["friends"]]);
    expect(screen.getByText("гость")).toBeTruthy();
    expect(screen.getByTestId("avatar").textContent).toBe("?");
  });

  it.each([
    [null, "…"],
    [-1, "n/a"],
    [42, "42ms"],
  ])("a relay ping of %s shows %s", (ping, text) => {
    render(<Sidebar {...base} username="a" balance={0} flags={[]} relay={{ name: "node-1", location: "Frankfurt", ping }} />);
    expect(screen.getByText("RELAY · FRANKFURT")).toBeTruthy();
    expect(screen.getByTestId("relay-ping").textContent).toBe(text);
  });
});
