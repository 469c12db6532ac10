#include "support/socket_stats.h"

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
#include <string>
#include <unordered_set>

namespace vorn::test {

long long SegmentsSentTo(pid_t pid, int port) {
  // The process's sockets, by inode.
  std::unordered_set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  if (ec) return -1;

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  long long total = 0;
  bool ok = true;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    struct {
      nlmsghdr nh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    if (send(nl, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done && ok;) {
      ssize_t n = recv(nl, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ok = false;
          break;
        }
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_dport) != port || !inodes.count(d->idiag_inode)) continue;
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
        for (auto* a = reinterpret_cast<rtattr*>(d + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          constexpr size_t kEnd = offsetof(tcp_info, tcpi_data_segs_out) + sizeof(uint32_t);
          if (a->rta_type == INET_DIAG_INFO && RTA_PAYLOAD(a) >= kEnd) {
            tcp_info info{};
            memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
            total += info.tcpi_data_segs_out;
          }
        }
      }
    }
  }
  close(nl);
  return ok ? total : -1;
}

}  // namespace vorn::test
