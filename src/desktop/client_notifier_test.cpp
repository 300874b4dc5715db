/*
 * Checks that every notice the client produces reaches the log, and also the toasts unless the
 * client is headless. Each notice uses the exact title and body its producer sends.
 */
#include "desktop/client_notifier.h"

#include <gtest/gtest.h>

#include "billing/monitor.h"
#include "core/peer_notices.h"
#include "notify/testing/recording_notifier.h"
#include "session/session.h"

namespace torvik::desktop {
namespace {

// Every notice of the client with the exact texts its producer sends, as the toast shows it.
TEST(ClientNotifierTest, EveryNoticeIsLoggedAndOnTheDesktopAlsoAToast) {
  const core::PeerNotice joined = core::JoinedNotice("10.66.0.2", "anna");
  const core::PeerNotice left = *core::LeftNotice("10.66.0.2", "anna");
  struct Case {
    std::string title;
    std::string body;
    // The form the recording notifier stores: title and body joined by " | ".
    std::string shown;
  } cases[] = {
      {joined.title, joined.body, "anna подключился | Зашёл в комнату · 10.66.0.2"},
      {left.title, left.body, "anna отключился | Покинул комнату"},
      // The tunnel's, when the relay refuses a full room.
      {"Комната заполнена", "Все места заняты. Подождите пока кто-то выйдет.",
       "Комната заполнена | Все места заняты. Подождите пока кто-то выйдет."},
      {std::string(session::kAutoPauseTitle), std::string(session::kAutoPauseBody),
       "Автопауза | Комната приостановлена: нет игроков более 2 часов. Баланс не списывается."},
      {std::string(billing::kWarningTitle), std::string(billing::kWarningBody),
       "Баланс снижается | Осталось 100 ₽ — рекомендуем пополнить счёт."},
      {std::string(billing::kCriticalTitle), std::string(billing::kCriticalBody),
       "Низкий баланс | Осталось 50 ₽ — пополните счёт чтобы не потерять доступ к комнате."},
  };
  // Each mode builds fresh recorders, so the headless pass starts from empty lists.
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "desktop");
    auto log = std::make_shared<notify::RecordingNotifier>();
    auto toasts = std::make_shared<notify::RecordingNotifier>();
    // A null toasts takes the log-only path of ClientNotifier.
    auto notifier = ClientNotifier(log, headless ? nullptr : toasts);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      // No notice may fail to send, in either mode.
      EXPECT_FALSE(notifier->Send(c.title, c.body));
      expected.push_back(c.shown);
    }
    EXPECT_EQ(log->Notices(), expected);
    // When headless, the toast recorder that was never passed in must stay empty.
    EXPECT_EQ(toasts->Notices(), headless ? std::vector<std::string>{} : expected);
  }
}

}  // namespace
}  // namespace torvik::desktop
