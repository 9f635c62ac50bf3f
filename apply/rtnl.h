#pragma once
// rtnetlink messages into Kernel values: bytes in, values out, nothing else.
// Every length is checked; a message that breaks one is malformed, never a
// value (a 2-byte RTA_PRIORITY is no metric 0).

#include <cstddef>
#include <vector>

#include <linux/netlink.h>

#include "kernel.h"

namespace rtnl {

enum class Parsed {
  ok,
  other,    // well formed, but nothing read here: another family
  malformed // a short header, a short or overlong attribute, a bad value
};

// Each takes one whole message (nlmsg_len checked by messages()).
Parsed parse_link(const nlmsghdr *h, Link &l);
Parsed parse_address(const nlmsghdr *h, Address &a); // IPv6 only
Parsed parse_route(const nlmsghdr *h, Route &r);     // IPv6 only
Parsed parse_nexthop(const nlmsghdr *h, Nexthop &n);

// A route through a nexthop object goes where the object goes.
void resolve(Route &r, const std::vector<Nexthop> &nexthops);

// Calls visit(header) for each message of a datagram, whose start is
// aligned for nlmsghdr. Returns false when the datagram holds a partial
// message or trailing bytes: what came before it was visited.
template <class Visit>
bool messages(const void *data, std::size_t size, Visit visit) {
  auto *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    if (size < sizeof(nlmsghdr))
      return false;
    auto *h = reinterpret_cast<const nlmsghdr *>(p);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size)
      return false;
    if (!visit(h))
      return true;
    const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= size)
      return true;
    p += step;
    size -= step;
  }
  return true;
}

// What a datagram's messages say, as a dump or events would read them.
struct Batch {
  Kernel kernel; // routes of every table, unresolved
  std::vector<Nexthop> nexthops;
  int malformed = 0;
  bool partial = false; // a partial message or trailing bytes
};
Batch parse(const void *data, std::size_t size);
// One message into the batch, unresolved; other types are Parsed::other.
Parsed add(Batch &b, const nlmsghdr *h);

} // namespace rtnl
