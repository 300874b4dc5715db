#include "send_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "base/sync.h"
#include "base/task.h"

namespace torvik::relay {
namespace {

std::shared_ptr<const std::string> Bytes(size_t n, char fill = 'x') {
  return std::make_shared<const std::string>(n, fill);
}

// Pops everything that is queued, without waiting.
SendLimits Limits(size_t max_packets, size_t max_packet_bytes, size_t max_texts) {
  SendLimits limits;
  limits.max_packets = max_packets;
  limits.max_packet_bytes = max_packet_bytes;
  limits.max_texts = max_texts;
  return limits;
}

std::vector<std::string> Drain(SendQueue& queue) {
  return RunSync([](SendQueue* queue) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();  // a popped-out queue answers with the context's error instead of waiting
    for (;;) {
      auto message = co_await queue->Pop(ctx);
      if (!message) break;
      out.push_back((message->text ? "text:" : "packet:") + *message->data);
    }
    co_return out;
  }(&queue));
}

TEST(SendQueueTest, DropsPacketsBeyondTheCountButKeepsTexts) {
  SendQueue queue(Limits(2, 1000, 8));
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'a')));
  EXPECT_TRUE(queue.PushText("t1"));
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'b')));
  EXPECT_FALSE(queue.PushPacket(Bytes(1, 'c')));
  EXPECT_TRUE(queue.PushText("t2"));
  EXPECT_EQ(queue.drops().full, 1u);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"packet:a", "text:t1", "packet:b", "text:t2"}));
  // Popping makes room again.
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'd')));
}

TEST(SendQueueTest, DropsPacketsBeyondTheByteCap) {
  SendQueue queue(Limits(100, 3000, 8));
  EXPECT_TRUE(queue.PushPacket(Bytes(1500)));
  EXPECT_TRUE(queue.PushPacket(Bytes(1500)));
  EXPECT_FALSE(queue.PushPacket(Bytes(1)));
  EXPECT_EQ(Drain(queue).size(), 2u);
  EXPECT_TRUE(queue.PushPacket(Bytes(3000)));
}

// A packet behind a backlog that waited longer than the delay is dropped when the writer
// comes to it; control texts are never stale, and the limit is "longer than", not "as long
// as". (A backlog of 0 bytes: every packet counts as backlogged.)
TEST(SendQueueTest, DropsPacketsThatWaitedTooLongButNeverTexts) {
  FakeClock clock;
  SendLimits limits = Limits(100, 100000, 8);
  limits.stale_backlog_bytes = 0;
  SendQueue queue(limits, &clock);
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'a')));
  EXPECT_TRUE(queue.PushText("t1"));
  clock.Advance(std::chrono::milliseconds(5));
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'b')));
  clock.Advance(std::chrono::milliseconds(16));  // a: 21 ms, b: 16 ms
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'c')));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"text:t1", "packet:b", "packet:c"}));
  EXPECT_EQ(queue.drops().stale, 1u);

  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'd')));
  clock.Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"packet:d"}));
  EXPECT_TRUE(queue.PushPacket(Bytes(1, 'e')));
  clock.Advance(std::chrono::milliseconds(21));
  EXPECT_TRUE(Drain(queue).empty());  // nothing fresh: the pop waits (here: its context ends)
  EXPECT_EQ(queue.drops().stale, 2u);
}

// A relay that is late for everyone must not turn its lateness into loss for a member that
// receives little: only packets queued behind the member's own backlog grow stale.
TEST(SendQueueTest, OnlyPacketsBehindABacklogGrowStale) {
  FakeClock clock;
  SendLimits limits = Limits(100, 100000, 8);
  limits.stale_backlog_bytes = 3000;
  SendQueue queue(limits, &clock);
  EXPECT_TRUE(queue.PushPacket(Bytes(1000, 'a')));  // 0 bytes ahead
  EXPECT_TRUE(queue.PushPacket(Bytes(1000, 'b')));  // 1000
  clock.Advance(std::chrono::milliseconds(500));    // the writer comes very late
  EXPECT_EQ(Drain(queue).size(), 2u);
  EXPECT_EQ(queue.drops().stale, 0u);

  for (char c : std::string("cdefg")) EXPECT_TRUE(queue.PushPacket(Bytes(1000, c)));
  clock.Advance(std::chrono::milliseconds(21));
  EXPECT_EQ(Drain(queue).size(), 3u);  // f and g were queued behind 3000 and 4000 bytes
  EXPECT_EQ(queue.drops().stale, 2u);
  EXPECT_EQ(queue.drops().full, 0u);
}

TEST(SendQueueTest, RefusesTextsBeyondTheirLimitAndAnythingAfterClose) {
  SendQueue queue(Limits(8, 1000, 1));
  EXPECT_TRUE(queue.PushText("t1"));
  EXPECT_FALSE(queue.PushText("t2"));
  queue.Close();
  EXPECT_FALSE(queue.PushText("t3"));
  EXPECT_FALSE(queue.PushPacket(Bytes(1)));
  EXPECT_TRUE(Drain(queue).empty());  // closing drops what was waiting
}

// Pops batches until none is left, without waiting; each as "packet:<data>"/"text:<data>".
std::vector<std::vector<std::string>> DrainBatches(SendQueue& queue, size_t max_messages,
                                                   size_t max_bytes) {
  return RunSync([](SendQueue* queue, size_t max_messages,
                    size_t max_bytes) -> Awaitable<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> out;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    std::vector<OutMessage> batch;
    while (!co_await queue->PopBatch(ctx, &batch, max_messages, max_bytes)) {
      out.emplace_back();
      for (const auto& m : batch) out.back().push_back((m.text ? "text:" : "packet:") + *m.data);
      batch.clear();
    }
    co_return out;
  }(&queue, max_messages, max_bytes));
}

TEST(SendQueueTest, PopBatchTakesWhatWaitsInOrderWithinItsBounds) {
  using Batches = std::vector<std::vector<std::string>>;
  const std::string a(10, 'a'), b(40, 'b'), c(60, 'c');
  struct Case {
    const char* name;
    size_t max_messages;
    size_t max_bytes;
    Batches batches;
  };
  const Case cases[] = {
      {"all at once", 64, 1000, {{"packet:" + a, "packet:" + b, "text:tt", "packet:" + c}}},
      {"by count", 3, 1000, {{"packet:" + a, "packet:" + b, "text:tt"}, {"packet:" + c}}},
      {"by bytes", 64, 100, {{"packet:" + a, "packet:" + b, "text:tt"}, {"packet:" + c}}},
      {"each above the byte bound alone",
       64,
       5,
       {{"packet:" + a}, {"packet:" + b}, {"text:tt"}, {"packet:" + c}}},
  };
  for (const auto& test : cases) {
    SendQueue queue(Limits(8, 1000, 8));
    queue.PushPacket(std::make_shared<const std::string>(a));
    queue.PushPacket(std::make_shared<const std::string>(b));
    queue.PushText("tt");
    queue.PushPacket(std::make_shared<const std::string>(c));
    EXPECT_EQ(DrainBatches(queue, test.max_messages, test.max_bytes), test.batches) << test.name;
    // What was taken no longer counts against the limits.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.PushPacket(Bytes(100))) << test.name;
  }
}

// The queue holds its messages in a ring that grows: order and counts must survive the
// wrap-around and a growth that happens while the oldest message sits mid-ring.
TEST(SendQueueTest, KeepsOrderAcrossWrapAroundAndGrowth) {
  SendQueue queue(Limits(100, 100000, 100));
  std::vector<std::string> expected;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      const std::string name = std::to_string(next);
      if (next % 3 == 0) {
        ASSERT_TRUE(queue.PushText(name));
        expected.push_back("text:" + name);
      } else {
        ASSERT_TRUE(queue.PushPacket(std::make_shared<const std::string>(name)));
        expected.push_back("packet:" + name);
      }
    }
  };
  std::vector<std::string> popped;
  auto pop = [&](size_t n) {
    auto batches = DrainBatches(queue, n, 100000);
    for (auto& batch : batches) popped.insert(popped.end(), batch.begin(), batch.end());
  };
  push(12);
  pop(64);   // empty again, the front now mid-ring
  push(14);  // wraps around the end
  push(40);  // grows while wrapped
  pop(64);
  push(150);  // 100 packets, right at the limit, and 50 texts: grows twice more
  pop(64);
  EXPECT_EQ(queue.drops().full, 0u);
  EXPECT_EQ(popped, expected);
  // Everything taken: the limits are back to the full 100 packets.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(queue.PushPacket(Bytes(1))) << i;
  EXPECT_FALSE(queue.PushPacket(Bytes(1)));
}

TEST(SendQueueTest, APendingPopWakesForAPushFromAnotherThreadAndForCancellation) {
  IoThreads io(1);
  SendQueue queue(Limits(8, 1000, 8));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<Result<OutMessage>> first, second;
  auto first_popped = first.get_future();
  auto second_popped = second.get_future();
  Spawn(io.executor(),
        [](SendQueue* q, Context ctx, std::promise<Result<OutMessage>>* first,
           std::promise<Result<OutMessage>>* second) -> Awaitable<void> {
          first->set_value(co_await q->Pop(ctx));
          second->set_value(co_await q->Pop(ctx));
        }(&queue, ctx, &first, &second));

  queue.PushText("hello");
  ASSERT_EQ(first_popped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto message = first_popped.get();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message->data, "hello");

  cancel();
  ASSERT_EQ(second_popped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second_popped.get().error(), Canceled());
}

}  // namespace
}  // namespace torvik::relay
