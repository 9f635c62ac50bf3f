// The simulated kernel against the real one: random sequences of the
// changes the keeper and others make, on two veth links in a private
// network namespace, must give the same errnos and the same addresses and
// routes in both. Run under unshare -rn.

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include "model/kernel_sim.h"
#include "netlink.h"

namespace {

// Two addresses share the 2001:db8:0:1::/64 prefix and the third does not; two gateways are
// link-local and one is in the first prefix.
const char *addresses[] = {"2001:db8:0:1::10", "2001:db8:0:1::11",
                           "2001:db8:0:2::10"};
const char *gateways[] = {"fe80::1", "fe80::2", "2001:db8:0:1::1"};

// One change, as the keeper's Netlink makes it, or as ip makes someone
// else's.
struct Op {
  // Indexes text's kinds and run's switch: 0 to 4 are the keeper's Netlink, 5 to 7 are ip, and
  // anything else sets disable_ipv6.
  int kind = 0; // see run()
  int link = 0; // eth0, eth1
  int address = 0, length = 64, gateway = 0;
  bool flag = false; // in place, replace, onlink, up
};

std::string text(const Op &o) {
  static const char *kinds[] = {
      "ours: add address", "ours: del address", "ours: add route",
      "ours: del route",   "ours: set up/down", "ip: address add",
      "ip: route replace", "ip: route add",     "disable_ipv6"};
  std::ostringstream s;
  s << kinds[o.kind] << " eth" << o.link << " " << addresses[o.address] << "/"
    << o.length << " via " << gateways[o.gateway] << (o.flag ? " +flag" : "");
  return s.str();
}

// rapidcheck finds this by argument lookup to print a failing Op.
void showValue(const Op &o, std::ostream &os) { os << text(o); }

// Any nonzero or failed system() becomes 1, so ip's results compare only as 0 or 1.
int sh(const std::string &command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0 ? 0 : 1;
}

struct Both {
  Netlink nl;
  SimKernel sim;
  int index[2] = {0, 0};

  // Back to two bare links, up.
  void reset() {
    for (const char *l : {"eth0", "eth1"}) {
      sh(std::string("sysctl -qw net.ipv6.conf.") + l + ".disable_ipv6=0");
      sh(std::string("sysctl -qw net.ipv6.conf.") + l + ".accept_dad=0");
      sh(std::string("ip link set ") + l + " up");
      sh(std::string("ip -6 address flush dev ") + l + " scope global");
      sh(std::string("ip -6 route flush dev ") + l + " table main");
    }
    Kernel k;
    nl.read(k);
    sim = SimKernel();
    for (int i = 0; i < 2; ++i) {
      const Link *l = k.link_named("eth" + std::to_string(i));
      index[i] = l->index;
      SimKernel::Dev d;
      d.link = *l;
      d.ready = true;
      sim.devs.push_back(d);
    }
  }

  // Returns the real result first and the sim's second; cases 0 to 4 compare errnos, ip's cases
  // compare 0 or 1.
  std::pair<int, int> run(const Op &o) {
    const int i = index[o.link];
    const In6 a = *parse_in6(addresses[o.address]);
    const In6 g = *parse_in6(gateways[o.gateway]);
    const std::string dev = " dev eth" + std::to_string(o.link);
    const std::string gw = gateways[o.gateway];
    Address ours;
    ours.index = i;
    ours.local = a;
    ours.prefix_length = o.length;
    ours.flags = IFA_F_NOPREFIXROUTE;
    ours.valid = ours.preferred = forever;
    ours.protocol = our_protocol;
    Route r;
    r.table = main_table;
    r.type = RTN_UNICAST;
    r.hops = {Hop{i, true, g}};
    switch (o.kind) {
    case 0:
      return {nl.add_address(i, a, o.length, o.flag),
              sim.add_address(Who::keeper, ours, o.flag)};
    case 1:
      return {nl.del_address(i, a, o.length),
              sim.del_address(Who::keeper, i, a, o.length)};
    case 2: {
      // Onlink is tried only with the global gateway.
      const bool onlink = o.gateway == 2 && o.flag;
      r.protocol = our_protocol;
      r.metric = our_metric;
      r.flags = onlink ? RTNH_F_ONLINK : 0;
      // The same bit, address 0, drives the last flag of both calls, so replace and exclusive
      // forms both occur.
      return {nl.add_route(i, {}, 0, &g, onlink, o.address == 0),
              sim.add_route(Who::keeper, r, o.address == 0)};
    }
    case 3:
      return {nl.del_route(i, {}, 0, &g),
              sim.del_route(Who::keeper, main_table, {}, 0, our_metric,
                            our_protocol, i, &g)};
    case 4:
      return {nl.set_up(i, o.flag), sim.set_up(i, o.flag, Who::other)};
    // ip adds no noprefixroute flag and no protocol, so their copy of ours clears both; the sim's
    // errno is reduced to 0 or 1 to match sh.
    case 5: { // with the kernel's prefix route, or lifetimes
      Address their = ours;
      their.flags = 0;
      their.protocol = 0;
      return {sh("ip -6 address add " + std::string(addresses[o.address]) +
                 "/" + std::to_string(o.length) + dev),
              sim.add_address(Who::other, their, false) ? 1 : 0};
    }
    case 6:
    case 7:
      r.protocol = RTPROT_STATIC;
      // The flag picks our_metric, so ip's route may clash with ours, or metric 1024 beside it.
      r.metric = o.flag ? our_metric : 1024;
      return {sh(std::string("ip -6 route ") +
                 (o.kind == 6 ? "replace" : "add") + " default via " + gw +
                 dev + " metric " + std::to_string(r.metric) + " proto static"),
              sim.add_route(Who::other, r, o.kind == 6) ? 1 : 0};
    // Results are not compared here; only the view after it is.
    default:
      sh("sysctl -qw net.ipv6.conf.eth" + std::to_string(o.link) +
         ".disable_ipv6=" + (o.flag ? "1" : "0"));
      sim.set_disable_ipv6(i, o.flag);
      return {0, 0};
    }
  }
};

// What both must agree on: the addresses and routes beside link-local
// ones, in order.
using Shown = std::vector<std::string>;
// Drops link-local entries, routes that are not unicast and routes without hops; keeps only the
// first hop and masks the DAD flags. Sorting makes the two dumps' order irrelevant.
Shown shown(const Kernel &k) {
  Shown s;
  constexpr std::uint32_t dad =
      IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_OPTIMISTIC;
  for (const Address &a : k.addresses)
    if (!a.local.link_local())
      s.push_back("address " + std::to_string(a.index) + " " + a.local.text() +
                  "/" + std::to_string(a.prefix_length) + " flags " +
                  std::to_string(a.flags & ~dad) + " valid " +
                  std::to_string(a.valid) + " proto " +
                  std::to_string(a.protocol));
  for (const Route &r : k.routes) {
    if (r.dst.link_local() || r.type != RTN_UNICAST || r.hops.empty())
      continue;
    s.push_back("route " + r.dst.text() + "/" + std::to_string(r.dst_length) +
                " dev " + std::to_string(r.hops[0].index) + " via " +
                (r.hops[0].has_gateway ? r.hops[0].gateway.text() : "-") +
                " metric " + std::to_string(r.metric) + " proto " +
                std::to_string(r.protocol) + " onlink " +
                std::to_string(bool(r.flags & RTNH_F_ONLINK)));
  }
  std::sort(s.begin(), s.end());
  return s;
}

} // namespace

TEST(ModelKernel, matches_linux) {
  // When eth0 is absent, two veth pairs are made and their peers brought up; any failure skips the
  // test.
  if (sh("ip link show eth0") &&
      (sh("ip link add eth0 type veth peer name peer0") ||
       sh("ip link add eth1 type veth peer name peer1") ||
       sh("ip link set peer0 up") || sh("ip link set peer1 up")))
    GTEST_SKIP() << "no veth links here (run under unshare -rn)";
  Both both;
  ASSERT_EQ(both.nl.open(false), 0);
  bool ok = rc::check("the simulated kernel does as Linux does", [&] {
    const auto ops = *rc::gen::container<std::vector<Op>>(rc::gen::build<Op>(
        rc::gen::set(&Op::kind, rc::gen::weightedOneOf<int>(
                                    {{4, rc::gen::inRange(0, 4)},
                                     {1, rc::gen::inRange(4, 9)}})),
        rc::gen::set(&Op::link, rc::gen::inRange(0, 2)),
        rc::gen::set(&Op::address, rc::gen::inRange(0, 3)),
        rc::gen::set(&Op::length, rc::gen::element(64, 48, 128)),
        rc::gen::set(&Op::gateway, rc::gen::inRange(0, 3)),
        rc::gen::set(&Op::flag, rc::gen::arbitrary<bool>())));
    // Each generated sequence, shrunk ones included, starts from the same two bare links.
    both.reset();
    for (const Op &o : ops) {
      auto [real, sim] = both.run(o);
      Kernel k;
      RC_ASSERT(both.nl.read(k) == 0);
      RC_LOG() << text(o) << ": Linux " << real << ", model " << sim << "\n";
      // Both the result and the full view must agree after every single op, not only at the end.
      RC_ASSERT(real == sim);
      RC_ASSERT(shown(k) == shown(both.sim.read()));
    }
  });
  EXPECT_TRUE(ok);
}
