// Takes a picture of each screen with headless Chromium into docs/screens/*.png, against our
// own service and headless clients (as root a second client joins the room, so the session
// shows a peer with its ping).
//
// usage: TORVIK_BUILD=build/test node e2e/screenshots.mjs      (scripts/screenshots.sh)
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { Harness, ROOT, registerThroughPage } from "./harness.mjs";

const out = join(ROOT, "docs", "screens");
const user = { name: "alice", email: "alice@example.org", password: "secret123" };
const roomName = "CS2 с друзьями";

const harness = new Harness();
let failed = false;
try {
  mkdirSync(out, { recursive: true });
  await harness.start();
  const browser = await harness.launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(30000);
  const shoot = async (name) => {
    await page.screenshot({ path: join(out, `${name}.png`), animations: "disabled" });
    console.log(`docs/screens/${name}.png`);
  };

  await page.goto(harness.a.interface);
  await page.getByRole("button", { name: "Отказаться" }).click();
  await page.getByRole("tab", { name: "Вход" }).waitFor();
  await shoot("login");

  await page.getByRole("button", { name: "Настройки сервера" }).click();
  await page.getByRole("heading", { name: "Настройка сервера" }).waitFor();
  await page.locator(".hwid").waitFor();
  await shoot("settings");
  await page.getByRole("button", { name: "Сохранить и продолжить" }).click();

  await registerThroughPage(page, user);
  await page.getByRole("heading", { name: "С чего начать?" }).waitFor();
  await shoot("rooms-empty");

  await page.locator(".rooms-header").getByRole("button", { name: "Создать комнату" }).click();
  const dialog = page.getByRole("dialog", { name: "Новая комната" });
  await dialog.getByLabel("НАЗВАНИЕ").fill(roomName);
  await dialog.getByRole("radio").first().waitFor();
  await shoot("create-room");
  await dialog.getByRole("button", { name: "Создать комнату" }).click();
  const card = page.locator(".room-grid").getByRole("button", { name: new RegExp(roomName) });
  await card.waitFor();
  await shoot("rooms");

  await card.click();
  await page.getByRole("heading", { name: roomName, level: 1 }).waitFor();
  if (harness.b) {
    const invite = (await page.locator(".code-box .url").textContent()).trim();
    const guest = harness.call(harness.b, "LoginAsGuest");
    harness.call(harness.b, "JoinByInvite", invite);
    const row = page.getByRole("region", { name: "в лобби" }).getByRole("listitem").filter({ hasText: guest.username });
    await row.locator(".latency-text").waitFor();
    await page.getByRole("status").filter({ hasText: "подключился к комнате" }).waitFor();
  }
  await shoot("session");

  await page.getByRole("button", { name: "История" }).click();
  await page.getByText(/^(Операций нет|Пополнено)$/).first().waitFor();
  await shoot("history");
  await page.getByRole("button", { name: "Назад" }).click();

  await page.getByRole("region", { name: "Биллинг" }).locator("button.balance").click();
  await page.getByRole("heading", { name: "Пополнить баланс" }).waitFor();
  await shoot("topup");
  await page.getByRole("button", { name: "Назад" }).click();

  await page.locator("button.back-link").filter({ hasText: "Комнаты" }).click();
  await page.getByRole("heading", { name: "Мои комнаты" }).waitFor();
  await page.locator(".sidebar nav").getByRole("button", { name: "Друзья" }).click();
  await page.locator(".sidebar nav [aria-current=page]").filter({ hasText: "Друзья" }).waitFor();
  await shoot("friends");
} catch (error) {
  failed = true;
  console.error("screenshots: FAILED:", error);
  console.error(harness.logs());
} finally {
  await harness.stop();
}
process.exit(failed ? 1 : 0);
