#include "netlink.h"

#include <cerrno>
#include <cstring>
#include <vector>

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

// The kernel's NLMSG_OK compares a message's unsigned length with an int.
#pragma GCC diagnostic ignored "-Wsign-compare"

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

// The attributes of one message, bounds checked: a short or overlong one
// ends the walk.
template <class Visit>
void attributes(const void *start, int length, Visit visit) {
  auto *a = static_cast<const rtattr *>(start);
  for (; RTA_OK(a, length); a = RTA_NEXT(a, length))
    visit(a->rta_type & NLA_TYPE_MASK, RTA_DATA(a), RTA_PAYLOAD(a));
}

bool get_in6(const void *data, unsigned size, In6 &out) {
  if (size != 16)
    return false;
  std::memcpy(out.bytes.data(), data, 16);
  return true;
}

std::uint32_t get_u32(const void *data, unsigned size) {
  std::uint32_t v = 0;
  if (size >= sizeof v)
    std::memcpy(&v, data, sizeof v);
  return v;
}

bool parse_link(const nlmsghdr *h, Link &l) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return false;
  auto *i = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
  l.index = i->ifi_index;
  l.flags = i->ifi_flags;
  attributes(IFLA_RTA(i), static_cast<int>(IFLA_PAYLOAD(h)),
             [&](int type, const void *data, unsigned size) {
               if (type == IFLA_IFNAME && size > 0)
                 l.name.assign(static_cast<const char *>(data),
                               strnlen(static_cast<const char *>(data), size));
               else if (type == IFLA_MASTER)
                 l.master = static_cast<int>(get_u32(data, size));
               else if (type == IFLA_PROP_LIST)
                 attributes(data, static_cast<int>(size),
                            [&](int t, const void *d, unsigned s) {
                              if (t == IFLA_ALT_IFNAME && s > 0)
                                l.altnames.emplace_back(
                                    static_cast<const char *>(d),
                                    strnlen(static_cast<const char *>(d), s));
                            });
             });
  return true;
}

bool parse_address(const nlmsghdr *h, Address &a) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
    return false;
  auto *m = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
  if (m->ifa_family != AF_INET6)
    return false;
  a.index = static_cast<int>(m->ifa_index);
  a.prefix_length = m->ifa_prefixlen;
  a.flags = m->ifa_flags;
  a.scope = m->ifa_scope;
  In6 address, local;
  bool has_address = false, has_local = false;
  a.valid = a.preferred = forever;
  attributes(IFA_RTA(m), static_cast<int>(IFA_PAYLOAD(h)),
             [&](int type, const void *data, unsigned size) {
               if (type == IFA_ADDRESS)
                 has_address = get_in6(data, size, address);
               else if (type == IFA_LOCAL)
                 has_local = get_in6(data, size, local);
               else if (type == IFA_FLAGS)
                 a.flags = get_u32(data, size);
               else if (type == IFA_PROTO && size >= 1)
                 a.protocol = *static_cast<const std::uint8_t *>(data);
               else if (type == IFA_CACHEINFO &&
                        size >= sizeof(ifa_cacheinfo)) {
                 ifa_cacheinfo ci;
                 std::memcpy(&ci, data, sizeof ci);
                 a.valid = ci.ifa_valid;
                 a.preferred = ci.ifa_prefered;
                 a.created = ci.cstamp;
               }
             });
  // With a peer, IFA_LOCAL is the address and IFA_ADDRESS the peer's.
  a.local = has_local ? local : address;
  a.has_peer = has_local && has_address && local != address;
  return has_address || has_local;
}

void parse_hops(const void *data, unsigned size, std::vector<Hop> &hops) {
  auto *nh = static_cast<const rtnexthop *>(data);
  int left = static_cast<int>(size);
  while (left >= static_cast<int>(sizeof(rtnexthop)) &&
         nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
    Hop hop;
    hop.index = nh->rtnh_ifindex;
    attributes(RTNH_DATA(nh), static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0)),
               [&](int type, const void *d, unsigned s) {
                 if (type == RTA_GATEWAY)
                   hop.has_gateway = get_in6(d, s, hop.gateway);
               });
    hops.push_back(hop);
    left -= RTNH_ALIGN(nh->rtnh_len);
    nh = RTNH_NEXT(nh);
  }
}

bool parse_route(const nlmsghdr *h, Route &r) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return false;
  auto *m = static_cast<const rtmsg *>(NLMSG_DATA(h));
  if (m->rtm_family != AF_INET6)
    return false;
  r.table = m->rtm_table;
  r.protocol = m->rtm_protocol;
  r.type = m->rtm_type;
  r.dst_length = m->rtm_dst_len;
  r.flags = m->rtm_flags;
  Hop hop;
  bool single = false;
  attributes(RTM_RTA(m), static_cast<int>(RTM_PAYLOAD(h)),
             [&](int type, const void *data, unsigned size) {
               switch (type) {
               case RTA_TABLE:
                 r.table = get_u32(data, size);
                 break;
               case RTA_PRIORITY:
                 r.metric = get_u32(data, size);
                 break;
               case RTA_DST:
                 get_in6(data, size, r.dst);
                 break;
               case RTA_OIF:
                 hop.index = static_cast<int>(get_u32(data, size));
                 single = true;
                 break;
               case RTA_GATEWAY:
                 hop.has_gateway = get_in6(data, size, hop.gateway);
                 single = true;
                 break;
               case RTA_NH_ID:
                 r.nexthop_id = get_u32(data, size);
                 break;
               case RTA_PREF:
                 if (size >= 1)
                   r.pref = *static_cast<const std::uint8_t *>(data);
                 break;
               case RTA_MULTIPATH:
                 parse_hops(data, size, r.hops);
                 break;
               }
             });
  if (single)
    r.hops.insert(r.hops.begin(), hop);
  return true;
}

bool parse_nexthop(const nlmsghdr *h, Nexthop &n) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg)))
    return false;
  auto *m = static_cast<const nhmsg *>(NLMSG_DATA(h));
  attributes(reinterpret_cast<const char *>(m) + NLMSG_ALIGN(sizeof *m),
             static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m)),
             [&](int type, const void *data, unsigned size) {
               switch (type) {
               case NHA_ID:
                 n.id = get_u32(data, size);
                 break;
               case NHA_OIF:
                 n.hop.index = static_cast<int>(get_u32(data, size));
                 break;
               case NHA_GATEWAY:
                 n.hop.has_gateway = m->nh_family == AF_INET6 &&
                                     get_in6(data, size, n.hop.gateway);
                 break;
               case NHA_BLACKHOLE:
                 n.blackhole = true;
                 break;
               case NHA_GROUP:
                 for (unsigned i = 0; i + sizeof(nexthop_grp) <= size;
                      i += sizeof(nexthop_grp)) {
                   nexthop_grp g;
                   std::memcpy(&g, static_cast<const char *>(data) + i,
                               sizeof g);
                   n.group.push_back(g.id);
                 }
                 break;
               }
             });
  return n.id != 0;
}

// A route through a nexthop object goes where the object goes.
void resolve(Route &r, const std::vector<Nexthop> &nexthops) {
  if (!r.nexthop_id)
    return;
  auto find = [&](std::uint32_t id) -> const Nexthop * {
    for (const auto &n : nexthops)
      if (n.id == id)
        return &n;
    return nullptr;
  };
  const Nexthop *n = find(r.nexthop_id);
  r.hops.clear();
  if (!n)
    return;
  if (n->blackhole)
    r.type = RTN_BLACKHOLE;
  else if (n->group.empty())
    r.hops.push_back(n->hop);
  for (auto id : n->group)
    if (const Nexthop *member = find(id))
      r.hops.push_back(member->hop);
}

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

constexpr std::size_t buffer_size = 64 * 1024;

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

bool Netlink::drain(int ifindex, const In6 &address, bool &lost) {
  static thread_local std::vector<unsigned char> buf(buffer_size);
  bool relevant = false;
  for (;;) {
    const ssize_t n = recv(events_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      return relevant; // EAGAIN: all read
    }
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(buf.data());
         NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWNEXTHOP:
      case RTM_DELNEXTHOP:
        relevant = true;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        Address a;
        if (parse_address(h, a) && (a.index == ifindex || a.local == address))
          relevant = true;
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        // Only the fixed header: a storm of others' routes costs little.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
          break;
        auto *m = static_cast<const rtmsg *>(NLMSG_DATA(h));
        if (m->rtm_family != AF_INET6)
          break;
        if (m->rtm_dst_len == 0) {
          relevant = true;
          break;
        }
        Route r;
        if (parse_route(h, r))
          for (const auto &hop : r.hops)
            if (hop.index == ifindex)
              relevant = true;
        break;
      }
      }
    }
  }
}

template <class Visit> int Netlink::dump(int type, int family, Visit visit) {
  Message m;
  switch (type) {
  case RTM_GETLINK: {
    auto *i = m.start<ifinfomsg>(type, NLM_F_DUMP);
    i->ifi_family = AF_UNSPEC;
    break;
  }
  case RTM_GETADDR: {
    auto *a = m.start<ifaddrmsg>(type, NLM_F_DUMP);
    a->ifa_family = static_cast<std::uint8_t>(family);
    break;
  }
  case RTM_GETROUTE: {
    auto *r = m.start<rtmsg>(type, NLM_F_DUMP);
    r->rtm_family = static_cast<std::uint8_t>(family);
    r->rtm_table = RT_TABLE_MAIN;
    m.put_u32(RTA_TABLE, main_table);
    break;
  }
  case RTM_GETNEXTHOP: {
    auto *nh = m.start<nhmsg>(type, NLM_F_DUMP);
    nh->nh_family = AF_UNSPEC;
    break;
  }
  }
  m.header()->nlmsg_seq = ++seq_;
  if (send(fd_, m.buf, m.header()->nlmsg_len, 0) < 0) {
    // qemu-user refuses message types it cannot translate before the
    // kernel sees them: as the kernel's own refusal, no nexthop objects.
    if (type == RTM_GETNEXTHOP && errno == EOPNOTSUPP)
      return 0;
    return errno;
  }
  static thread_local std::vector<unsigned char> buf(buffer_size);
  bool interrupted = false;
  for (;;) {
    if (!readable(fd_))
      return ETIMEDOUT;
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(buf.data());
         NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_)
        continue; // a late answer to an earlier request
      if (h->nlmsg_flags & NLM_F_DUMP_INTR)
        interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE)
        return interrupted ? EAGAIN : 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
        // No nexthop objects in this kernel: none to read.
        if (type == RTM_GETNEXTHOP && e->error == -EOPNOTSUPP)
          return 0;
        return e->error ? -e->error : 0;
      }
      visit(h);
    }
  }
}

int Netlink::read(Kernel &kernel) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Kernel k;
    std::vector<Nexthop> nexthops;
    int e = dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr *h) {
      Link l;
      if (h->nlmsg_type == RTM_NEWLINK && parse_link(h, l))
        k.links.push_back(std::move(l));
    });
    if (!e)
      e = dump(RTM_GETADDR, AF_INET6, [&](const nlmsghdr *h) {
        Address a;
        if (h->nlmsg_type == RTM_NEWADDR && parse_address(h, a))
          k.addresses.push_back(a);
      });
    if (!e)
      e = dump(RTM_GETNEXTHOP, AF_UNSPEC, [&](const nlmsghdr *h) {
        Nexthop n;
        if (h->nlmsg_type == RTM_NEWNEXTHOP && parse_nexthop(h, n))
          nexthops.push_back(std::move(n));
      });
    if (!e)
      e = dump(RTM_GETROUTE, AF_INET6, [&](const nlmsghdr *h) {
        Route r;
        if (h->nlmsg_type == RTM_NEWROUTE && parse_route(h, r) &&
            r.table == main_table)
          k.routes.push_back(std::move(r));
      });
    if (e == EAGAIN)
      continue; // changed while it was read: read again
    if (e)
      return e;
    for (auto &r : k.routes)
      resolve(r, nexthops);
    kernel = std::move(k);
    return 0;
  }
  return EAGAIN;
}

int Netlink::request(void *message, unsigned length) {
  auto *h = static_cast<nlmsghdr *>(message);
  h->nlmsg_flags |= NLM_F_ACK;
  h->nlmsg_seq = ++seq_;
  if (send(fd_, message, length, 0) < 0)
    return errno;
  alignas(NLMSG_ALIGNTO) unsigned char buf[8192];
  for (;;) {
    if (!readable(fd_))
      return ETIMEDOUT;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto *r = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(r, left);
         r = NLMSG_NEXT(r, left))
      if (r->nlmsg_seq == seq_ && r->nlmsg_type == NLMSG_ERROR)
        return -static_cast<const nlmsgerr *>(NLMSG_DATA(r))->error;
  }
}

int Netlink::set_up(int ifindex, bool up) {
  Message m;
  auto *i = m.start<ifinfomsg>(RTM_NEWLINK, 0);
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  i->ifi_change = IFF_UP;
  i->ifi_flags = up ? IFF_UP : 0;
  return request(m.buf, m.header()->nlmsg_len);
}

namespace {
void address_message(Message &m, int type, int flags, int ifindex,
                     const In6 &address, int prefix_length) {
  auto *a = m.start<ifaddrmsg>(type, flags);
  a->ifa_family = AF_INET6;
  a->ifa_prefixlen = static_cast<std::uint8_t>(prefix_length);
  a->ifa_index = static_cast<std::uint32_t>(ifindex);
  m.put_in6(IFA_LOCAL, address);
  m.put_in6(IFA_ADDRESS, address);
}
} // namespace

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
  return request(m.buf, m.header()->nlmsg_len);
}

int Netlink::del_address(int ifindex, const In6 &address, int prefix_length) {
  Message m;
  address_message(m, RTM_DELADDR, 0, ifindex, address, prefix_length);
  return request(m.buf, m.header()->nlmsg_len);
}

namespace {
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
} // namespace

int Netlink::add_route(int ifindex, const In6 &dst, int dst_length,
                       const In6 *gateway, bool onlink, bool replace) {
  Message m;
  route_message(m, RTM_NEWROUTE,
                NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL), ifindex,
                dst, dst_length, gateway);
  if (onlink)
    static_cast<rtmsg *>(NLMSG_DATA(m.header()))->rtm_flags |= RTNH_F_ONLINK;
  return request(m.buf, m.header()->nlmsg_len);
}

int Netlink::del_route(int ifindex, const In6 &dst, int dst_length,
                       const In6 *gateway) {
  Message m;
  route_message(m, RTM_DELROUTE, 0, ifindex, dst, dst_length, gateway);
  return request(m.buf, m.header()->nlmsg_len);
}
