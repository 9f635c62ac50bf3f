/*
 * SimKernel keeps an in-memory model of the kernel's IPv6 links, addresses, routes and nexthop
 * objects in vectors. Callers change it through netlink-like operations that return errno values,
 * and read() gives back a Kernel snapshot. Adding an address also adds its prefix route at metric
 * 256 through add_route, and deleting one removes that route unless prefix_kept. Taking a link
 * down or disabling IPv6 flushes what runs through it. Duplicate address detection runs on virtual
 * time: start_dad sets dad_at, advance(to) settles any that are due, and next_event reports the
 * earliest pending time. When Who::keeper replaces or deletes an entry that Who::other owns, its
 * description is added to touched_others.
 */
#include "kernel_sim.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace {

// A route with length 0 never covers anything, so a default route cannot make a gateway reachable.
// For example, 2001:db8::/64 covers 2001:db8::5 because that address's /64 network equals dst.
bool covers(const Route &r, const In6 &a) {
  return r.dst_length > 0 && a.network(r.dst_length) == r.dst;
}

// Looks at every hop, not only the first.
bool on(const Route &r, int index) {
  return std::any_of(r.hops.begin(), r.hops.end(),
                     [&](const Hop &h) { return h.index == index; });
}

// rt6_qualify_for_ecmp: a gateway route not learnt from a router
// advertisement. Replace swaps only a route that qualifies as the new one
// does.
bool ecmp(const Route &r) {
  // Routes over a nexthop object never qualify, so they are replaced only by other routes that do
  // not qualify either.
  return r.nexthop_id == 0 && r.protocol != RTPROT_RA && !r.hops.empty() &&
         r.hops[0].has_gateway;
}

// rt6_duplicate_nexthop
bool same_hop(const Route &a, const Route &b) {
  // If only one side uses a nexthop object, the ids differ and the hops are not duplicates.
  if (a.nexthop_id || b.nexthop_id)
    return a.nexthop_id == b.nexthop_id;
  // Otherwise only the first hop is compared, and a route with no hops is never a duplicate.
  return !a.hops.empty() && !b.hops.empty() &&
         a.hops[0].index == b.hops[0].index &&
         a.hops[0].has_gateway == b.hops[0].has_gateway &&
         a.hops[0].gateway == b.hops[0].gateway;
}

std::string what(const Address &a) {
  return "address " + a.local.text() + "/" + std::to_string(a.prefix_length) +
         " on " + std::to_string(a.index);
}

// Describes only the first hop, for the touched_others log.
std::string what(const Route &r) {
  std::string s = "route " + r.dst.text() + "/" + std::to_string(r.dst_length) +
                  " metric " + std::to_string(r.metric) + " proto " +
                  std::to_string(r.protocol);
  if (!r.hops.empty()) {
    s += " dev " + std::to_string(r.hops[0].index);
    if (r.hops[0].has_gateway)
      s += " via " + r.hops[0].gateway.text();
  }
  return s;
}

} // namespace

// The returned pointer points into devs, so it goes stale once add_link or remove_link resizes the
// vector.
SimKernel::Dev *SimKernel::dev(int index) {
  for (auto &d : devs)
    if (d.link.index == index)
      return &d;
  return nullptr;
}

SimKernel::Dev *SimKernel::dev_named(const std::string &name) {
  for (auto &d : devs)
    if (d.link.name == name)
      return &d;
  return nullptr;
}

// Builds a copy, so callers can never change the model through it.
Kernel SimKernel::read() const {
  Kernel k;
  for (const auto &d : devs) {
    Link l = d.link;
    // IFF_LOWER_UP is derived rather than stored: a link reports it only while it is up and has a
    // cable, whatever flags were kept.
    l.flags &= ~static_cast<unsigned>(IFF_LOWER_UP);
    if ((l.flags & IFF_UP) && d.cable)
      l.flags |= IFF_LOWER_UP;
    k.links.push_back(l);
  }
  for (const auto &a : addrs)
    k.addresses.push_back(a.a);
  for (const auto &r : routes) {
    // Only the main table is visible, as the reader's output would be.
    if (r.r.table != main_table)
      continue;
    Route route = r.r;
    if (route.nexthop_id) // the reader resolves a nexthop object
      for (const auto &n : nexthops)
        if (n.id == route.nexthop_id)
          route.hops = {n.hop};
    k.routes.push_back(route);
  }
  return k;
}

void SimKernel::note_touch(Who who, Who owner, const std::string &w) {
  if (who == Who::keeper && owner == Who::other)
    touched_others.push_back(w);
}

// Does nothing if the address is not tentative, has already failed, or is already scheduled, so a
// repeat call never pushes dad_at later. Whether DAD will fail is decided now, from the duplicates
// list.
void SimKernel::start_dad(Addr &a) {
  if (!(a.a.flags & IFA_F_TENTATIVE) || (a.a.flags & IFA_F_DADFAILED) ||
      a.dad_at >= 0)
    return;
  a.dad_at = now + dad_ms;
  a.dad_fails = std::find(duplicates.begin(), duplicates.end(), a.a.local) !=
                duplicates.end();
}

void SimKernel::link_ready(Dev &d) {
  d.ready = true;
  for (auto &a : addrs)
    if (a.a.index == d.link.index)
      start_dad(a);
}

// addrconf_ifdown with keep_addr_on_down 0, and the routes through the
// link: what a link going down or IPv6 disabled on it leaves.
void SimKernel::flush_link(int index, bool addresses) {
  if (addresses)
    addrs.erase(
        std::remove_if(addrs.begin(), addrs.end(),
                       [&](const Addr &a) { return a.a.index == index; }),
        addrs.end());
  // Only routes without a nexthop id that have a hop on the link are removed. Routes over nexthop
  // objects stay.
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Rt &r) {
                                return r.r.nexthop_id == 0 && on(r.r, index);
                              }),
               routes.end());
  changed();
}

int SimKernel::set_up(int index, bool up, Who) {
  Dev *d = dev(index);
  if (!d)
    return ENODEV;
  // A call that changes nothing returns 0 and reports no change.
  if (up == bool(d->link.flags & IFF_UP))
    return 0;
  if (up) {
    // The flag is set before prefix_route, so add_route's "device is not up" check passes for the
    // routes held back while the link was down.
    d->link.flags |= IFF_UP;
    // addrconf_permanent_addr: what was added while down gets its prefix
    // route now.
    if (!d->disable_ipv6)
      for (const auto &a : std::vector<Addr>(addrs))
        if (a.a.index == index && (a.a.flags & IFA_F_PERMANENT) &&
            !(a.a.flags & IFA_F_NOPREFIXROUTE))
          prefix_route(a.a);
    // Without carrier or with IPv6 disabled, DAD waits for set_carrier or set_disable_ipv6 to call
    // link_ready.
    if (d->cable && !d->disable_ipv6)
      link_ready(*d);
  } else {
    d->link.flags &= ~static_cast<unsigned>(IFF_UP);
    // Clearing ready lets the next up start DAD again.
    d->ready = false;
    flush_link(index, true);
  }
  changed();
  return 0;
}

// check_cleanup_prefix_route: another address of the prefix, permanent or
// with no prefix route of its own, keeps the kernel's prefix route.
bool SimKernel::prefix_kept(const Address &a) const {
  // For example, deleting 2001:db8::1/64 while a permanent 2001:db8::2/64 sits on the same link
  // keeps 2001:db8::/64, since both have the same length and network.
  for (const auto &o : addrs)
    if (o.a.index == a.index && o.a.local != a.local &&
        o.a.prefix_length == a.prefix_length &&
        o.a.local.network(a.prefix_length) ==
            a.local.network(a.prefix_length) &&
        (o.a.flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)))
      return true;
  return false;
}

// The kernel's own prefix route of an address, metric 256.
void SimKernel::prefix_route(const Address &a) {
  // The route is owned by Who::other, so a keeper that later replaces or deletes it is logged.
  // add_route's result is ignored: on a link that is down it fails with ENETDOWN, and set_up adds
  // the route later.
  Route r;
  r.table = main_table;
  r.protocol = RTPROT_KERNEL;
  r.type = RTN_UNICAST;
  r.metric = 256;
  r.dst = a.local.network(a.prefix_length);
  r.dst_length = a.prefix_length;
  r.hops = {Hop{a.index, false, {}}};
  add_route(Who::other, r, false, false);
}

int SimKernel::add_address(Who who, const Address &want, bool replace) {
  Dev *d = dev(want.index);
  if (!d)
    return ENODEV;
  for (auto &a : addrs) {
    // ipv6_get_ifaddr: the same address on the link, whatever its length.
    if (a.a.index != want.index || a.a.local != want.local)
      continue;
    if (!replace)
      return EEXIST;
    // inet6_addr_modify: flags and lifetimes as asked, the length kept.
    note_touch(who, a.who, what(a.a));
    // Only these flags come from the request. TENTATIVE and DADFAILED keep their current state.
    constexpr std::uint32_t set = IFA_F_PERMANENT | IFA_F_NODAD |
                                  IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
                                  IFA_F_NOPREFIXROUTE;
    const bool had_route = !(a.a.flags & IFA_F_NOPREFIXROUTE);
    a.a.flags = (a.a.flags & ~set) | (want.flags & set);
    const bool has_route = !(a.a.flags & IFA_F_NOPREFIXROUTE);
    const Address now_is = a.a;
    // Gaining NOPREFIXROUTE removes the kernel's prefix route unless another address keeps it, and
    // losing it adds the route back.
    if (had_route && !has_route && !prefix_kept(now_is))
      del_route(
          Who::other, main_table, now_is.local.network(now_is.prefix_length),
          now_is.prefix_length, 256, RTPROT_KERNEL, now_is.index, nullptr);
    else if (!had_route && has_route)
      prefix_route(now_is);
    // PERMANENT ends up as the request's bit, or set whenever valid is forever.
    if (want.valid == forever)
      a.a.flags |= IFA_F_PERMANENT;
    a.a.valid = want.valid;
    a.a.preferred = want.preferred;
    a.a.protocol = want.protocol;
    // Ownership only ever moves to the keeper, never back.
    if (who == Who::keeper)
      a.who = Who::keeper;
    changed();
    return 0;
  }
  // This check comes after the search, so it refuses only new addresses.
  if (d->disable_ipv6)
    return EACCES; // addrconf_add_dev
  Addr a{want, who};
  // Any DAD state or PERMANENT flag in the request is dropped and worked out again below.
  a.a.flags &= ~static_cast<std::uint32_t>(IFA_F_TENTATIVE | IFA_F_DADFAILED |
                                           IFA_F_PERMANENT);
  if (want.valid == forever)
    a.a.flags |= IFA_F_PERMANENT;
  if (!(want.flags & IFA_F_NODAD))
    a.a.flags |= IFA_F_TENTATIVE;
  a.a.created = static_cast<std::uint32_t>(now / 10);
  // On a link that is not ready, the address stays tentative with no schedule until link_ready.
  if (d->ready)
    start_dad(a);
  addrs.push_back(a);
  if (!(want.flags & IFA_F_NOPREFIXROUTE))
    prefix_route(want);
  changed();
  return 0;
}

// Unlike add_address, the length must match too: 2001:db8::1 added as /64 is not found with length
// 128, and the call returns EADDRNOTAVAIL.
int SimKernel::del_address(Who who, int index, const In6 &address, int length) {
  if (!dev(index))
    return ENODEV;
  for (auto it = addrs.begin(); it != addrs.end(); ++it) {
    if (it->a.index != index || it->a.local != address ||
        it->a.prefix_length != length)
      continue;
    note_touch(who, it->who, what(it->a));
    // Copied before erase, which invalidates the iterator.
    Address gone = it->a;
    addrs.erase(it);
    // Only a permanent address's prefix route goes here.
    if ((gone.flags & IFA_F_PERMANENT) && !(gone.flags & IFA_F_NOPREFIXROUTE) &&
        !prefix_kept(gone))
      del_route(Who::other, main_table, gone.local.network(length), length, 256,
                RTPROT_KERNEL, index, nullptr);
    changed();
    return 0;
  }
  return EADDRNOTAVAIL;
}

int SimKernel::add_route(Who who, const Route &r, bool replace,
                         bool exclusive) {
  if (r.nexthop_id) {
    if (std::none_of(nexthops.begin(), nexthops.end(),
                     [&](const Nexthop &n) { return n.id == r.nexthop_id; }))
      return EINVAL; // "Nexthop id does not exist"
  } else {
    if (r.hops.empty())
      return EINVAL;
    const Hop &h = r.hops[0];
    Dev *d = dev(h.index);
    if (!d)
      return ENODEV;
    if (d->disable_ipv6)
      return EACCES; // "IPv6 is disabled on nexthop device"
    if (!(d->link.flags & IFF_UP))
      return ENETDOWN; // "Nexthop device is not up"
    // A link-local gateway, or the ONLINK flag, skips the reachability search.
    if (h.has_gateway && !h.gateway.link_local() &&
        !(r.flags & RTNH_F_ONLINK)) {
      // ip6_validate_gw: a global gateway needs a route on the link to it.
      bool reach = std::any_of(routes.begin(), routes.end(), [&](const Rt &o) {
        // Checking on() first ensures hops[0] exists.
        return o.r.table == r.table && on(o.r, h.index) &&
               covers(o.r, h.gateway) && !o.r.hops[0].has_gateway;
      });
      if (!reach)
        return EHOSTUNREACH;
    }
  }
  // fib6_add_rt2node: one node per table and destination; within it, one
  // level per metric. An exclusive add finds any route at that level.
  for (auto &o : routes) {
    if (o.r.table != r.table || o.r.dst_length != r.dst_length ||
        o.r.dst != r.dst || o.r.metric != r.metric)
      continue;
    // Without replace, an exclusive add fails on any route at this level, and a non-exclusive add
    // fails only on a duplicate hop.
    if (!replace) {
      // Without NLM_F_EXCL (the kernel's own routes): another link's route
      // goes beside it; the same link and gateway is a duplicate.
      if (exclusive || same_hop(o.r, r))
        return EEXIST;
      continue;
    }
    // When no route at the level qualifies the same way as the new one, the loop ends and the
    // route is appended. For example, a replace with a device-only route leaves a gateway route of
    // the same metric beside it.
    if (ecmp(o.r) != ecmp(r))
      continue;
    note_touch(who, o.who, what(o.r));
    o = Rt{r, who};
    changed();
    return 0;
  }
  routes.push_back(Rt{r, who});
  // A new route over a link with no carrier starts marked linkdown, as set_carrier would have
  // marked it.
  if (Dev *d = r.hops.empty() ? nullptr : dev(r.hops[0].index); d && !d->cable)
    routes.back().r.flags |= RTNH_F_LINKDOWN;
  changed();
  return 0;
}

int SimKernel::del_route(Who who, std::uint32_t table, const In6 &dst,
                         int length, std::uint32_t metric,
                         std::uint8_t protocol, int index, const In6 *gateway) {
  // Removes only the first match. A metric or protocol of 0, an index of 0 and a null gateway each
  // match anything.
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    const Route &o = it->r;
    if (o.table != table || o.dst_length != length || o.dst != dst)
      continue;
    if (metric && o.metric != metric)
      continue;
    if (protocol && o.protocol != protocol)
      continue;
    // ip6_route_del: a route over a nexthop object matches here already,
    // whatever link or gateway was named.
    if (!o.nexthop_id) {
      if (index && !on(o, index))
        continue;
      if (gateway && (o.hops.empty() || !o.hops[0].has_gateway ||
                      o.hops[0].gateway != *gateway))
        continue;
    }
    note_touch(who, it->who, what(o));
    routes.erase(it);
    changed();
    return 0;
  }
  return ESRCH;
}

int SimKernel::add_link(const std::string &name) {
  Dev d;
  // Indices come from next_index, so a removed link's index is not handed out again.
  d.link.index = next_index++;
  d.link.name = name;
  devs.push_back(d);
  changed();
  return d.link.index;
}

void SimKernel::remove_link(int index) {
  // Flushing comes first, while the link still exists. Routes over nexthop objects remain.
  flush_link(index, true);
  devs.erase(
      std::remove_if(devs.begin(), devs.end(),
                     [&](const Dev &d) { return d.link.index == index; }),
      devs.end());
  changed();
}

void SimKernel::set_carrier(int index, bool carrier) {
  Dev *d = dev(index);
  if (!d || d->cable == carrier)
    return;
  d->cable = carrier;
  // Routes stay, marked linkdown; addresses stay; DAD waits for carrier.
  for (auto &r : routes)
    if (r.r.nexthop_id == 0 && on(r.r, index)) {
      if (carrier)
        r.r.flags &= ~static_cast<std::uint32_t>(RTNH_F_LINKDOWN);
      else
        r.r.flags |= RTNH_F_LINKDOWN;
    }
  // A link whose addresses were not yet ready starts DAD on its first carrier while up.
  if (carrier && (d->link.flags & IFF_UP) && !d->disable_ipv6 && !d->ready)
    link_ready(*d);
  changed();
}

void SimKernel::set_disable_ipv6(int index, bool disable) {
  Dev *d = dev(index);
  if (!d || d->disable_ipv6 == disable)
    return;
  d->disable_ipv6 = disable;
  // Enabling again restores no addresses or routes that the flush removed.
  if (disable) {
    d->ready = false;
    flush_link(index, true);
  } else if ((d->link.flags & IFF_UP) && d->cable) {
    link_ready(*d);
  }
  changed();
}

// Settles every address whose dad_at is due by to. now never moves backwards.
void SimKernel::advance(std::int64_t to) {
  for (auto &a : addrs)
    if (a.dad_at >= 0 && a.dad_at <= to) {
      a.dad_at = -1;
      if (a.dad_fails)
        a.a.flags |= IFA_F_DADFAILED;
      else
        a.a.flags &= ~static_cast<std::uint32_t>(IFA_F_TENTATIVE);
      changed();
    }
  now = std::max(now, to);
}

std::int64_t SimKernel::next_event() const {
  // Returns INT64_MAX when nothing is pending, so a caller can keep calling advance(next_event())
  // until it gets that value.
  std::int64_t t = INT64_MAX;
  for (const auto &a : addrs)
    if (a.dad_at >= 0)
      t = std::min(t, a.dad_at);
  return t;
}
