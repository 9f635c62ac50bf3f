#include "netlink.h"
#include "rtnl.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const Link *Kernel::link(int index) const {
  for (const auto &l : links)
    if (l.index == index)
      return &l;
  return nullptr;
}

const Link *Kernel::link_named(const std::string &name) const {
  for (const auto &l : links)
    if (l.name == name)
      return &l;
  for (const auto &l : links)
    for (const auto &alt : l.altnames)
      if (alt == name)
        return &l;
  return nullptr;
}

namespace {

// A request: the header, the family's own header, then attributes.
struct Message {
  alignas(NLMSG_ALIGNTO) unsigned char buf[512];
  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf); }

  template <class Body> Body *start(int type, int flags) {
    std::memset(buf, 0, sizeof buf);
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    header()->nlmsg_type = static_cast<std::uint16_t>(type);
    header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return static_cast<Body *>(NLMSG_DATA(header()));
  }
  void put(int type, const void *data, unsigned size) {
    auto *a =
        reinterpret_cast<rtattr *>(buf + NLMSG_ALIGN(header()->nlmsg_len));
    a->rta_type = static_cast<std::uint16_t>(type);
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    header()->nlmsg_len =
        NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void put_u32(int type, std::uint32_t v) { put(type, &v, sizeof v); }
  void put_in6(int type, const In6 &a) { put(type, a.bytes.data(), 16); }
};

int socket_for(unsigned groups) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        NETLINK_ROUTE);
  if (fd < 0)
    return -errno;
  const int on = 1;
  // Dumps that the kernel filters by table.
  setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    const int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// Waits for the socket to have something, for at most two seconds: the
// kernel answers at once, so this bounds a stuck reply only.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, 2000);
    if (n > 0)
      return true;
    if (n == 0 || errno != EINTR)
      return false;
  }
}

// The next datagram whole, in a buffer grown to its size first, so that
// nothing is ever cut off (MSG_TRUNC gives the real length). Returns its
// length, 0 for one that is not the kernel's (dropped), or -errno.
ssize_t receive(int fd, std::vector<unsigned char> &buf) {
  for (int peek = MSG_PEEK;; peek = 0) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | peek);
    if (n < 0)
      return errno == EINTR ? 0 : -errno;
    if (static_cast<std::size_t>(n) > buf.size()) {
      if (!peek)
        return -EMSGSIZE; // cannot be: the peek saw it whole
      buf.resize(static_cast<std::size_t>(n));
      continue; // now read it
    }
    if (peek)
      continue;
    // Anyone may send to a netlink port; only the kernel's word counts.
    if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK ||
        from.nl_pid != 0)
      return 0;
    return n;
  }
}

// BPF's absolute loads read big-endian; the kernel's fields are in the
// host's order. These are the values such a load sees.
template <class T> std::uint32_t seen(T v) {
  unsigned char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  std::uint32_t out = 0;
  for (unsigned char c : b)
    out = out << 8 | c;
  return out;
}

// A socket filter for the event socket: it drops IPv6 route events that
// name another output link, except default routes (others' default routes
// on other links are in ours' way or not). Everything else passes, a route
// without RTA_OIF (multipath, a nexthop object) or one it cannot read
// among them: the keeper's own reading decides those. Classic BPF only
// jumps forward, so the walk over the attributes is unrolled; every exit
// is a jump to the two returns at the end, as the kernel's check of the
// scratch memory wants no path to run on past a return.
std::vector<sock_filter> route_filter(int ifindex) {
  constexpr std::uint32_t attrs = NLMSG_SPACE(sizeof(rtmsg));
  constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const std::uint32_t family = offsetof(rtmsg, rtm_family) + NLMSG_HDRLEN;
  const std::uint32_t dst_len = offsetof(rtmsg, rtm_dst_len) + NLMSG_HDRLEN;
  auto op = [](std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0,
               std::uint8_t jf = 0) {
    return sock_filter{code, jt, jf, k};
  };
  std::vector<sock_filter> f;
  std::vector<std::size_t> to_pass, to_drop; // the jumps to the returns
  auto add = [&](std::initializer_list<sock_filter> code) {
    f.insert(f.end(), code);
  };
  add({
      op(BPF_LD | BPF_W | BPF_LEN, 0),
      op(BPF_JMP | BPF_JGE | BPF_K, attrs, 0, 10),
      op(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
      op(BPF_JMP | BPF_JEQ | BPF_K, seen<std::uint16_t>(RTM_NEWROUTE), 1, 0),
      op(BPF_JMP | BPF_JEQ | BPF_K, seen<std::uint16_t>(RTM_DELROUTE), 0, 7),
      op(BPF_LD | BPF_B | BPF_ABS, family),
      op(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 5),
      op(BPF_LD | BPF_B | BPF_ABS, dst_len),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0),
      op(BPF_LD | BPF_IMM, attrs),
      op(BPF_ST, 0), // M[0]: where the next attribute starts
      op(BPF_JMP | BPF_JA, 1),
  });
  to_pass.push_back(f.size());
  add({op(BPF_JMP | BPF_JA, 0)});
  // RTM_*ROUTE's attributes: RTA_OIF comes after at most seven others.
  for (int i = 0; i < 12; ++i) {
    add({
        op(BPF_LD | BPF_MEM, 0),
        op(BPF_ALU | BPF_ADD | BPF_K, sizeof(rtattr) + 4),
        op(BPF_LDX | BPF_W | BPF_LEN, 0),
        op(BPF_JMP | BPF_JGT | BPF_X, 0, 18, 0), // no room for one: pass
        op(BPF_LDX | BPF_MEM, 0),
        op(BPF_LD | BPF_H | BPF_IND, offsetof(rtattr, rta_type)),
        op(BPF_JMP | BPF_JEQ | BPF_K, seen<std::uint16_t>(RTA_OIF), 0, 2),
        op(BPF_LD | BPF_W | BPF_IND, sizeof(rtattr)),
        op(BPF_JMP | BPF_JEQ | BPF_K, seen(static_cast<std::uint32_t>(ifindex)),
           13, 14),
        // rta_len in the host's order, from its two bytes
        op(BPF_LD | BPF_B | BPF_IND, little ? 1 : 0),
        op(BPF_ALU | BPF_LSH | BPF_K, 8),
        op(BPF_ST, 1),
        op(BPF_LD | BPF_B | BPF_IND, little ? 0 : 1),
        op(BPF_LDX | BPF_MEM, 1),
        op(BPF_ALU | BPF_OR | BPF_X, 0),
        op(BPF_JMP | BPF_JGE | BPF_K, sizeof(rtattr), 0, 6), // malformed
        op(BPF_ALU | BPF_ADD | BPF_K, RTA_ALIGNTO - 1),
        op(BPF_ALU | BPF_AND | BPF_K, ~std::uint32_t{RTA_ALIGNTO - 1}),
        op(BPF_LDX | BPF_MEM, 0),
        op(BPF_ALU | BPF_ADD | BPF_X, 0),
        op(BPF_ST, 0),
        op(BPF_JMP | BPF_JA, 2),
    });
    to_pass.push_back(f.size());
    add({op(BPF_JMP | BPF_JA, 0)});
    to_drop.push_back(f.size());
    add({op(BPF_JMP | BPF_JA, 0)});
  }
  const std::size_t pass = f.size();
  add({op(BPF_RET | BPF_K, 0xffffffff), op(BPF_RET | BPF_K, 0)});
  for (auto at : to_pass)
    f[at].k = static_cast<std::uint32_t>(pass - at - 1);
  for (auto at : to_drop)
    f[at].k = static_cast<std::uint32_t>(pass + 1 - at - 1);
  return f;
}

void address_message(Message &m, int type, int flags, int ifindex,
                     const In6 &address, int prefix_length) {
  auto *a = m.start<ifaddrmsg>(type, flags);
  a->ifa_family = AF_INET6;
  a->ifa_prefixlen = static_cast<std::uint8_t>(prefix_length);
  a->ifa_index = static_cast<std::uint32_t>(ifindex);
  m.put_in6(IFA_LOCAL, address);
  m.put_in6(IFA_ADDRESS, address);
}

void route_message(Message &m, int type, int flags, int ifindex, const In6 &dst,
                   int dst_length, const In6 *gateway) {
  auto *r = m.start<rtmsg>(type, flags);
  r->rtm_family = AF_INET6;
  r->rtm_dst_len = static_cast<unsigned char>(dst_length);
  r->rtm_table = RT_TABLE_MAIN;
  r->rtm_protocol = our_protocol;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNICAST;
  if (dst_length)
    m.put_in6(RTA_DST, dst);
  if (gateway)
    m.put_in6(RTA_GATEWAY, *gateway);
  m.put_u32(RTA_OIF, static_cast<std::uint32_t>(ifindex));
  m.put_u32(RTA_PRIORITY, our_metric);
  m.put_u32(RTA_TABLE, main_table);
}

// One buffer for every read: none of them runs inside another.
thread_local std::vector<unsigned char> buf(64 * 1024);

} // namespace

Netlink::~Netlink() {
  if (fd_ >= 0)
    close(fd_);
  if (events_ >= 0)
    close(events_);
}

int Netlink::open(bool events) {
  fd_ = socket_for(0);
  if (fd_ < 0)
    return -fd_;
  sockaddr_nl sa{};
  socklen_t length = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &length) == 0)
    port_ = sa.nl_pid;
  if (!events)
    return 0;
  events_ = socket_for(RTMGRP_LINK | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE);
  if (events_ < 0)
    return -events_;
  const int group = RTNLGRP_NEXTHOP;
  // Older kernels have no nexthop objects to hear of.
  setsockopt(events_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
             sizeof group);
  // Room for a storm of another link's routes; what still overflows is
  // noticed (ENOBUFS) and read again whole.
  const int size = 4 << 20;
  if (setsockopt(events_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(events_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return 0;
}

bool Netlink::follow(int ifindex) {
  if (events_ < 0 || ifindex == filtered_)
    return false;
  auto program = route_filter(ifindex);
  const sock_fprog fprog{static_cast<unsigned short>(program.size()),
                         program.data()};
  // Without a filter (refused: an emulator) every event is read instead.
  if (setsockopt(events_, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) <
      0)
    setsockopt(events_, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
  filtered_ = ifindex;
  return true;
}

bool Netlink::drain(int ifindex, const In6 &address, bool &lost) {
  // The old filter dropped the new link's events until now: read all.
  if (follow(ifindex))
    lost = true;
  bool relevant = false;
  for (int reads = 0;; ++reads) {
    const ssize_t n = receive(events_, buf);
    if (n == -EAGAIN || n == -EWOULDBLOCK)
      return relevant; // all read
    if (n < 0) {
      // ENOBUFS: the kernel dropped events. Anything else: an event lost
      // in reading. Either way only a full read tells what is there.
      lost = true;
      if (n == -ENOBUFS)
        continue;
      return relevant;
    }
    if (reads > 100000) { // a storm without end: read whole later
      lost = true;
      return relevant;
    }
    const bool whole = rtnl::messages(
        buf.data(), static_cast<std::size_t>(n), [&](const nlmsghdr *h) {
          const int type = h->nlmsg_type;
          if (type == RTM_NEWLINK || type == RTM_DELLINK ||
              type == RTM_NEWNEXTHOP || type == RTM_DELNEXTHOP) {
            relevant = true;
            return true;
          }
          rtnl::Batch b;
          if (rtnl::add(b, h) == rtnl::Parsed::malformed)
            lost = true;
          for (const auto &a : b.kernel.addresses)
            relevant |= a.index == ifindex || a.local == address;
          for (const auto &r : b.kernel.routes) {
            relevant |= r.dst_length == 0;
            for (const auto &hop : r.hops)
              relevant |= hop.index == ifindex;
          }
          return true;
        });
    if (!whole)
      lost = true;
  }
}

// Sends a request and reads its answer to the end: visit(header) for each
// message of it, false for a malformed one.
template <class Visit> int Netlink::exchange(nlmsghdr *request, Visit visit) {
  const int type = request->nlmsg_type;
  request->nlmsg_seq = ++seq_;
  if (send(fd_, request, request->nlmsg_len, 0) < 0) {
    // qemu-user refuses message types it cannot translate before the
    // kernel sees them: as the kernel's own refusal, no nexthop objects.
    if (type == RTM_GETNEXTHOP && errno == EOPNOTSUPP)
      return 0;
    return errno;
  }
  bool interrupted = false;
  int result = -1; // until the end of the answer
  while (result < 0) {
    if (!readable(fd_))
      return ETIMEDOUT;
    const ssize_t n = receive(fd_, buf);
    if (n == -EAGAIN || n == -EWOULDBLOCK)
      continue;
    if (n < 0)
      return static_cast<int>(-n);
    const bool whole = rtnl::messages(
        buf.data(), static_cast<std::size_t>(n), [&](const nlmsghdr *h) {
          if (h->nlmsg_seq != seq_ || h->nlmsg_pid != port_)
            return true; // a late answer to an earlier request, or not ours
          if (h->nlmsg_flags & NLM_F_DUMP_INTR)
            interrupted = true;
          if (h->nlmsg_type == NLMSG_DONE) {
            result = interrupted ? EAGAIN : 0;
            return false;
          }
          if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
              result = EBADMSG;
              return false;
            }
            auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            // No nexthop objects in this kernel: none to read.
            if (type == RTM_GETNEXTHOP && e->error == -EOPNOTSUPP)
              result = 0;
            else
              result = e->error ? -e->error : 0;
            return false;
          }
          if (!visit(h)) {
            result = EBADMSG;
            return false;
          }
          return true;
        });
    if (!whole && result < 0)
      result = EBADMSG;
  }
  // What is left of an answer given up on: the next request reads only its
  // own.
  if (result == EBADMSG)
    while (receive(fd_, buf) >= 0) {
    }
  return result;
}

int Netlink::read(Kernel &kernel) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    rtnl::Batch b;
    auto visit = [&b](const nlmsghdr *h) {
      return rtnl::add(b, h) != rtnl::Parsed::malformed;
    };
    // Links' and nexthops' family is AF_UNSPEC, 0.
    Message links, addresses, nexthops, routes;
    links.start<ifinfomsg>(RTM_GETLINK, NLM_F_DUMP);
    addresses.start<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP)->ifa_family = AF_INET6;
    nexthops.start<nhmsg>(RTM_GETNEXTHOP, NLM_F_DUMP);
    auto *r = routes.start<rtmsg>(RTM_GETROUTE, NLM_F_DUMP);
    r->rtm_family = AF_INET6;
    r->rtm_table = RT_TABLE_MAIN;
    routes.put_u32(RTA_TABLE, main_table);
    int e = 0;
    for (Message *m : {&links, &addresses, &nexthops, &routes})
      if (!e)
        e = exchange(m->header(), visit);
    if (e == EAGAIN)
      continue; // changed while it was read: read again
    if (e)
      return e;
    kernel = Kernel();
    kernel.links = std::move(b.kernel.links);
    kernel.addresses = std::move(b.kernel.addresses);
    for (auto &route : b.kernel.routes)
      if (route.table == main_table) {
        rtnl::resolve(route, b.nexthops);
        kernel.routes.push_back(std::move(route));
      }
    return 0;
  }
  return EAGAIN;
}

int Netlink::request(nlmsghdr *h) {
  h->nlmsg_flags |= NLM_F_ACK;
  return exchange(h, [](const nlmsghdr *) { return true; });
}

int Netlink::set_up(int ifindex, bool up) {
  Message m;
  auto *i = m.start<ifinfomsg>(RTM_NEWLINK, 0);
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  i->ifi_change = IFF_UP;
  i->ifi_flags = up ? IFF_UP : 0;
  return request(m.header());
}

// Ours, with what marks it: no prefix route of the kernel's (ours is
// marked, so it goes exactly), and our protocol, which the kernel keeps on
// the address from Linux 6.1 on (older ones pass it over).
int Netlink::add_address(int ifindex, const In6 &address, int prefix_length,
                         bool in_place) {
  Message m;
  address_message(m, RTM_NEWADDR,
                  in_place ? NLM_F_REPLACE : NLM_F_CREATE | NLM_F_EXCL, ifindex,
                  address, prefix_length);
  m.put_u32(IFA_FLAGS, IFA_F_NOPREFIXROUTE);
  m.put(IFA_PROTO, &our_protocol, 1);
  return request(m.header());
}

int Netlink::del_address(int ifindex, const In6 &address, int prefix_length) {
  Message m;
  address_message(m, RTM_DELADDR, 0, ifindex, address, prefix_length);
  return request(m.header());
}

int Netlink::add_route(int ifindex, const In6 &dst, int dst_length,
                       const In6 *gateway, bool onlink, bool replace) {
  Message m;
  route_message(m, RTM_NEWROUTE,
                NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL), ifindex,
                dst, dst_length, gateway);
  if (onlink)
    static_cast<rtmsg *>(NLMSG_DATA(m.header()))->rtm_flags |= RTNH_F_ONLINK;
  return request(m.header());
}

int Netlink::del_route(int ifindex, const In6 &dst, int dst_length,
                       const In6 *gateway) {
  Message m;
  route_message(m, RTM_DELROUTE, 0, ifindex, dst, dst_length, gateway);
  return request(m.header());
}
