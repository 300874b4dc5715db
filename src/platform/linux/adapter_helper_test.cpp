// The adapter helper for real: the built program, run in network namespaces of the test's
// own, as root and, through a copy granted CAP_NET_ADMIN, by an unprivileged user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/big_endian.h"
#include "platform/adapter_access.h"
#include "platform/linux/adapter_helper_run.h"
#include "platform/linux/adapter_request.h"
#include "platform/linux/fd_passing.h"
#include "platform/linux/process_capabilities.h"
#include "platform/linux/tun_firewall.h"
#include "platform/linux/tun_netlink.h"
#include "platform/linux/tun_netns_test_util.h"
#include "platform/linux/tun_open.h"
#include "platform/process_runner.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;
using netns::Addr;
using netns::Checksum;
using netns::RunInNewNetns;

const std::string kHelper = TORVIK_ADAPTER_HELPER;
constexpr uid_t kNobody = 65534;

// An ICMP echo request from `src` to `dst` (an IPv4 header and 8 bytes of ICMP).
std::vector<uint8_t> EchoRequest(const char* src, const char* dst, uint16_t id) {
  std::vector<uint8_t> p(28);
  p[0] = 0x45;
  Store16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = IPPROTO_ICMP;
  Store32(&p[12], Addr(src));
  Store32(&p[16], Addr(dst));
  Store16(&p[10], Checksum(p.data(), 20));
  p[20] = 8;  // echo request
  Store16(&p[24], id);
  Store16(&p[26], 1);
  Store16(&p[22], Checksum(p.data() + 20, 8));
  return p;
}

// The interfaces of the current network namespace with their IPv4 addresses.
std::set<std::string> Interfaces() {
  std::set<std::string> seen;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (auto* n = names; n->if_index != 0; ++n) seen.insert(n->if_name);
    ::if_freenameindex(names);
  }
  if (auto addresses = ListInterfaceAddresses()) {
    for (const auto& a : *addresses) {
      seen.insert(a.interface + " " + a.address.AddressText() + "/" +
                  std::to_string(a.address.prefix));
    }
  }
  return seen;
}

// Makes the adapter torvik7 for 10.66.0.7/24 through the helper as the client does, and
// checks it: it is there with its address, the system answers a ping through it, and it is
// gone once closed. "" when all is well, otherwise what went wrong.
std::string MakeAndUseAdapter(const std::string& helper) {
  asio::io_context io;
  const AdapterHooks hooks = AdapterHelperHooks(helper);
  auto device = hooks.new_tun(io.get_executor(), "torvik7");
  if (!device) return "new_tun: " + device.error().Text();
  if (::if_nametoindex("torvik7") != 0) return "the adapter exists before its set-up";
  if (Error err = hooks.setup("torvik7", "10.66.0.7/24")) return "setup: " + err.Text();
  if (!Interfaces().contains("torvik7 10.66.0.7/24")) return "no address on torvik7";

  if (Error err = (*device)->Write(EchoRequest("10.66.0.2", "10.66.0.7", 0x7777))) {
    return "write: " + err.Text();
  }
  std::array<uint8_t, kTunMTU> buf;
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {  // skips the system's own IPv6 chatter
    std::optional<Result<size_t>> n;
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          n.emplace(co_await (*device)->Read(Context::Background(), buf));
        },
        asio::detached);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!n && io.run_one_until(deadline)) {
    }
    if (!n) return "no packet from the adapter";
    if (!n->ok()) return "read: " + n->error().Text();
    const uint8_t* p = buf.data();
    answered = **n == 28 && p[9] == IPPROTO_ICMP && Load32(p + 12) == Addr("10.66.0.7") &&
               Load32(p + 16) == Addr("10.66.0.2") && p[20] == 0 && Load16(p + 24) == 0x7777;
  }
  if (!answered) return "no echo reply through the adapter";
  if (Error err = (*device)->Close()) return "close: " + err.Text();
  if (::if_nametoindex("torvik7") != 0) return "the adapter outlived its device";
  return "";
}

// How a run of the helper with `args` ended: its exit status and what it sent.
struct HelperRun {
  int status = -1;
  std::string message;
  bool sent_fd = false;
};

// Runs the helper with `args`, with a socket as descriptor 3 unless `without_socket`.
HelperRun RunHelper(const std::vector<std::string>& args, bool without_socket = false) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 2);
    ::dup2(without_socket ? null_fd : pair[1], 3);
    std::vector<char*> argv{const_cast<char*>(kHelper.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    ::execve(kHelper.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(pair[1]);
  HelperRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto received = ReceiveWithFd(pair[0], 0);
  if (received.ok()) {
    run.message = received->text;
    run.sent_fd = received->fd >= 0;
    if (received->fd >= 0) ::close(received->fd);
  }
  ::close(pair[0]);
  return run;
}

class AdapterHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: TUN devices and network namespaces";
  }
  void InNetns(const std::function<void()>& body) {
    if (!RunInNewNetns(body)) GTEST_SKIP() << "cannot create a network namespace";
  }
};

TEST_F(AdapterHelperTest, HandsOverAWorkingAdapter) {
  InNetns([] { EXPECT_EQ(MakeAndUseAdapter(kHelper), ""); });
}

TEST_F(AdapterHelperTest, RefusesBadCallsAndLeavesNothingBehind) {
  InNetns([] {
    // A network of this machine that a room must not take over.
    auto lo = netlink::InterfaceIndex("lo");
    ASSERT_TRUE(lo.ok());
    ASSERT_FALSE(netlink::AddAddress(*lo, *ParseCIDR("10.77.0.1/24")));
    ASSERT_FALSE(netlink::SetLinkUp(*lo));
    // An adapter of that name exists already: the helper must not take it over.
    auto existing = OpenTun("torvik9", false);
    ASSERT_TRUE(existing.ok()) << existing.error().Text();
    const auto before = Interfaces();

    const std::string name_error =
        "adapter name \"eth0\": not torvik followed by a number from 0 to 255";
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string message;
      bool without_socket = false;
    };
    for (const Case& c : {
             Case{{}, 2, std::string(kAdapterHelperUsage)},
             Case{{"torvik7", "10.66.0.7/24", "extra"}, 2, std::string(kAdapterHelperUsage)},
             Case{{"eth0", "10.66.0.7/24"}, 2, name_error},
             Case{{"torvik7", "10.66.0.7"},
                  2,
                  "address \"10.66.0.7\": not an IPv4 address with a prefix"},
             Case{{"torvik7", "8.8.8.7/24"},
                  2,
                  "address \"8.8.8.7/24\": the network must lie within 10.0.0.0/8, 100.64.0.0/10, "
                  "172.16.0.0/12 or 192.168.0.0/16"},
             Case{{"torvik5", "10.77.0.5/24"},
                  2,
                  std::string(kNetworkTakenText) + "10.77.0.0/24 через lo"},
             Case{{"torvik9", "10.66.0.9/24"},
                  1,
                  "create TUN \"torvik9\": TUNSETIFF: device or resource busy"},
             // Without the socket it does nothing at all, and cannot say why but on stderr.
             Case{{"torvik7", "10.66.0.7/24"}, 2, "", true},
         }) {
      SCOPED_TRACE(c.message);
      const HelperRun run = RunHelper(c.args, c.without_socket);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.message, c.message);
      EXPECT_FALSE(run.sent_fd);
      EXPECT_EQ(Interfaces(), before);
    }
    ::close(existing->fd);

    // The client's side reports the helper's reason as it is.
    auto refused = RunAdapterHelper(kHelper, "torvik7", "10.66.0.8/24");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(),
              "adapter name \"torvik7\": does not end in the last number of 10.66.0.8/24");
    auto missing =
        RunAdapterHelper("/nonexistent/torvik-adapter-helper", "torvik7", "10.66.0.7/24");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(),
              "adapter helper \"/nonexistent/torvik-adapter-helper\": start: no such file or "
              "directory");
  });
}

// Runs a system tool (ip, nft) in the current network namespace; "" or what went wrong.
std::string Tool(const std::string& program, std::vector<std::string> args) {
  auto run =
      SystemProcessRunner().Run({program, std::move(args)}, {.capture = Capture::kStdoutAndStderr});
  return run.error ? program + ": " + run.error.Text() + ": " + run.output : "";
}

// A host firewall in the current network namespace that drops incoming traffic, so that
// the helper adds its ping rule; false when nft is not installed.
bool DroppingFirewall() {
  if (SystemProgramPath("nft").empty()) return false;
  EXPECT_EQ(Tool("nft", {"add", "table", "inet", "filter"}), "");
  EXPECT_EQ(Tool("nft", {"add", "chain", "inet", "filter", "input",
                         "{ type filter hook input priority 0; policy drop; }"}),
            "");
  return true;
}

// How many ping rules for `interface` the firewall holds.
int PingRules(const std::string& interface) {
  auto run = SystemProcessRunner().Run(NftListRulesetWithHandlesCommand(), {});
  return static_cast<int>(NftIcmpRules(run.output, interface).size());
}

// Waits up to a second for `done`, checking it every 10 ms.
bool Within1s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
  return true;
}

bool LinkExists(const char* name) { return ::if_nametoindex(name) != 0; }

TEST_F(AdapterHelperTest, RefusesANetworkThisMachineUsesOrAnotherRoomHas) {
  InNetns([] {
    // A VPN's interface with a route to all of 10.0.0.0/8, which nothing else shows.
    auto vpn = OpenTun("wg0", true);
    ASSERT_TRUE(vpn.ok()) << vpn.error().Text();
    Fd vpn_fd(vpn->fd);
    auto vpn_index = netlink::InterfaceIndex("wg0");
    ASSERT_TRUE(vpn_index.ok());
    ASSERT_FALSE(netlink::SetLinkUp(*vpn_index));
    ASSERT_EQ(Tool("ip", {"route", "add", "10.0.0.0/8", "dev", "wg0"}), "");
    // Another user's room, made through the helper before ours.
    auto other_room = RunAdapterHelper(kHelper, "torvik9", "192.168.66.9/24");
    ASSERT_TRUE(other_room.ok()) << other_room.error().Text();
    const auto before = Interfaces();

    const std::string taken(kNetworkTakenText);
    struct Case {
      std::string name, cidr, error;
    };
    for (const Case& c : {
             Case{"torvik2", "10.1.2.2/24", taken + "10.0.0.0/8 через wg0"},
             Case{"torvik2", "10.200.0.2/16", taken + "10.0.0.0/8 через wg0"},
             Case{"torvik7", "192.168.66.7/24", taken + "192.168.66.0/24 через torvik9"},
             Case{"torvik7", "192.168.0.7/16", taken + "192.168.66.0/24 через torvik9"},
             Case{"torvik2", "10.1.2.2/31",
                  "address \"10.1.2.2/31\": the prefix must be from /16 to /30"},
             Case{"torvik2", "10.1.2.2/32",
                  "address \"10.1.2.2/32\": the prefix must be from /16 to /30"},
             Case{"torvik2", "172.16.2.2/15",
                  "address \"172.16.2.2/15\": the prefix must be from /16 to /30"},
         }) {
      SCOPED_TRACE(c.name + " " + c.cidr);
      auto refused = RunAdapterHelper(kHelper, c.name, c.cidr);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().Text(), c.error);
      EXPECT_EQ(Interfaces(), before);
    }

    // Next to them, a free network is still handed out.
    auto free = RunAdapterHelper(kHelper, "torvik7", "172.20.0.7/24");
    EXPECT_TRUE(free.ok()) << free.error().Text();
  });
}

// A client may make the adapter persistent (the kernel asks no privilege of the holder of its
// descriptor) and end: the helper still takes the adapter, and its ping rule, away.
TEST_F(AdapterHelperTest, TheAdapterAndItsRuleGoWithTheClientEvenWhenMadePersistent) {
  InNetns([] {
    const bool firewall = DroppingFirewall();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t client = ::fork();
    if (client == 0) {
      std::string failure;
      auto handed = RunAdapterHelper(kHelper, "torvik7", "10.66.0.7/24");
      if (!handed) {
        failure = handed.error().Text();
      } else if (firewall && PingRules("torvik7") != 1) {
        failure = "no ping rule while the adapter is in use";
      } else if (::ioctl(handed->tun.get(), TUNSETOWNER, ::getuid()) != 0 ||
                 ::ioctl(handed->tun.get(), TUNSETPERSIST, 1) != 0) {
        failure = "cannot make the adapter persistent";
      }
      (void)!::write(report[1], failure.data(), failure.size());
      ::_exit(0);  // without closing anything: the system closes it all
    }
    ::close(report[1]);
    std::string failure;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failure.append(buf, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_EQ(failure, "");

    EXPECT_TRUE(Within1s([] { return !LinkExists("torvik7"); }));
    if (firewall) {
      EXPECT_TRUE(Within1s([] { return PingRules("torvik7") == 0; }));
    }
    // The same room can be entered again, and its rule is there once.
    auto again = RunAdapterHelper(kHelper, "torvik7", "10.66.0.7/24");
    ASSERT_TRUE(again.ok()) << again.error().Text();
    if (firewall) {
      EXPECT_EQ(PingRules("torvik7"), 1);
    }
    // Closing only the socket takes the adapter from under its descriptor.
    again->hold.Reset();
    EXPECT_TRUE(Within1s([] { return !LinkExists("torvik7"); }));
    if (firewall) {
      EXPECT_TRUE(Within1s([] { return PingRules("torvik7") == 0; }));
    }
  });
}

// What a helper killed with SIGKILL left behind is removed by the next run: a persistent room
// adapter that nobody holds, and its rule; an adapter in use stays.
TEST_F(AdapterHelperTest, RemovesRoomAdaptersThatNobodyHolds) {
  InNetns([] {
    const bool firewall = DroppingFirewall();
    auto left = OpenTun("torvik5", true);
    ASSERT_TRUE(left.ok()) << left.error().Text();
    ASSERT_EQ(::ioctl(left->fd, TUNSETPERSIST, 1), 0);
    ::close(left->fd);
    if (firewall) {
      ASSERT_EQ(Tool("nft", NftInsertIcmpRuleCommand({"inet", "filter", "input"}, "torvik5").args),
                "");
    }
    auto held = OpenTun("torvik6", true);
    ASSERT_TRUE(held.ok()) << held.error().Text();
    Fd held_fd(held->fd);
    // Not a room's name, so not ours to remove.
    auto other = OpenTun("tun5", true);
    ASSERT_TRUE(other.ok()) << other.error().Text();
    ASSERT_EQ(::ioctl(other->fd, TUNSETPERSIST, 1), 0);
    ::close(other->fd);

    auto handed = RunAdapterHelper(kHelper, "torvik7", "10.66.0.7/24");
    ASSERT_TRUE(handed.ok()) << handed.error().Text();
    EXPECT_FALSE(LinkExists("torvik5"));
    EXPECT_TRUE(LinkExists("torvik6"));
    EXPECT_TRUE(LinkExists("tun5"));
    EXPECT_TRUE(LinkExists("torvik7"));
    if (firewall) {
      EXPECT_EQ(PingRules("torvik5"), 0);
    }
  });
}

// A copy of the helper in a folder of the test's own, which everyone may enter: a test that
// runs the helper, or checks it, as another user must not depend on where the tree was built
// (a build folder inside root's home is closed to everyone else).
class HelperCopy {
 public:
  HelperCopy() {
    char pattern[] = "/tmp/adapter-helper-test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/torvik-adapter-helper";
    fs::copy_file(kHelper, path_);
    ::chmod(path_.c_str(), 0755);
  }
  ~HelperCopy() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST_F(AdapterHelperTest, TellsWhatKeepsTheHelperFromWorking) {
  HelperCopy copy;
  const std::string setcap = SystemProgramPath("setcap");
  if (setcap.empty()) GTEST_SKIP() << "setcap is not installed (Debian package libcap2-bin)";

  const std::string missing = copy.path() + ".gone";
  const Error not_found = CheckAdapterHelper(missing);
  EXPECT_NE(not_found.Text().find("Не найдена программа " + missing), std::string::npos);
  EXPECT_NE(not_found.Text().find("sudo apt install --reinstall torvik-lan"), std::string::npos);

  const Error not_granted = CheckAdapterHelper(copy.path());
  EXPECT_NE(not_granted.Text().find("sudo setcap cap_net_admin+ep " + copy.path()),
            std::string::npos)
      << not_granted.Text();

  auto granted = SystemProcessRunner().Run({setcap, {"cap_net_admin+ep", copy.path()}}, {});
  ASSERT_FALSE(granted.error) << granted.error.Text();
  EXPECT_FALSE(CheckAdapterHelper(copy.path())) << CheckAdapterHelper(copy.path()).Text();
}

// Makes /dev/net/tun open to every user, as a desktop's device manager does, when it is not
// (some containers keep it to root): in a mount namespace of the calling process's own, a
// node of the same device in `dir` goes over it. For a single-threaded process only.
bool TunOpenToAll(const std::string& dir) {
  struct stat st;
  if (::stat("/dev/net/tun", &st) != 0) return false;
  if ((st.st_mode & 0666) == 0666) return true;
  const std::string node = dir + "/tun";
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mknod(node.c_str(), S_IFCHR | 0666, st.st_rdev) == 0 &&
         ::chmod(node.c_str(), 0666) == 0 &&
         ::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0;
}

// The client as it runs on a desktop: an ordinary user, without any capability, uses a
// helper that the package granted CAP_NET_ADMIN.
TEST_F(AdapterHelperTest, AnUnprivilegedClientGetsItsAdapterThroughTheHelper) {
  const std::string setcap = SystemProgramPath("setcap");
  if (setcap.empty()) GTEST_SKIP() << "setcap is not installed (Debian package libcap2-bin)";
  HelperCopy copy;
  auto granted = SystemProcessRunner().Run({setcap, {"cap_net_admin+ep", copy.path()}}, {});
  ASSERT_FALSE(granted.error) << granted.error.Text();
  const HelperCopy ungranted;

  InNetns([&] {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string failure;
      if (!TunOpenToAll(copy.dir())) failure = "cannot open /dev/net/tun to all";
      // Nobody, with no group and no capability left.
      if (!failure.empty()) {
      } else if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0) {
        failure = "cannot become nobody";
      } else if (CanCreateAdapterInProcess()) {
        failure = "nobody holds CAP_NET_ADMIN";
      } else if (Error err = CheckAdapterHelper(copy.path())) {
        failure = "check: " + err.Text();
      } else if (const Error plain = CheckAdapterHelper(ungranted.path());
                 plain.Text().find("sudo setcap") == std::string::npos) {
        failure = "the helper without its grant passed the check: " + plain.Text();
      } else {
        failure = MakeAndUseAdapter(copy.path());
      }
      (void)!::write(report[1], failure.data(), failure.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failure.append(buf, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failure, "");
  });
}

}  // namespace
}  // namespace torvik::platform
