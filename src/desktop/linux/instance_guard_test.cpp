/*
 * Tests the Linux instance guard with real locks and sockets: a first claim listens, later claims
 * in the same folder hand their invites over, and raw clients send malformed bytes. Received
 * collects what the first instance's handler gets on the listener thread, so the test thread can
 * wait for each invite in order. Each SingleInstanceTest gets a fresh temporary runtime folder
 * from SetUp, and TearDown removes it with its lock file and socket.
 */
#include "desktop/linux/instance_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace torvik::desktop {
namespace {

namespace fs = std::filesystem;

// The invites the first instance received, in order; Next blocks until one is there.
class Received {
 public:
  // The handler runs on the listener thread, hence the mutex; each test declares its Received
  // before the FirstInstance, so the Received outlives every handler call.
  InviteHandler Handler() {
    return [this](std::string invite) {
      std::lock_guard lock(mu_);
      invites_.push_back(std::move(invite));
      cv_.notify_all();
    };
  }
  std::string Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !invites_.empty(); });
    std::string invite = std::move(invites_.front());
    invites_.pop_front();
    return invite;
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return invites_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> invites_;
};

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    // folder_ is left uncreated, so ClaimInstance makes it as a real start would.
    char tmpl[] = "/tmp/single_instance_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runtime_ = tmpl;
    folder_ = runtime_ + "/torvik.lan";
  }
  void TearDown() override { fs::remove_all(runtime_); }

  std::unique_ptr<FirstInstance> ClaimFirst(Received& received) {
    auto claim = ClaimInstance(folder_, "", received.Handler());
    EXPECT_TRUE(claim.ok()) << claim.error().Text();
    // Returning null lets the caller's ASSERT_NE end the test instead of going on without a claim.
    if (!claim.ok()) return nullptr;
    EXPECT_NE(claim->first, nullptr);
    return std::move(claim->first);
  }

  // A later start: it must find the first instance and hand its invite over.
  void StartAgainWith(const std::string& invite) {
    // A start that finds the lock held must never use on_invite.
    auto claim = ClaimInstance(folder_, invite, [](std::string) { ADD_FAILURE(); });
    ASSERT_TRUE(claim.ok()) << claim.error().Text();
    EXPECT_EQ(claim->first, nullptr);
    EXPECT_TRUE(claim->handed_over);
  }

  // Sends raw bytes to the instance's socket as a client that does not keep to the rules;
  // answers what came back.
  std::string SendRaw(const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder_ + "/instance.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The instance may hang up before a flood is through: what matters is the reply.
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[64];
    // The instance closes the connection after its reply, or without a reply when it drops the
    // message, so an empty reply means the message was refused.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    ::close(fd);
    return reply;
  }

  std::string runtime_;
  std::string folder_;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirInviteToTheFirstInOrder) {
  Received received;
  auto first = ClaimFirst(received);
  ASSERT_NE(first, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string longest(kMaxHandedOverInvite, 'x');
  // The longest invite gives 7 + 2048 + 1 = 2056 bytes, exactly kMaxMessage, which is still
  // accepted because Receive refuses only more than that.
  const std::string invites[] = {"abc123", "", "приглашение-1", "a b/c?d=%20", longest};
  for (const auto& invite : invites) StartAgainWith(invite);
  // One listener thread takes one connection at a time, and each start waits for its reply, so the
  // invites arrive in the order they were sent.
  for (const auto& invite : invites) EXPECT_EQ(received.Next(), invite);

  // Once the first instance ends, the next start is the first again.
  first.reset();
  // The destructor joins the listener thread and unlinks the socket.
  EXPECT_FALSE(fs::exists(folder_ + "/instance.sock"));
  Received again;
  auto next = ClaimFirst(again);
  ASSERT_NE(next, nullptr);
  StartAgainWith("after");
  EXPECT_EQ(again.Next(), "after");
  // No handler call reached the old Received after its instance was destroyed.
  EXPECT_EQ(received.Pending(), 0u);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedRunDoesNotBlockTheNextStart) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  // What a killed instance leaves: a socket file nobody listens on, and the lock file.
  const std::string path = folder_ + "/instance.sock";
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stale, 1), 0);
  ::close(stale);
  // The lock file exists, but no flock is held on it, as when its holder's descriptor has closed.
  std::ofstream(folder_ + "/instance.lock") << "";

  Received received;
  // ListenOn unlinks the stale socket before binding anew.
  auto first = ClaimFirst(received);
  ASSERT_NE(first, nullptr);
  StartAgainWith("fresh");
  EXPECT_EQ(received.Next(), "fresh");
}

TEST_F(SingleInstanceTest, RefusesAFolderThatIsNotOursAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> make;
  };
  const Case cases[] = {
      {"open to the group and others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       }},
      {"writable by others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0703);
       }},
      {"owned by another user",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), ::geteuid() + 1, ::getegid()), 0);
       }},
      {"a link to a good folder",
       [](const std::string& f) {
         ::mkdir((f + ".real").c_str(), 0700);
         // lstat sees the link itself, so the folder is refused even though the link's target is
         // good.
         ASSERT_EQ(::symlink((f + ".real").c_str(), f.c_str()), 0);
       }},
      {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove_all(folder_ + ".real");
    c.make(folder_);
    auto claim = ClaimInstance(folder_, "abc", [](std::string) {});
    ASSERT_FALSE(claim.ok());
    EXPECT_NE(claim.error().Text().find(folder_), std::string::npos) << claim.error().Text();
    // PrepareFolder fails before the lock and the socket are made, so nothing appears in the
    // folder or through the link.
    EXPECT_FALSE(fs::exists(folder_ + "/instance.sock"));
    EXPECT_FALSE(fs::exists(folder_ + ".real/instance.sock"));
  }
}

TEST_F(SingleInstanceTest, DropsGarbageAndKeepsListening) {
  Received received;
  auto first = ClaimFirst(received);
  ASSERT_NE(first, nullptr);
  // Each fails a different check: the prefix, the final line feed, an inner line feed (0x0a)
  // refused as a control character, or kMaxMessage while reading.
  const std::string garbage[] = {
      "",
      "abc123\n",                  // no prefix
      "invite abc123",             // no line end
      "invite abc\ninvite def\n",  // two messages
      "invite ab\x01"
      "c\n",                                                          // a control character
      "invite " + std::string(kMaxHandedOverInvite + 1, 'y') + "\n",  // too long
      std::string(100000, 'z'),                                       // a flood
  };
  for (const auto& bytes : garbage) {
    SCOPED_TRACE(bytes.substr(0, 40));
    EXPECT_EQ(SendRaw(bytes), "");
  }
  // The listener kept going after each dropped connection.
  StartAgainWith("good");
  EXPECT_EQ(received.Next(), "good");
  EXPECT_EQ(received.Pending(), 0u);
}

TEST(InstanceFolderTest, RuntimeFolderOrAFolderOfTheUserInTmp) {
  struct Case {
    const char* runtime;
    const char* want;
  };
  // "/" keeps its slash through the trimming, is then cleared, and gives "/torvik.lan".
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/torvik.lan"},
      {"/run/user/1000/", "/run/user/1000/torvik.lan"},
      {"", "/tmp/torvik.lan-1000"},
      {"relative/dir", "/tmp/torvik.lan-1000"},
      {"/", "/torvik.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    EXPECT_EQ(InstanceFolderFor(c.runtime, 1000), c.want);
  }
}

}  // namespace
}  // namespace torvik::desktop
