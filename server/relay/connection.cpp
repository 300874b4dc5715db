#include "connection.h"

#include "base/format.h"
#include "relay_protocol/messages.h"
#include "relay_protocol/reasons.h"
#include "strand_task.h"
#include "token_bucket.h"

namespace torvik::relay {
namespace {

constexpr std::string_view kRefusedStatus = "error";

// What the writer sends with one write: many small packets per system call, yet a bounded
// buffer per connection.
constexpr size_t kMaxBatchMessages = 64;
constexpr size_t kMaxBatchBytes = 256 * 1024;

// What a reader forwards in one turn before it steps behind the others that are ready: with
// a flood on one connection, the others still get their turns, and the flood is read only as
// fast as its share allows, so its TCP window closes instead of the relay growing late for
// everyone. Messages bound the CPU a turn costs with small packets, bytes with large ones.
// A reader that used up its turn waits at the server's TurnGate, behind the other floods
// and in front of nobody who sends little.
constexpr size_t kTurnMessages = 64;
constexpr size_t kTurnBytes = 64 * 1024;

}  // namespace

Connection::Connection(const ConnectionEnv& env, std::shared_ptr<WsStream> stream, std::string peer,
                       std::optional<asio::ip::address> proxy, const Context& parent)
    : Connection(env, std::move(stream), std::move(peer), proxy, parent,
                 Context::WithCancel(parent)) {}

Connection::Connection(const ConnectionEnv& env, std::shared_ptr<WsStream> stream, std::string peer,
                       std::optional<asio::ip::address> proxy, const Context& parent,
                       std::pair<Context, CancelFunc> scope)
    : env_(env),
      stream_(std::move(stream)),
      peer_(std::move(peer)),
      proxy_(proxy),
      parent_(parent),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {}

Awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  // Closing happens on the strand, where every other use of the stream happens.
  std::weak_ptr<Connection> weak = self;
  self->close_on_end_ = self->ctx_.OnDone([weak] {
    if (auto conn = weak.lock()) {
      asio::post(conn->stream_->executor(), [conn] { conn->CloseStream(); });
    }
  });
  co_await self->Serve();
  self->cancel_();
  // Closing stops the stream's idle timer, and resetting the registration ends the last
  // callback that posts here: once both have returned, neither is running nor will run, so
  // nothing is posted from the clock thread to this strand after Run ends, and the server
  // may destroy the loop as soon as its last task has ended.
  self->stream_->Close();
  self->close_on_end_.Reset();
}

void Connection::End(std::string_view reason, uint16_t close_code) {
  {
    std::lock_guard lock(mu_);
    if (end_reason_.empty()) {
      end_reason_ = reason;
      close_code_ = close_code;
    }
  }
  cancel_();
}

void Connection::CloseStream() {
  uint16_t code = 0;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    code = close_code_;
    reason = end_reason_;
  }
  if (code == 0) {
    stream_->Close();
  } else {
    stream_->CloseWith(code, reason);
  }
}

std::string Connection::EndReason(const Error& read_error) {
  {
    std::lock_guard lock(mu_);
    if (!end_reason_.empty()) return end_reason_;
  }
  if (parent_.Done()) return "relay stopping";
  return read_error.Text();
}

Awaitable<Result<std::string>> Connection::ReadText(std::string what) {
  auto text = co_await stream_->Read();
  if (!text) co_return Errorf("read %s: %w", what, text.error());
  if (!*text) co_return Errorf("expected %s, got a binary message", what);
  auto message = stream_->Message();
  co_return std::string(message.begin(), message.end());
}

Awaitable<std::shared_ptr<Member>> Connection::SetUp(Context setup) {
  auto& log = env_.log;
  // Why the set-up failed: a deadline or a stop closes the socket under a pending read.
  auto failure = [&](const Error& err) {
    if (setup.Err() == DeadlineExceeded()) {
      return Format("set-up took longer than %s", env_.setup_timeout);
    }
    return EndReason(err);
  };

  WsStream::ForwardedCheck check;
  bool turned_away = false;
  if (proxy_) {
    check = [this, &turned_away](std::string_view forwarded_for) {
      Error err = AttributeToClient(forwarded_for);
      turned_away = static_cast<bool>(err);
      return err;
    };
  }
  if (auto err = co_await stream_->Accept(std::move(check))) {
    // A client over its cap is logged once a minute, not once for every connection.
    if (!turned_away) log("relay: %s closed during set-up: %s", peer_, failure(err));
    co_return nullptr;
  }
  // Logged only now that a proxy's request has named its client.
  log("relay: connect from %s", peer_);

  auto hello_text = co_await ReadText("hello");
  if (!hello_text) {
    log("relay: %s closed during set-up: %s", peer_, failure(hello_text.error()));
    co_return nullptr;
  }
  auto hello = relay_protocol::DecodeHello(*hello_text);
  Result<RelayClaims> claims = Error::New("unset");
  if (!hello) {
    claims = Errorf("invalid hello: %w", hello.error());
  } else if (hello->version != relay_protocol::kProtocolVersion) {
    claims = Errorf("unsupported protocol version %d", hello->version);
  } else {
    claims = VerifyRelayToken(hello->token, env_.secret, env_.clock->WallNow());
  }
  if (claims && env_.admission) {
    Error refused = co_await env_.admission->Admit(*claims, setup);
    // An admission that gave up because the set-up ended does not refuse the member: the
    // connection is closing already, for a reason of its own.
    if (setup.Done()) {
      log("relay: %s closed during set-up: %s", peer_, failure(setup.Err()));
      co_return nullptr;
    }
    if (refused) claims = refused;
  }
  if (!claims) {
    log("relay: %s refused: %s", peer_, claims.error());
    co_await stream_->Write(
        relay_protocol::EncodeAuthResponse(kRefusedStatus, "", claims.error().Text()), true);
    co_return nullptr;
  }
  if (auto err = co_await stream_->Write(relay_protocol::EncodeAuthResponse("ok", claims->user, ""),
                                         true)) {
    log("relay: %s closed during set-up: %s", peer_, failure(err));
    co_return nullptr;
  }

  auto join_text = co_await ReadText("join");
  if (!join_text) {
    log("relay: %s closed during set-up: %s", peer_, failure(join_text.error()));
    co_return nullptr;
  }
  auto prefix = ParseIpv4Prefix(claims->ip);  // valid: the token was checked
  std::string ip = FormatIpv4(prefix->address);
  std::string refusal;
  auto join = relay_protocol::DecodeJoin(*join_text);
  if (!join) {
    refusal = Format("invalid join: %s", join.error());
  } else if (join->room != claims->room) {
    refusal = relay_protocol::ReasonText(relay_protocol::Reason::kOtherRoom);
  } else if (join->ip != ip) {
    refusal = relay_protocol::ReasonText(relay_protocol::Reason::kOtherAddress);
  }

  std::shared_ptr<Member> member;
  if (refusal.empty()) {
    std::weak_ptr<Connection> weak = weak_from_this();
    member = std::make_shared<Member>(
        claims->room, *prefix, claims->user, env_.send_limits,
        [weak](std::string_view reason, uint16_t close_code) {
          if (auto conn = weak.lock()) conn->End(reason, close_code);
        },
        env_.clock);
    auto joined = env_.registry->Join(member, claims->capacity);
    if (joined.full) {
      refusal = relay_protocol::ReasonText(relay_protocol::Reason::kRoomFull);
    } else if (joined.address_held) {
      refusal = relay_protocol::ReasonText(relay_protocol::Reason::kAddressHeld);
    } else {
      if (joined.replaced) {
        // A replaced client is told so, which sets it apart from a network failure.
        joined.replaced->close(kReplacedReason, kCloseReplaced);
        WatchReplacement(*member);
      }
      // A revocation between Admit and the join swept the room before this member was in
      // it; asking again closes that gap.
      if (env_.admission) {
        if (auto refused = env_.admission->StillAdmitted(*claims)) {
          env_.registry->Leave(member);
          refusal = refused.Text();
        }
      }
    }
  }
  if (!refusal.empty()) {
    log("relay: %s refused join room=%q user=%q ip=%s: %s", peer_, claims->room, claims->user, ip,
        refusal);
    co_await stream_->Write(relay_protocol::EncodeError(refusal), true);
    co_return nullptr;
  }
  log("relay: join room=%q user=%q ip=%s from %s", member->room, member->user, member->ip, peer_);
  bandwidth_bps_ = claims->bandwidth_bps;
  co_return member;
}

Error Connection::AttributeToClient(std::string_view forwarded_for) {
  const auto client = net::ClientAddress(*proxy_, forwarded_for, env_.trusted_proxies);
  if (client != *proxy_) peer_ = Format("%s via %s", client.to_string(), peer_);
  const std::string key = net::AddressKey(client);
  if (env_.pending_setups->Attribute(setup_slot_, key)) return Error();
  if (env_.pending_setups->ShouldLogRefusal(key, env_.clock->Now())) {
    env_.log("relay: closing connections from %s: too many in set-up (logged once a minute)", key);
  }
  return Errorf("too many connections in set-up from %s", key);
}

void Connection::WatchReplacement(const Member& member) {
  if (!env_.replacements) return;
  if (auto flapping = env_.replacements->Replaced(member.room, member.ip, peer_)) {
    env_.log(
        "relay: warning: room=%q ip=%s is held by two connections replacing each other (from %s "
        "and %s; logged once a minute)",
        member.room, member.ip, flapping->previous_source, flapping->source);
  }
}

Awaitable<void> Connection::Serve() {
  auto [setup, end_setup] = Context::WithTimeout(ctx_, *env_.clock, env_.setup_timeout);
  auto close_on_deadline = setup.OnDone([cancel = cancel_] { cancel(); });
  member_ = co_await SetUp(setup);
  close_on_deadline.Reset();
  end_setup();
  setup_slot_.Reset();
  if (!member_) co_return;

  stream_->WatchIdle();
  SpawnOnStrand(stream_->executor(), WriteLoop(shared_from_this()),
                [self = shared_from_this()] { self->writer_done_.Set(); });
  Error read_error;
  uint64_t packets = 0;
  uint64_t route_drops = 0;
  uint64_t rate_drops = 0;
  TokenBucket bucket(bandwidth_bps_, *env_.clock);
  size_t turn_messages = 0;
  size_t turn_bytes = 0;
  // Used up a turn since its socket last came up short of a full read: a flood. Its reads'
  // completions then only queue it at the gate, so that what a flood sends is never
  // forwarded from a place in the loop that the gate did not give it.
  bool flooding = false;
  for (;;) {
    if (turn_messages >= kTurnMessages || turn_bytes >= kTurnBytes) {
      co_await env_.turns->Yield();
      turn_messages = turn_bytes = 0;
      flooding = true;
    }
    const uint64_t socket_reads = stream_->socket_reads();
    auto text = co_await stream_->Read();
    if (stream_->socket_reads() != socket_reads) {
      if (flooding && text) {
        co_await env_.turns->Yield();
        turn_messages = turn_bytes = 0;
      }
      flooding = flooding && stream_->last_read_filled();
    }
    if (!text) {
      read_error = text.error();
      break;
    }
    if (*text) {
      End("protocol violation: a text message after the join");
      break;
    }
    ++packets;
    ++turn_messages;
    turn_bytes += stream_->Message().size();
    if (!bucket.Take(stream_->Message().size())) {
      ++rate_drops;
      continue;
    }
    if (env_.registry->Forward(*member_, stream_->Message()) != DropReason::kNone) ++route_drops;
  }
  cancel_();
  bool was_current = env_.registry->Leave(member_);
  co_await writer_done_.Wait(Context::Background());
  const auto out_drops = member_->queue.drops();
  env_.log(
      "relay: leave room=%q user=%q ip=%s: %s (in: %d packets, %d unroutable, %d over the rate "
      "limit; out: %d dropped with the send queue full, %d too old behind a backlog)",
      member_->room, member_->user, member_->ip,
      was_current ? EndReason(read_error) : std::string(kReplacedReason), packets, route_drops,
      rate_drops, out_drops.full, out_drops.stale);
}

Awaitable<void> Connection::WriteLoop(std::shared_ptr<Connection> self) {
  // Reused: a batch costs no allocation beyond the messages the queue already holds.
  std::vector<OutMessage> batch;
  batch.reserve(kMaxBatchMessages);
  for (;;) {
    if (co_await self->member_->queue.PopBatch(self->ctx_, &batch, kMaxBatchMessages,
                                               kMaxBatchBytes)) {
      break;
    }
    const bool full = batch.size() >= kMaxBatchMessages;
    auto err = co_await self->stream_->WriteBatch(batch);
    self->env_.registry->Recycle(batch);
    if (err) {
      // A write that fails because the connection is already ending does not name the cause.
      if (!self->ctx_.Done()) self->End(Format("write: %s", err));
      break;
    }
    // A full batch: a flood is on its way to this member. Its next write waits its turn at
    // the gate like a flood's reads, so that the writes of those who receive little do not
    // queue behind it.
    if (full) co_await self->env_.turns->Yield();
  }
  self->member_->queue.Close();
}

}  // namespace torvik::relay
