// nfq_delay: a delay line for kernels without sch_netem. Takes the packets that iptables sends
// to an NFQUEUE, drops a share of them at random and lets the others through after a fixed
// delay. With one fixed delay the packets leave in the order they came, so a single batch
// verdict ("accept every packet up to id N") releases all that are due.
//
//   nfq_delay --queue N --delay-ms D --loss-percent P
//
// Runs until SIGINT or SIGTERM; prints "ready" once bound to the queue. A benchmark helper
// built by tunnel_bench.sh; it only ever sees packets of the namespace it runs in.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Written only by OnSignal and read at the top of each pass of Run's loop. A signal also makes
// poll return with EINTR, so the loop notices the request without waiting for a packet or a due
// time.
volatile std::sig_atomic_t stop_requested = 0;

void OnSignal(int) { stop_requested = 1; }

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // tv_sec is widened to 64 bits before the multiply, so the seconds-to-nanoseconds product cannot
  // overflow a narrower type.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// xorshift64*: plenty for choosing which packets to lose.
uint64_t NextRandom() {
  // Seeded once, on the first call, from the clock. OR-ing in 1 keeps the state nonzero, because a
  // xorshift state of zero would stay zero forever.
  static uint64_t state = static_cast<uint64_t>(NowNanos()) | 1;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

// Builds one nfnetlink queue message: header, nfgenmsg, then attributes.
class Message {
 public:
  // The header's length is left unset here and filled in by Send, after every attribute has been
  // added.
  Message(uint16_t type, uint16_t queue, uint16_t flags) {
    buffer_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
    // The subsystem goes in the high byte and the queue message type in the low byte; the receive
    // loop masks with 0xff to read the type back.
    header->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    auto* gen = reinterpret_cast<nfgenmsg*>(buffer_.data() + NLMSG_HDRLEN);
    gen->nfgen_family = AF_UNSPEC;
    gen->version = NFNETLINK_V0;
    gen->res_id = htons(queue);
  }

  void Add(uint16_t type, const void* data, size_t size) {
    const size_t at = buffer_.size();
    // The buffer grows by the aligned size, while nla_len records the unpadded one. For the 8-byte
    // verdict header both are 4 + 8 = 12; a 3-byte payload would grow the buffer by 8 with nla_len
    // 7.
    buffer_.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
    auto* attr = reinterpret_cast<nlattr*>(buffer_.data() + at);
    attr->nla_type = type;
    attr->nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
    std::memcpy(buffer_.data() + at + NLA_HDRLEN, data, size);
  }

  bool Send(int fd) {
    reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_len = static_cast<uint32_t>(buffer_.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A short send counts as failure, so a true result means the whole message went out in one
    // datagram.
    return sendto(fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel)) == static_cast<ssize_t>(buffer_.size());
  }

 private:
  std::vector<char> buffer_;
};

// With batch false the verdict applies to that id alone. With batch true the kernel applies it to
// every still-queued packet whose id is at most id, which is how Run releases a whole run of due
// packets with one message.
bool Verdict(int fd, uint16_t queue, uint32_t id, uint32_t verdict, bool batch) {
  Message message(batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, queue, 0);
  nfqnl_msg_verdict_hdr header{htonl(verdict), htonl(id)};
  message.Add(NFQA_VERDICT_HDR, &header, sizeof(header));
  return message.Send(fd);
}

// Sends a configuration message and waits for the kernel's acknowledgement.
bool Configure(int fd, Message message, const char* what) {
  if (!message.Send(fd)) {
    std::fprintf(stderr, "nfq_delay: %s: %s\n", what, std::strerror(errno));
    return false;
  }
  char reply[4096];
  const ssize_t n = recv(fd, reply, sizeof(reply), 0);
  // A reply too short to hold an nlmsgerr is treated as a missing acknowledgement, since both
  // configuration messages carry NLM_F_ACK.
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) {
    std::fprintf(stderr, "nfq_delay: %s: no acknowledgement\n", what);
    return false;
  }
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // An NLMSG_ERROR with error 0 is the acknowledgement, and a nonzero error is a negated errno,
  // hence the minus for strerror. A reply of any other type is taken as success.
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (err->error != 0) {
      std::fprintf(stderr, "nfq_delay: %s: %s\n", what, std::strerror(-err->error));
      return false;
    }
  }
  return true;
}

// One packet that is held but not yet released: the kernel's id and the monotonic time in
// nanoseconds at which it may pass.
struct Held {
  uint32_t id;
  int64_t due;
};

int Run(uint16_t queue, int64_t delay_ns, double loss) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    std::fprintf(stderr, "nfq_delay: netlink socket: %s\n", std::strerror(errno));
    return 1;
  }
  // Asks for an 8 MiB receive buffer so that bursts of packet notices fit. The result isn't
  // checked, so the program carries on with the default size if the request is refused.
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  // A missed notice costs nothing: the next batch verdict also covers the packet.
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    std::fprintf(stderr, "nfq_delay: bind: %s\n", std::strerror(errno));
    return 1;
  }

  Message bind_queue(NFQNL_MSG_CONFIG, queue, NLM_F_ACK);
  nfqnl_msg_config_cmd command{NFQNL_CFG_CMD_BIND, 0, htons(AF_INET)};
  bind_queue.Add(NFQA_CFG_CMD, &command, sizeof(command));
  if (!Configure(fd, std::move(bind_queue), "bind queue")) return 1;

  Message params(NFQNL_MSG_CONFIG, queue, NLM_F_ACK);
  // Copy range 0 with NFQNL_COPY_META: notices carry metadata, including the packet id, but no
  // payload, since only the id is needed for a verdict.
  nfqnl_msg_config_params copy{htonl(0), NFQNL_COPY_META};  // ids only, no payload
  params.Add(NFQA_CFG_PARAMS, &copy, sizeof(copy));
  const uint32_t max_len = htonl(65536);  // like netem's limit: room for the delayed packets
  params.Add(NFQA_CFG_QUEUE_MAXLEN, &max_len, sizeof(max_len));
  if (!Configure(fd, std::move(params), "queue parameters")) return 1;

  std::printf("ready\n");
  std::fflush(stdout);

  // Maps the percentage onto NextRandom's full 64-bit range. Loss 5 gives a threshold near 0.05 ×
  // 2^64, so about 5% of draws fall below it; loss 0 gives 0, and no draw is below that, so
  // nothing is dropped.
  const uint64_t loss_threshold =
      loss >= 100 ? UINT64_MAX : static_cast<uint64_t>(loss / 100.0 * 18446744073709551615.0);
  std::deque<Held> held;
  std::vector<char> buffer(1 << 16);
  uint64_t passed = 0, dropped = 0;
  while (!stop_requested) {
    // With nothing held, poll waits without limit for a notice. Otherwise it wakes at the front
    // packet's due time, which is the earliest, since due times only grow along the deque.
    int timeout_ms = -1;
    if (!held.empty()) {
      const int64_t wait = held.front().due - NowNanos();
      // Rounds up to whole milliseconds so poll doesn't wake before the packet is due. With 1.2 ms
      // left the timeout is 2 ms; rounding down would give 1 ms and an extra pass that releases
      // nothing.
      timeout_ms = wait <= 0 ? 0 : static_cast<int>((wait + 999'999) / 1'000'000);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    // On EINTR, ready is negative, so the drain is skipped and the loop condition sees
    // stop_requested.
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "nfq_delay: poll: %s\n", std::strerror(errno));
      return 1;
    }
    // Take in every notice waiting now.
    while (ready > 0) {
      // MSG_DONTWAIT makes the drain end with EAGAIN once the socket is empty, instead of
      // blocking.
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) break;
        std::fprintf(stderr, "nfq_delay: recv: %s\n", std::strerror(errno));
        return 1;
      }
      // One timestamp per received buffer, so every packet in it gets the same due time.
      const int64_t now = NowNanos();
      int left = static_cast<int>(n);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        // Acknowledgements and other message types are skipped; only packet notices carry an id to
        // hold or drop.
        if ((header->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
        const size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
        // The count is signed, so a message shorter than its fixed part gives a negative count and
        // the attribute loop doesn't start.
        int attrs_left = static_cast<int>(header->nlmsg_len) - static_cast<int>(offset);
        auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(header) + offset);
        // The loop stops at an attribute shorter than its own header or longer than what is left,
        // so a malformed notice isn't read past its end.
        for (; attrs_left >= static_cast<int>(NLA_HDRLEN) && attr->nla_len >= NLA_HDRLEN &&
               attr->nla_len <= attrs_left;
             attrs_left -= NLA_ALIGN(attr->nla_len),
             attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(attr) +
                                              NLA_ALIGN(attr->nla_len))) {
          if ((attr->nla_type & NLA_TYPE_MASK) != NFQA_PACKET_HDR) continue;
          nfqnl_msg_packet_hdr packet{};
          std::memcpy(&packet, reinterpret_cast<char*>(attr) + NLA_HDRLEN, sizeof(packet));
          const uint32_t id = ntohl(packet.packet_id);
          // A dropped packet gets its own verdict at once and never enters held, so the later
          // batch verdicts only find packets that are still queued.
          if (NextRandom() < loss_threshold) {
            Verdict(fd, queue, id, NF_DROP, false);
            ++dropped;
          } else {
            // Due time is arrival plus the fixed delay, so the deque stays ordered by arrival and
            // by due time alike.
            held.push_back({id, now + delay_ns});
          }
          // A notice carries one packet header, so the rest of its attributes are not scanned.
          break;
        }
      }
    }
    // Release everything that is due with one verdict.
    const int64_t now = NowNanos();
    // Pops every due packet and keeps the last id. If held ids 5, 7 and 8 are due and 6 was
    // dropped earlier, one batch verdict with id 8 accepts 5, 7 and 8.
    bool release = false;
    uint32_t last = 0;
    while (!held.empty() && held.front().due <= now) {
      last = held.front().id;
      held.pop_front();
      release = true;
      ++passed;
    }
    // Sent only when something was popped, since last stays 0 otherwise.
    if (release) Verdict(fd, queue, last, NF_ACCEPT, true);
  }
  std::fprintf(stderr, "nfq_delay: %llu packets passed, %llu dropped\n",
               static_cast<unsigned long long>(passed), static_cast<unsigned long long>(dropped));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long queue = 0;
  double delay_ms = 0, loss = 0;
  // Flags come in name-value pairs, and a flag not given keeps its default of 0. The condition
  // stops before a trailing flag that has no value, and the parity check below rejects that call.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    char* end = nullptr;
    if (name == "--queue") {
      queue = std::strtol(argv[i + 1], &end, 10);
    } else if (name == "--delay-ms") {
      delay_ms = std::strtod(argv[i + 1], &end);
    } else if (name == "--loss-percent") {
      loss = std::strtod(argv[i + 1], &end);
    }
    // end stays null for an unknown flag name and points at leftover characters for a value such
    // as "5ms"; both print the usage.
    if (end == nullptr || *end != '\0') {
      std::fprintf(stderr, "usage: nfq_delay --queue N --delay-ms D --loss-percent P\n");
      return 2;
    }
  }
  // For example, "--queue 3 --delay-ms" gives an even argc of 4 and is refused. The queue bound
  // matches the 16-bit res_id.
  if (argc % 2 != 1 || queue < 0 || queue > 65535 || delay_ms < 0 || loss < 0 || loss > 100) {
    std::fprintf(stderr, "usage: nfq_delay --queue N --delay-ms D --loss-percent P\n");
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Milliseconds to nanoseconds: 2.5 ms becomes 2,500,000 ns.
  return Run(static_cast<uint16_t>(queue), static_cast<int64_t>(delay_ms * 1e6), loss);
}
