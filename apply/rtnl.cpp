/*
 * Reads rtnetlink datagrams into Link, Address, Route and Nexthop values. parse walks each message
 * with messages(), add picks a parse_* function by message type, and keep appends only results
 * that are Parsed::ok while the batch counts malformed ones. Every parse_* checks its family
 * header with body and then walks the rtattr list with attributes, passing a callback that reads
 * the types it knows; nested lists such as IFLA_PROP_LIST are walked by the same function. Routes
 * that name a nexthop object are resolved only after the whole datagram is read, against the
 * nexthops of the same batch.
 */
#include "rtnl.h"

#include <cstdint>
#include <cstring>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace rtnl {
namespace {

// The attributes from start, length bytes: visit(type, data, size) returns
// false for a value it refuses. False when one is short, overlong or
// refused; a last attribute may go without its padding.
template <class Visit>
bool attributes(const void *start, std::size_t length, Visit visit) {
  auto *p = static_cast<const unsigned char *>(start);
  while (length > 0) {
    if (length < sizeof(rtattr))
      return false;
    auto *a = reinterpret_cast<const rtattr *>(p);
    // rta_len counts the header and the payload, so it must be at least the header and no more
    // than the bytes left.
    if (a->rta_len < sizeof(rtattr) || a->rta_len > length)
      return false;
    // NLA_TYPE_MASK clears the nested and byte-order flag bits, so a flagged attribute still
    // matches its plain type.
    if (!visit(a->rta_type & NLA_TYPE_MASK, RTA_DATA(a),
               static_cast<std::size_t>(RTA_PAYLOAD(a))))
      return false;
    const std::size_t step = RTA_ALIGN(a->rta_len);
    // An attribute whose padded step reaches the end is the last one: with rta_len 6 and 6 bytes
    // left, step is 8 and the walk ends without asking for the 2 padding bytes.
    if (step >= length)
      return true;
    p += step;
    length -= step;
  }
  return true;
}

// The family's own header, and the attributes after it.
template <class Body>
const Body *body(const nlmsghdr *h, const void *&rest, std::size_t &length) {
  // The message must hold at least the family header; the attributes start after its aligned size,
  // and a message with no room left for them gets length 0.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(Body)))
    return nullptr;
  rest = static_cast<const unsigned char *>(NLMSG_DATA(h)) +
         NLMSG_ALIGN(sizeof(Body));
  const std::size_t used = NLMSG_SPACE(sizeof(Body));
  length = h->nlmsg_len > used ? h->nlmsg_len - used : 0;
  return static_cast<const Body *>(NLMSG_DATA(h));
}

// A value of a fixed size: exactly that size.
template <class T> bool fixed(const void *data, std::size_t size, T &out) {
  // An exact size is required, so a 2-byte RTA_PRIORITY is refused instead of being read as part
  // of a 4-byte metric.
  if (size != sizeof out)
    return false;
  std::memcpy(&out, data, sizeof out);
  return true;
}

bool in6(const void *data, std::size_t size, In6 &out) {
  // Exactly 16 bytes are required, so a 4-byte IPv4 value fails here.
  if (size != 16)
    return false;
  std::memcpy(out.bytes.data(), data, 16);
  return true;
}

bool index(const void *data, std::size_t size, int &out) {
  std::uint32_t v;
  // Indexes are stored as int, so values above 0x7fffffff are refused.
  if (!fixed(data, size, v) || v > 0x7fffffff)
    return false;
  out = static_cast<int>(v);
  return true;
}

bool name(const void *data, std::size_t size, std::string &out) {
  const char *s = static_cast<const char *>(data);
  // The name ends at the first NUL or at size; an empty name is refused.
  out.assign(s, strnlen(s, size));
  return !out.empty();
}

bool hops(const void *data, std::size_t size, std::vector<Hop> &out) {
  auto *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    if (size < sizeof(rtnexthop))
      return false;
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    // rtnh_len covers the rtnexthop header and its attributes, so it must be at least the header
    // and fit in the bytes left; a negative interface index is refused.
    if (nh.rtnh_len < sizeof nh || nh.rtnh_len > size || nh.rtnh_ifindex < 0)
      return false;
    Hop hop;
    hop.index = nh.rtnh_ifindex;
    // RTNH_LENGTH(0) is the aligned header size; the hop's own attributes follow it.
    if (!attributes(p + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0),
                    [&](int type, const void *d, std::size_t s) {
                      // Only RTA_GATEWAY is read; has_gateway takes in6's result, so a gateway of
                      // the wrong size fails the whole multipath list.
                      return type != RTA_GATEWAY ||
                             (hop.has_gateway = in6(d, s, hop.gateway));
                    }))
      return false;
    out.push_back(hop);
    // Hops follow the same padding rule as attributes: a last hop may go without its padding.
    const std::size_t step = RTNH_ALIGN(nh.rtnh_len);
    if (step >= size)
      return true;
    p += step;
    size -= step;
  }
  return true;
}

Parsed verdict(bool ok) { return ok ? Parsed::ok : Parsed::malformed; }

} // namespace

Parsed parse_link(const nlmsghdr *h, Link &l) {
  const void *rest;
  std::size_t length;
  auto *i = body<ifinfomsg>(h, rest, length);
  // Interface indexes are positive; zero or a negative index is malformed.
  if (!i || i->ifi_index <= 0)
    return Parsed::malformed;
  l.index = i->ifi_index;
  l.flags = i->ifi_flags;
  const bool ok = attributes(
      rest, length, [&](int type, const void *data, std::size_t size) {
        switch (type) {
        case IFLA_IFNAME:
          return name(data, size, l.name);
        case IFLA_MASTER:
          return index(data, size, l.master);
        case IFLA_PROP_LIST:
          // Each IFLA_ALT_IFNAME adds an entry before it is read, so an empty alternative name
          // fails the whole link.
          return attributes(data, size,
                            [&](int t, const void *d, std::size_t s) {
                              if (t != IFLA_ALT_IFNAME)
                                return true;
                              l.altnames.emplace_back();
                              return name(d, s, l.altnames.back());
                            });
        }
        return true;
      });
  // A link with no IFLA_IFNAME is malformed, even if every attribute was well formed.
  return verdict(ok && !l.name.empty());
}

Parsed parse_address(const nlmsghdr *h, Address &a) {
  const void *rest;
  std::size_t length;
  auto *m = body<ifaddrmsg>(h, rest, length);
  if (!m)
    return Parsed::malformed;
  // A message of another family is Parsed::other and never counted as malformed.
  if (m->ifa_family != AF_INET6)
    return Parsed::other;
  // ifa_index is unsigned; zero or a value that does not fit in int is malformed.
  if (m->ifa_prefixlen > 128 || m->ifa_index == 0 || m->ifa_index > 0x7fffffff)
    return Parsed::malformed;
  a.index = static_cast<int>(m->ifa_index);
  a.prefix_length = m->ifa_prefixlen;
  a.flags = m->ifa_flags;
  a.scope = m->ifa_scope;
  In6 address, local;
  bool has_address = false, has_local = false;
  // Without IFA_CACHEINFO both lifetimes stay forever.
  a.valid = a.preferred = forever;
  const bool ok = attributes(rest, length,
                             [&](int type, const void *data, std::size_t size) {
                               switch (type) {
                               case IFA_ADDRESS:
                                 return has_address = in6(data, size, address);
                               case IFA_LOCAL:
                                 return has_local = in6(data, size, local);
                               case IFA_FLAGS:
                                 // IFA_FLAGS, when present, replaces the header's flags; its size
                                 // must match a.flags.
                                 return fixed(data, size, a.flags);
                               case IFA_PROTO:
                                 return fixed(data, size, a.protocol);
                               case IFA_CACHEINFO: {
                                 ifa_cacheinfo ci;
                                 if (!fixed(data, size, ci))
                                   return false;
                                 a.valid = ci.ifa_valid;
                                 a.preferred = ci.ifa_prefered;
                                 a.created = ci.cstamp;
                                 return true;
                               }
                               }
                               return true;
                             });
  // With a peer, IFA_LOCAL is the address and IFA_ADDRESS the peer's.
  a.local = has_local ? local : address;
  // A peer exists only when both attributes are present and differ; when only one is present, that
  // one is the local address.
  a.has_peer = has_local && has_address && local != address;
  // An address message with neither IFA_ADDRESS nor IFA_LOCAL is malformed.
  return verdict(ok && (has_address || has_local));
}

Parsed parse_route(const nlmsghdr *h, Route &r) {
  const void *rest;
  std::size_t length;
  auto *m = body<rtmsg>(h, rest, length);
  if (!m)
    return Parsed::malformed;
  if (m->rtm_family != AF_INET6)
    return Parsed::other;
  if (m->rtm_dst_len > 128)
    return Parsed::malformed;
  // rtm_table is one byte; an RTA_TABLE attribute, read later, overrides it with the full table
  // id.
  r.table = m->rtm_table;
  r.protocol = m->rtm_protocol;
  r.type = m->rtm_type;
  r.dst_length = m->rtm_dst_len;
  r.flags = m->rtm_flags;
  Hop hop;
  bool single = false, has_dst = false;
  const bool ok = attributes(
      rest, length, [&](int type, const void *data, std::size_t size) {
        switch (type) {
        case RTA_TABLE:
          return fixed(data, size, r.table);
        case RTA_PRIORITY:
          return fixed(data, size, r.metric);
        case RTA_DST:
          return has_dst = in6(data, size, r.dst);
        case RTA_OIF:
          // A top-level RTA_OIF or RTA_GATEWAY marks a single-path route; both fill the same hop.
          single = true;
          return index(data, size, hop.index);
        case RTA_GATEWAY:
          single = true;
          return hop.has_gateway = in6(data, size, hop.gateway);
        case RTA_NH_ID:
          return fixed(data, size, r.nexthop_id);
        case RTA_PREF:
          return fixed(data, size, r.pref);
        case RTA_MULTIPATH:
          return hops(data, size, r.hops);
        }
        return true;
      });
  // The single hop goes first, ahead of any hops taken from RTA_MULTIPATH.
  if (single)
    r.hops.insert(r.hops.begin(), hop);
  // The kernel names the destination of every route but a default one.
  return verdict(ok && (has_dst || r.dst_length == 0));
}

Parsed parse_nexthop(const nlmsghdr *h, Nexthop &n) {
  const void *rest;
  std::size_t length;
  auto *m = body<nhmsg>(h, rest, length);
  if (!m)
    return Parsed::malformed;
  const bool ok = attributes(
      rest, length, [&](int type, const void *data, std::size_t size) {
        switch (type) {
        case NHA_ID:
          return fixed(data, size, n.id);
        case NHA_OIF:
          return index(data, size, n.hop.index);
        case NHA_GATEWAY:
          // An IPv4 gateway is accepted at 4 bytes but not stored; n.hop.has_gateway stays false.
          if (m->nh_family == AF_INET)
            return size == 4; // an IPv4 gateway: no way of ours
          return n.hop.has_gateway = in6(data, size, n.hop.gateway);
        case NHA_BLACKHOLE:
          n.blackhole = true;
          // A blackhole attribute carries no payload.
          return size == 0;
        case NHA_GROUP:
          // The payload is an array of nexthop_grp entries, so its size must be a nonzero multiple
          // of one entry; only the ids are kept.
          if (size == 0 || size % sizeof(nexthop_grp))
            return false;
          for (std::size_t i = 0; i < size; i += sizeof(nexthop_grp)) {
            nexthop_grp g;
            std::memcpy(&g, static_cast<const char *>(data) + i, sizeof g);
            n.group.push_back(g.id);
          }
          return true;
        }
        return true;
      });
  // A nexthop object with no NHA_ID is malformed.
  return verdict(ok && n.id != 0);
}

void resolve(Route &r, const std::vector<Nexthop> &nexthops) {
  // A route with no nexthop id keeps the hops it was parsed with.
  if (!r.nexthop_id)
    return;
  auto find = [&](std::uint32_t id) -> const Nexthop * {
    for (const auto &n : nexthops)
      if (n.id == id)
        return &n;
    return nullptr;
  };
  const Nexthop *n = find(r.nexthop_id);
  // Hops are cleared before the lookup, so a route whose nexthop id is not in the batch ends with
  // no hops.
  r.hops.clear();
  if (!n)
    return;
  // A blackhole changes the route's type; an object without a group gives its one hop; the loop
  // adds the hop of each group member found and skips ids not in the batch.
  if (n->blackhole)
    r.type = RTN_BLACKHOLE;
  else if (n->group.empty())
    r.hops.push_back(n->hop);
  for (auto id : n->group)
    if (const Nexthop *member = find(id))
      r.hops.push_back(member->hop);
}

namespace {
template <class T>
Parsed keep(Parsed (*parse)(const nlmsghdr *, T &), const nlmsghdr *h,
            std::vector<T> &into) {
  // Each message is parsed into a fresh value, and only an ok result is appended, so a malformed
  // message adds nothing.
  T v;
  const Parsed p = parse(h, v);
  if (p == Parsed::ok)
    into.push_back(std::move(v));
  return p;
}
} // namespace

Parsed add(Batch &b, const nlmsghdr *h) {
  // New and delete messages are read the same way; the batch does not record which one it was.
  switch (h->nlmsg_type) {
  case RTM_NEWLINK:
  case RTM_DELLINK:
    return keep(parse_link, h, b.kernel.links);
  case RTM_NEWADDR:
  case RTM_DELADDR:
    return keep(parse_address, h, b.kernel.addresses);
  case RTM_NEWROUTE:
  case RTM_DELROUTE:
    return keep(parse_route, h, b.kernel.routes);
  case RTM_NEWNEXTHOP:
  case RTM_DELNEXTHOP:
    return keep(parse_nexthop, h, b.nexthops);
  }
  return Parsed::other;
}

Batch parse(const void *data, std::size_t size) {
  Batch b;
  // The visitor always returns true, so every whole message is read, and partial is set only when
  // messages() finds a cut message or trailing bytes; each malformed result adds one to the count.
  b.partial = !messages(data, size, [&](const nlmsghdr *h) {
    b.malformed += add(b, h) == Parsed::malformed;
    return true;
  });
  // Resolving after the walk lets a nexthop message that comes after its routes still apply to
  // them.
  for (auto &r : b.kernel.routes)
    resolve(r, b.nexthops);
  return b;
}

} // namespace rtnl
