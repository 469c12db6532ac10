#include "support/socket_stats.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace vorn::test {
namespace {

// One connection as /proc/<pid>/net/tcp{,6} lists it: addresses in the
// kernel's own byte order, ports in host order.
struct Connection {
  uint8_t family = 0;
  uint32_t src[4] = {}, dst[4] = {};
  uint16_t sport = 0, dport = 0;
  int state = 0;  // the kernel's TCP state number
  unsigned long inode = 0;
};

constexpr int kListening = 10;

bool ParseEndpoint(const std::string& text, uint32_t (&addr)[4], uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  for (size_t i = 0; i * 8 < colon; ++i) {
    addr[i] = static_cast<uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
  }
  port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  return true;
}

// The process's sockets, by inode; nullopt when its descriptors cannot be read.
std::optional<std::unordered_set<unsigned long>> SocketInodes(pid_t pid) {
  std::unordered_set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // a descriptor closed since the listing is no error
    std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
    if (!gone && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  if (ec) return std::nullopt;
  return inodes;
}

// The TCP sockets of `pid` (given by their inodes).
std::vector<Connection> ListConnections(pid_t pid,
                                        const std::unordered_set<unsigned long>& inodes) {
  std::vector<Connection> out;
  for (const auto& [file, family] : {std::pair{"tcp", AF_INET}, std::pair{"tcp6", AF_INET6}}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      Connection c;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> c.inode;
      if (!fields || !inodes.count(c.inode)) continue;
      c.family = static_cast<uint8_t>(family);
      c.state = static_cast<int>(std::stoul(state, nullptr, 16));
      if (ParseEndpoint(local, c.src, c.sport) && ParseEndpoint(remote, c.dst, c.dport)) {
        out.push_back(c);
      }
    }
  }
  return out;
}

constexpr long long kGone = -1, kUnreadable = -2;

// Asks the kernel for one connection by its addresses (a dump of every
// socket is no snapshot: on a busy machine it can skip one). Returns its
// data segments sent, kGone or kUnreadable.
long long SegmentsOf(int nl, const Connection& c) {
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = c.family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  msg.req.id.idiag_sport = htons(c.sport);
  msg.req.id.idiag_dport = htons(c.dport);
  memcpy(msg.req.id.idiag_src, c.src, sizeof c.src);
  memcpy(msg.req.id.idiag_dst, c.dst, sizeof c.dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (send(nl, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return kUnreadable;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(nl, buf, sizeof buf, 0);
  if (n <= 0) return kUnreadable;
  int left = static_cast<int>(n);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, left) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return kGone;
  auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
  for (auto* a = reinterpret_cast<rtattr*>(d + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    constexpr size_t kEnd = offsetof(tcp_info, tcpi_data_segs_out) + sizeof(uint32_t);
    if (a->rta_type == INET_DIAG_INFO && RTA_PAYLOAD(a) >= kEnd) {
      tcp_info info{};
      memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
      return info.tcpi_data_segs_out;
    }
  }
  return kUnreadable;
}

}  // namespace

std::optional<SegmentCounts> SegmentsSentTo(pid_t pid, int port) {
  const auto inodes = SocketInodes(pid);
  if (!inodes) return std::nullopt;

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  SegmentCounts counts;
  bool ok = true;
  for (const Connection& c : ListConnections(pid, *inodes)) {
    if (c.dport != port) continue;
    const long long segments = SegmentsOf(nl, c);
    if (segments == kUnreadable) {
      ok = false;
      break;
    }
    if (segments != kGone) counts[c.inode] = segments;
  }
  close(nl);
  if (!ok) return std::nullopt;
  return counts;
}

long long SegmentsSentBetween(const SegmentCounts& before, const SegmentCounts& after) {
  long long total = 0;
  for (const auto& [inode, segments] : after) {
    auto was = before.find(inode);
    total += segments - (was == before.end() ? 0 : was->second);
  }
  return total;
}

bool ListensOn(pid_t pid, int port) {
  const auto inodes = SocketInodes(pid);
  if (!inodes) return false;
  for (const Connection& c : ListConnections(pid, *inodes)) {
    if (c.state == kListening && c.sport == port) return true;
  }
  return false;
}

bool HoldsConnectionFrom(pid_t pid, int port, int peer_port) {
  const auto inodes = SocketInodes(pid);
  if (!inodes) return false;
  for (const Connection& c : ListConnections(pid, *inodes)) {
    if (c.sport == port && c.dport == peer_port) return true;
  }
  return false;
}

std::optional<long long> UnreadBytesAt(int port) {
  constexpr int kEstablished = 1;
  long long unread = 0;
  for (const char* file : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      Connection c;
      size_t colon = queues.find(':');
      if (!fields || colon == std::string::npos || !ParseEndpoint(local, c.src, c.sport) ||
          c.sport != port || std::stoi(state, nullptr, 16) != kEstablished) {
        continue;
      }
      unread += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return unread;
}

}  // namespace vorn::test
