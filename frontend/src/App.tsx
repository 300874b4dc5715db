import { ConsentSheet } from "./components/ConsentSheet";
import { ReconnectStrip } from "./components/ReconnectStrip";
import { TitleBar } from "./components/TitleBar";
import { ToastStack } from "./components/ToastStack";
import { UpdateOverlay, UpdateStrip } from "./components/Update";
import { CreateRoomDialog } from "./screens/CreateRoomDialog";
import { FriendsScreen } from "./screens/FriendsScreen";
import { InitScreen } from "./screens/InitScreen";
import { InviteDialog } from "./screens/InviteDialog";
import { LoginScreen } from "./screens/LoginScreen";
import { RoomsScreen } from "./screens/RoomsScreen";
import { SessionScreen } from "./screens/SessionScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import { TopupScreen } from "./screens/TopupScreen";
import { TransactionsScreen } from "./screens/TransactionsScreen";
import { useBridge, useRootState, useStore } from "./state/context";
import type { RootState } from "./state/rootState";
import { relayURLOf, type RootStore } from "./state/store";
import type { Bridge } from "./bridge";

/** The window's column: title bar, update offer, consent sheet, reconnect strip, screen, toasts. */
export function App() {
  const state = useRootState();
  const store = useStore();
  const bridge = useBridge();
  const offer = state.offeredUpdate?.has_update ? state.offeredUpdate : null;
  const updateProps = offer && {
    offer,
    busy: state.updateBusy,
    progress: state.updateProgress,
    error: state.updateError,
    onUpdate: () => void store.applyUpdate(),
  };
  const subtitle = state.screen === "session" ? (state.shownRoom?.name ?? null) : null;

  return (
    <div className="app">
      <TitleBar subtitle={subtitle} shell={bridge.shell} />
      {updateProps && !updateProps.offer.is_mandatory ? (
        <UpdateStrip {...updateProps} onDismiss={() => store.dismissUpdate()} />
      ) : null}
      {state.telemetryPrompt ? <ConsentSheet onAnswer={(allow) => store.answerConsent(allow)} /> : null}
      {state.reconnecting ? <ReconnectStrip /> : null}
      <main className="screen-area">
        <div className="screen" key={state.screen === "create-room" ? "rooms" : state.screen}>
          <CurrentScreen state={state} store={store} bridge={bridge} />
        </div>
      </main>
      {state.screen === "create-room" ? (
        <CreateRoomDialog onClose={() => store.closeCreateRoom()} onCreated={() => store.roomCreated()} />
      ) : null}
      {state.inviteOffer ? (
        <InviteDialog
          offer={state.inviteOffer}
          onJoin={() => store.answerInvite(true)}
          onCancel={() => store.answerInvite(false)}
        />
      ) : null}
      {updateProps && updateProps.offer.is_mandatory ? <UpdateOverlay {...updateProps} /> : null}
      <ToastStack toasts={state.toasts} />
    </div>
  );
}

function CurrentScreen({ state, store, bridge }: { state: RootState; store: RootStore; bridge: Bridge }) {
  switch (state.screen) {
    case "init":
      return <InitScreen />;
    case "login":
      return (
        <LoginScreen
          invite={state.inviteForLogin}
          serverURL={state.serverURL}
          openURL={(url) => bridge.shell.openURL(url)}
          onSignedIn={(result) => store.signedIn(result)}
          onJoined={(result) => store.joinedByInvite(result)}
          onOpenSettings={() => store.openSettings()}
        />
      );
    case "settings":
      return <SettingsScreen serverURL={state.serverURL} onSaved={(url) => store.serverSaved(url)} />;
    case "rooms":
    case "create-room":
      return (
        <RoomsScreen
          rooms={state.roomList}
          invitations={state.invitations}
          balance={state.balance}
          username={state.username}
          features={state.features}
          error=""
          onEnterRoom={(id) => store.enterRoom(id)}
          onAcceptInvitation={(id, name) => store.acceptInvitation(id, name)}
          onDeclineInvitation={(id) => store.declineInvitation(id)}
          onCreateRoom={() => store.openCreateRoom()}
          onTopup={() => store.openTopup()}
          onFriends={() => store.openFriends()}
          onSignOut={() => void store.signOut()}
        />
      );
    case "session":
      return (
        <SessionScreen
          status={state.status}
          room={state.shownRoom}
          serverURL={state.serverURL}
          relayURL={relayURLOf(state)}
          features={state.features}
          onBack={() => store.backToList()}
          onTopup={() => store.openTopup()}
          onHistory={() => store.openTransactions()}
          onRoomChanged={(room) => store.roomChanged(room)}
        />
      );
    case "topup":
      return (
        <TopupScreen
          balance={state.balance}
          serverURL={state.serverURL}
          openURL={(url) => bridge.shell.openURL(url)}
          onBack={() => store.back()}
        />
      );
    case "transactions":
      return <TransactionsScreen onBack={() => store.back()} />;
    case "friends":
      return (
        <FriendsScreen
          username={state.username}
          balance={state.balance}
          features={state.features}
          onRooms={() => store.backToList()}
          onTopup={() => store.openTopup()}
          onSignOut={() => void store.signOut()}
        />
      );
  }
}
