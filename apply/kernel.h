#pragma once
// What the kernel has, as plain values: the decisions read these, and the
// netlink code fills them in.

#include <cstdint>
#include <string>
#include <vector>

#include "values.h"

struct Link {
  int index = 0;
  std::string name;
  std::vector<std::string> altnames;
  unsigned flags = 0; // IFF_UP, IFF_LOWER_UP, ...
  int master = 0;
  bool up() const;      // IFF_UP: set up by someone
  bool carrier() const; // IFF_LOWER_UP
};

struct Address {
  int index = 0; // the link's
  In6 local;
  bool has_peer = false; // IFA_ADDRESS differs from IFA_LOCAL
  int prefix_length = 0;
  std::uint32_t flags = 0;                // IFA_F_*, from IFA_FLAGS where given
  std::uint32_t valid = 0, preferred = 0; // lifetimes; 0xffffffff forever
  int scope = 0;
  std::uint8_t protocol = 0; // IFA_PROTO, from Linux 6.1: who added it
  // When it was added: hundredths of a second since boot, on the kernel's
  // tick counter (IFA_CACHEINFO's cstamp).
  std::uint32_t created = 0;
};

struct Hop {
  int index = 0;
  bool has_gateway = false;
  In6 gateway;
};

struct Route {
  std::uint32_t table = 0;
  std::uint8_t protocol = 0;
  std::uint8_t type = 0; // RTN_UNICAST, RTN_UNREACHABLE, ...
  std::uint32_t metric = 0;
  In6 dst;
  int dst_length = 0;
  std::uint32_t flags = 0;      // RTNH_F_ONLINK ...
  std::uint32_t nexthop_id = 0; // a nexthop object, resolved into hops
  std::uint8_t pref = 0;        // router preference (RTA_PREF)
  std::vector<Hop> hops;        // one, or several for multipath
};

struct Nexthop {
  std::uint32_t id = 0;
  Hop hop;
  bool blackhole = false;
  std::vector<std::uint32_t> group;
};

// IPv6 addresses of every link, routes of the main table, all links.
struct Kernel {
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;

  const Link *link(int index) const;
  const Link *link_named(const std::string &name) const; // name or altname
};

// What marks ours: a route protocol of our own (named in iproute2's
// rt_protos.d) and a metric that wins over the kernel's and networkd's 1024
// and loses to what an administrator set lower.
inline constexpr std::uint8_t our_protocol = 166;
inline constexpr std::uint32_t our_metric = 1023;
inline constexpr std::uint32_t main_table = 254;
inline constexpr std::uint32_t forever = 0xffffffff;
