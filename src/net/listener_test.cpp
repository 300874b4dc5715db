#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/task.h"

namespace torvik::net {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

// What the listener under test did: its log lines and the connections its handler took.
// Waits are bounded so that a broken listener fails the test instead of hanging it.
class Seen {
 public:
  LogFunc Log() {
    return LogFunc([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  void Accepted() {
    std::lock_guard lock(mu_);
    ++accepted_;
    changed_.notify_all();
  }
  bool WaitAccepted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return accepted_ >= n; });
  }
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int accepted_ = 0;
};

const ip::tcp::endpoint kAnyLoopbackPort(ip::make_address("127.0.0.1"), 0);

// A connection's task that echoes one byte, then holds the connection until the listener
// stops.
Awaitable<void> EchoThenHold(ip::tcp::socket socket, Context ctx, FakeClock* clock) {
  char byte = 0;
  auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
  if (!read_error) {
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }
  (void)co_await Sleep(ctx, clock, 24h);  // returns when ctx ends: the clock never gets there
}

class ListenerTest : public ::testing::Test {
 protected:
  Listener::Handler Echo() {
    // An Awaitable converts to the handler's optional one.
    return [this](ip::tcp::socket socket) {
      seen_.Accepted();
      return EchoThenHold(std::move(socket), listener_.context(), &clock_);
    };
  }

  FakeClock clock_;
  Seen seen_;
  IoThreads io_{2};
  Listener listener_{io_.executor(), clock_, seen_.Log(), ListenerOptions{.name = "test"}};
};

// Connects to `endpoint`, sends one byte and reads it back.
void ExpectEcho(ip::tcp::socket& client, const ip::tcp::endpoint& endpoint) {
  client.connect(endpoint);
  char byte = 'x';
  asio::write(client, asio::buffer(&byte, 1));
  byte = 0;
  asio::read(client, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'x');
}

TEST_F(ListenerTest, ServesEachConnectionAndStopWaitsForTheOpenOnes) {
  ASSERT_FALSE(listener_.Start(kAnyLoopbackPort, Echo()));
  const auto endpoint = listener_.endpoint();
  ASSERT_NE(endpoint.port(), 0);

  asio::io_context client_io;
  ip::tcp::socket first(client_io), second(client_io);
  ExpectEcho(first, endpoint);
  ExpectEcho(second, endpoint);
  ASSERT_TRUE(seen_.WaitAccepted(2));
  EXPECT_EQ(listener_.Running(), 3u);  // the accept loop and two connections

  listener_.Stop();
  EXPECT_EQ(listener_.Running(), 0u);
  EXPECT_TRUE(listener_.context().Done());
  // Both connections were closed by their tasks' end, and nothing listens any more.
  for (auto* client : {&first, &second}) {
    char byte = 0;
    boost::system::error_code ec;
    asio::read(*client, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  ip::tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(seen_.accepted(), 2);
  listener_.Stop();  // idempotent
  EXPECT_TRUE(seen_.lines().empty());
}

TEST_F(ListenerTest, AHandlerMayDropAConnection) {
  ASSERT_FALSE(listener_.Start(kAnyLoopbackPort, [this](ip::tcp::socket) {
    seen_.Accepted();
    return std::optional<Awaitable<void>>();
  }));
  asio::io_context client_io;
  ip::tcp::socket client(client_io);
  client.connect(listener_.endpoint());
  char byte = 0;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(seen_.accepted(), 1);
  EXPECT_EQ(listener_.Running(), 1u);  // the accept loop alone
}

TEST_F(ListenerTest, AnAddressInUseIsRefusedWithTheSystemsText) {
  ASSERT_FALSE(listener_.Start(kAnyLoopbackPort, Echo()));
  // Without SO_REUSEPORT a second listener on a bound, listening port fails.
  Listener second(io_.executor(), clock_, seen_.Log());
  Error err = second.Start(listener_.endpoint(), Echo());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Address already in use");
  EXPECT_EQ(second.Running(), 0u);
  second.Stop();
}

// Descriptors used up until the listener's next accept fails with EMFILE, and given back.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() { GiveBack(); }
  void GiveBack() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST_F(ListenerTest, AFailedAcceptWaitsTheBackOffOnTheClockAndTriesAgain) {
  ASSERT_FALSE(listener_.Start(kAnyLoopbackPort, Echo()));
  const auto endpoint = listener_.endpoint();
  // The client's own descriptor first: connecting needs none more.
  asio::io_context client_io;
  ip::tcp::socket client(client_io);
  client.open(ip::tcp::v4());

  DescriptorsUsedUp used_up;
  client.connect(endpoint);  // the kernel completes it; the listener cannot take it
  ASSERT_TRUE(seen_.WaitLines(1));
  used_up.GiveBack();
  EXPECT_EQ(seen_.lines(), std::vector<std::string>{"test: accept: Too many open files"});
  // It sleeps on the clock instead of spinning: one line, one timer, no connection. The
  // timer follows the line on the accept loop's strand.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock_.PendingTimers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(99ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(seen_.accepted(), 0);
  clock_.Advance(1ms);

  ASSERT_TRUE(seen_.WaitAccepted(1));
  char byte = 'y';
  asio::write(client, asio::buffer(&byte, 1));
  byte = 0;
  asio::read(client, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(seen_.lines().size(), 1u);
}

}  // namespace
}  // namespace torvik::net
