#pragma once
// The kernel as the keeper meets it, in memory: rtnetlink's operations
// with the errnos Linux gives (net/ipv6/ip6_fib.c, route.c, addrconf.c),
// duplicate address detection on a simulated clock, lost events, and who
// made each thing, so that a test can tell whether ours only was touched.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel.h"

// Who made a thing: the keeper (through its port), a release before 1.4.0
// whose address the keeper may make its own in place, or anyone else.
enum class Who { keeper, earlier, other };

struct SimKernel {
  struct Addr {
    Address a;
    Who who = Who::other;
    std::int64_t dad_at = -1; // when DAD ends, once it has begun
    bool dad_fails = false;
  };
  struct Rt {
    Route r;
    Who who = Who::other;
  };
  struct Dev {
    Link link;
    bool disable_ipv6 = false;
    bool cable = true;  // carrier, shown as IFF_LOWER_UP while up
    bool ready = false; // addrconf's IF_READY: up with carrier once
  };

  std::vector<Dev> devs;
  std::vector<Addr> addrs;
  std::vector<Rt> routes;
  std::vector<Nexthop> nexthops;
  int next_index = 2;
  std::int64_t now = 0;
  std::int64_t dad_ms = 1000;
  std::uint64_t events = 0; // every change the keeper could hear
  bool lost = false;        // ENOBUFS on the event socket
  // Addresses whose DAD fails: a neighbour has them.
  std::vector<In6> duplicates;
  // What the keeper deleted or changed that it did not make: each is a
  // violation, but for an earlier release's address made ours in place.
  std::vector<std::string> touched_others;

  // What a dump shows.
  Kernel read() const;

  // rtnetlink, as the keeper's Netlink sends it (Who says who asks).
  int set_up(int index, bool up, Who who);
  // replace: NLM_F_REPLACE without NLM_F_EXCL (in place); else
  // NLM_F_CREATE|NLM_F_EXCL.
  int add_address(Who who, const Address &a, bool replace);
  int del_address(Who who, int index, const In6 &address, int length);
  // replace: NLM_F_CREATE|NLM_F_REPLACE; else NLM_F_CREATE, with
  // NLM_F_EXCL where exclusive (ip route add, ours).
  int add_route(Who who, const Route &r, bool replace, bool exclusive = true);
  // ip6_route_del: table and destination exact; the metric, protocol,
  // link and gateway match where given (0/none: any).
  int del_route(Who who, std::uint32_t table, const In6 &dst, int length,
                std::uint32_t metric, std::uint8_t protocol, int index,
                const In6 *gateway);

  // The world's own doings.
  int add_link(const std::string &name); // returns the new index
  void remove_link(int index);           // its addresses and routes go
  void set_carrier(int index, bool carrier);
  void set_disable_ipv6(int index, bool disable);
  // Time passes: DAD ends where due.
  void advance(std::int64_t to);
  // The earliest time something happens by itself, or INT64_MAX.
  std::int64_t next_event() const;

  Dev *dev(int index);
  Dev *dev_named(const std::string &name);

private:
  void changed() { ++events; }
  void start_dad(Addr &a);
  void link_ready(Dev &d);
  void flush_link(int index, bool addresses);
  void prefix_route(const Address &a);
  bool prefix_kept(const Address &a) const;
  void note_touch(Who who, Who owner, const std::string &what);
};
