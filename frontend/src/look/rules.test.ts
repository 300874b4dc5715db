import { describe, expect, it } from "vitest";
import { avatarHue, formatMoney, formatPerHour, formatPerMinute, initials, isLowBalance, navEntries, relayPing } from "./rules";

describe("money", () => {
  it.each([
    [0, "0.00 ₽"],
    [250, "250.00 ₽"],
    [49.999, "50.00 ₽"],
    [12.5, "12.50 ₽"],
    [-3.2, "-3.20 ₽"],
  ])("%s roubles read %s", (amount, text) => expect(formatMoney(amount)).toBe(text));

  it.each([
    [1, "60.00 ₽/ч", "1.00 ₽/мин"],
    [0.5, "30.00 ₽/ч", "0.50 ₽/мин"],
    [0, "0.00 ₽/ч", "0.00 ₽/мин"],
  ])("a price of %s per minute", (perMinute, hourly, minutely) => {
    expect(formatPerHour(perMinute)).toBe(hourly);
    expect(formatPerMinute(perMinute)).toBe(minutely);
  });

  it.each([
    [49.99, true],
    [50, false],
    [0, true],
    [-1, true],
    [1000, false],
  ])("a balance of %s is low: %s", (balance, low) => expect(isLowBalance(balance)).toBe(low));
});

describe("avatar", () => {
  it.each([
    ["Anna Maria Petrova", "AM"],
    ["alice", "A"],
    ["  ivan   petrov ", "IP"],
    ["", "?"],
    ["   ", "?"],
    ["ёжик в тумане", "ЁВ"],
  ])("%j shows %j", (name, text) => expect(initials(name)).toBe(text));

  it("takes its hue from the first character", () => {
    expect(avatarHue("alice")).toBe((97 * 137) % 360);
    expect(avatarHue("anna")).toBe(avatarHue("alex"));
    expect(avatarHue("bob")).not.toBe(avatarHue("alice"));
  });
});

describe("sidebar entries", () => {
  it.each([
    [[], [true, false, false, false]],
    [["friends"], [true, true, false, false]],
    [["activity", "settings", "other"], [true, false, true, true]],
  ])("flags %j enable %j", (flags, enabled) => {
    const entries = navEntries(flags);
    expect(entries.map((e) => e.label)).toEqual(["Комнаты", "Друзья", "Активность", "Настройки"]);
    expect(entries.map((e) => e.enabled)).toEqual(enabled);
  });
});

describe("relay ping", () => {
  it.each([
    [null, "…", "var(--ink-dim)"],
    [undefined, "…", "var(--ink-dim)"],
    [-1, "n/a", "#22d3ee"],
    [0, "0ms", "#22d3ee"],
    [59, "59ms", "#22d3ee"],
    [60, "60ms", "#7dd3a8"],
    [149, "149ms", "#7dd3a8"],
    [150, "150ms", "#fbbf24"],
  ])("%s shows %s", (ping, text, colour) => expect(relayPing(ping)).toEqual({ text, colour }));
});
