// The interface in a real browser: Debian's Chromium opens the page our headless client
// serves and goes through it as a user would, against our own service; a second headless
// client joins the room by the invite link the page shows; a third one, started by the room's
// deep link, shows where the link leads and joins only once the user says so.
//
// usage: TORVIK_BUILD=build/test node e2e/interface_e2e.mjs
import assert from "node:assert/strict";
import { Harness, registerThroughPage } from "./harness.mjs";

const RTT = /^(<1ms|\d+ms)$/;
const user = { name: "alice", email: "alice@example.org", password: "secret123" };
const roomName = "LAN party";

const harness = new Harness();
let failed = false;
let page = null;
try {
  await harness.start();
  const browser = await harness.launchBrowser();
  page = await browser.newPage();
  page.setDefaultTimeout(30000);
  page.on("pageerror", (error) => {
    console.error("page error:", error.message);
    failed = true;
  });
  page.on("response", (response) => {
    if (response.status() >= 400) console.log(`  note: ${response.status()} for ${response.url()}`);
  });
  await scenario(page);
  console.log("interface e2e: passed");
} catch (error) {
  failed = true;
  console.error("interface e2e: FAILED:", error);
  const shot = process.env.E2E_FAILURE_SHOT;
  if (page && shot) await page.screenshot({ path: shot }).catch(() => {});
  console.error(harness.logs());
} finally {
  await harness.stop();
}
process.exit(failed ? 1 : 0);

async function scenario(page) {
  const step = (text) => console.log(`- ${text}`);

  step("navigation and the first screen drawn");
  await page.goto(harness.a.interface);
  await page.getByRole("tab", { name: "Вход" }).waitFor();
  assert.ok(!page.url().includes(harness.a.token), `the bridge token left the address bar: ${page.url()}`);
  const paint = await page.evaluate(() => {
    const entries = performance.getEntriesByType("paint");
    const first = entries.find((e) => e.name === "first-contentful-paint") ?? entries[0];
    return first ? Math.round(first.startTime) : null;
  });
  console.log(`  first screen drawn ${paint} ms after navigation started`);

  // The consent sheet comes on a fresh client; it is answered once.
  await page.getByRole("button", { name: "Отказаться" }).click();

  step("register");
  await registerThroughPage(page, user);

  step("room list");
  await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();
  await page.getByRole("heading", { name: "С чего начать?" }).waitFor();
  assert.equal(await page.locator(".sidebar .user .name").textContent(), user.name);

  step("create a room");
  await page.locator(".rooms-header").getByRole("button", { name: "Создать комнату" }).click();
  const dialog = page.getByRole("dialog", { name: "Новая комната" });
  await dialog.getByLabel("НАЗВАНИЕ").fill(roomName);
  await dialog.getByRole("radiogroup").getByRole("radio").first().waitFor();
  await dialog.getByRole("button", { name: "Создать комнату" }).click();
  await dialog.waitFor({ state: "detached" });

  await page.locator(".room-grid").getByRole("button", { name: new RegExp(roomName) }).waitFor();
  if (harness.rooted) {
    step("session screen with the invite link");
    await page.locator(".room-grid").getByRole("button", { name: new RegExp(roomName) }).click();
    await page.getByRole("heading", { name: roomName, level: 1 }).waitFor();
    await page.getByText("КОД ПРИГЛАШЕНИЯ").waitFor();
    const inviteURL = (await page.locator(".code-box .url").textContent()).trim();
    assert.match(inviteURL, /^https?:\/\/\S+\/\S+$/, "the invite link");
    const code = (await page.locator(".code-box .code").textContent()).trim();
    assert.equal(code, inviteURL.slice(inviteURL.lastIndexOf("/") + 1), "the code as issued");
    const peers = page.getByRole("region", { name: "в лобби" });
    await peers.getByText(user.name, { exact: true }).waitFor();

    step("a second client signs in as a guest and joins by the invite link");
    const guest = harness.call(harness.b, "LoginAsGuest");
    assert.ok(guest.username, "the guest's name");
    harness.call(harness.b, "JoinByInvite", inviteURL);
    const toast = page.getByRole("status").filter({ hasText: "подключился к комнате" });
    await toast.filter({ hasText: guest.username }).waitFor();
    const row = peers.getByRole("listitem").filter({ hasText: guest.username });
    await row.locator(".latency-text").filter({ hasText: RTT }).waitFor();
    console.log(`  ${guest.username} in the peer list, ping ${await row.locator(".latency-text").textContent()}`);


    step("pause and resume");
    const billing = page.getByRole("region", { name: "Биллинг" });
    const charging = billing.getByRole("switch", { name: "Списание" });
    await page.locator(".hero .pill").filter({ hasText: "Сеть активна" }).waitFor();
    assert.equal(await charging.getAttribute("aria-checked"), "true");
    await charging.click();
    await page.locator(".hero .pill").filter({ hasText: "Сеть на паузе" }).waitFor();
    await billing.getByText("Приостановлено").waitFor();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "false");
    // A new account has nothing to pay with: resuming is refused until money comes in.
    await charging.click();
    await page.getByText("недостаточно средств: пополните баланс").waitFor();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "false");
    harness.credit(user.name, 500);
    await billing.getByText("500.00 ₽").waitFor();  // the balance monitor reads it within 10 s
    await charging.click();
    await page.locator(".hero .pill").filter({ hasText: "Сеть активна" }).waitFor();
    await billing.getByText("Идёт списание").waitFor();

    step("top-up and history");
    await billing.locator("button.balance").click();
    await page.getByRole("heading", { name: "Пополнить баланс" }).waitFor();
    await page.getByRole("region", { name: "Текущий баланс" }).waitFor();
    await page.getByRole("button", { name: "Назад" }).click();
    await page.getByRole("heading", { name: roomName, level: 1 }).waitFor();
    await page.getByRole("button", { name: "История" }).click();
    await page.getByRole("heading", { name: "История операций" }).waitFor();
    await page.getByText(/^(Операций нет|Пополнено)$/).first().waitFor();
    await page.getByRole("button", { name: "Назад" }).click();
    await page.getByRole("heading", { name: roomName, level: 1 }).waitFor();

    await page.locator("button.back-link").filter({ hasText: "Комнаты" }).click();
    await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();
  } else {
    console.log("  SKIPPED the session screen, the join by a second client, pause and resume and the");
    console.log("  history: entering a room creates a TUN adapter, and that needs root");
    step("top-up");
    await page.getByTitle("Пополнить баланс").click();
    await page.getByRole("heading", { name: "Пополнить баланс" }).waitFor();
    await page.getByRole("button", { name: "Назад" }).click();
    await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();
  }

  step("reload: signed in again with the stored token");
  await page.reload();
  await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();
  assert.equal(await page.locator(".sidebar .user .name").textContent(), user.name);
  await page.locator(".room-grid").getByRole("button", { name: new RegExp(roomName) }).waitFor();

  step("sign out");
  await page.getByRole("button", { name: "Выйти" }).click();
  await page.getByRole("tab", { name: "Вход" }).waitFor();
  await page.reload();
  await page.getByRole("tab", { name: "Вход" }).waitFor();

  step("change the server address on the set-up screen");
  const unreachable = "http://127.0.0.1:9";
  await setServer(page, `${unreachable}/`);
  await signIn(page);
  // Nothing listens there: the sign-in fails and says so on the login screen.
  await page.getByRole("tabpanel", { name: "Вход" }).locator(".error-line, [role=alert]").first().waitFor();
  await setServer(page, harness.serviceURL);
  await signIn(page);
  await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();

  // Last: as root the third client's adapter joins the first one's namespace.
  step("a deep link shows the room and joins only after «Войти»");
  const room = harness.call(harness.a, "GetRooms").find((r) => r.Name === roomName);
  assert.match(room.DeepLink, /^torvik:\/\/join\/\S+$/, "the room's deep link");
  const linked = await harness.startClient("c", { deepLink: room.DeepLink, ns: "a" });
  const linkedPage = await harness.browser.newPage();
  linkedPage.setDefaultTimeout(30000);
  linkedPage.on("pageerror", (error) => {
    console.error("page error (deep link):", error.message);
    failed = true;
  });
  await linkedPage.goto(linked.interface);
  const offer = linkedPage.getByRole("dialog", { name: "Войти в комнату?" });
  await offer.getByText(roomName, { exact: true }).waitFor();
  await offer.getByText(user.name, { exact: true }).waitFor();
  await offer.getByText(/^\d+ участник/).waitFor();
  assert.equal(harness.call(linked, "GetStatus").username, "", "nobody signed in before «Войти»");
  await offer.getByRole("button", { name: "Войти", exact: true }).click();
  await offer.waitFor({ state: "detached" });
  if (harness.rooted) await linkedPage.getByRole("heading", { name: roomName, level: 1 }).waitFor();
  assert.notEqual(harness.call(linked, "GetStatus").username, "", "signed in as a guest by «Войти»");
  await linkedPage.close();
}

async function setServer(page, url) {
  await page.getByRole("button", { name: "Настройки сервера" }).click();
  await page.getByRole("heading", { name: "Настройка сервера" }).waitFor();
  await page.getByLabel("URL сервера").fill(url);
  await page.getByRole("button", { name: "Сохранить и продолжить" }).click();
  await page.getByRole("tab", { name: "Вход" }).waitFor();
  // The address shows again, as saved (without its trailing "/").
  await page.getByRole("button", { name: "Настройки сервера" }).click();
  assert.equal(await page.getByLabel("URL сервера").inputValue(), url.replace(/\/$/, ""));
  await page.getByRole("button", { name: "Сохранить и продолжить" }).click();
  await page.getByRole("tab", { name: "Вход" }).waitFor();
}

async function signIn(page) {
  const form = page.getByRole("tabpanel", { name: "Вход" });
  await form.getByLabel("Логин или почта").fill(user.name);
  await form.getByLabel("Пароль").fill(user.password);
  await form.getByRole("button", { name: "Войти", exact: true }).click();
}
