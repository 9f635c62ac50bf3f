/*
 * Decides which addresses and routes in a Kernel snapshot are ours, by the marks they carry, and
 * turns a wanted Record, the previous one and any earlier release's window into an ordered list of
 * Steps that bring the kernel there. Before acting, in_the_way and nm_bars look for others'
 * addresses, default routes or NetworkManager settings that would clash, and each returns a
 * Refusal with advice. usable says whether the result works yet, and follow picks the link manager
 * that leads and whether ours goes in, holds or stays out. Backoff keeps state across calls, so
 * that ours is not put back without end while something else keeps taking it away.
 */
#include "ours.h"

#include <algorithm>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

// up reads the administrative IFF_UP flag, while carrier reads IFF_LOWER_UP, which the kernel sets
// while the link has a carrier.
bool Link::up() const { return flags & IFF_UP; }
bool Link::carrier() const { return flags & IFF_LOWER_UP; }

namespace {

// The flags duplicate address detection sets and clears by itself.
constexpr std::uint32_t dad_flags =
    IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED;

// Only the first hop is checked, and a route without hops, such as one through a nexthop object
// that has not been resolved, is never on any link.
bool on(const Route &r, int index) {
  return !r.hops.empty() && r.hops[0].index == index;
}

// Every mark must hold: a route of our protocol and metric with two hops, or in another table, is
// not ours.
bool ours_marked(const Route &r) {
  return r.table == main_table && r.protocol == our_protocol &&
         r.metric == our_metric && r.type == RTN_UNICAST && r.hops.size() == 1;
}

bool default_route(const Route &r) { return r.dst_length == 0; }

// The Step is built field by field in the order kind, index, address, length, has_gateway,
// gateway, onlink. Without a gateway, gateway keeps its default value, which Step::operator==
// ignores.
Step route_step(StepKind kind, int index, const In6 &dst, int length,
                const In6 *gateway, bool onlink) {
  Step s{kind, index, dst, length, gateway != nullptr, {}, onlink};
  if (gateway)
    s.gateway = *gateway;
  return s;
}

// The destination is the network of the record's address at its prefix length, on the record's
// link, with no gateway.
Step prefix_step(StepKind kind, const Record &r) {
  return route_step(kind, r.index,
                    r.values.address.network(r.values.prefix_length),
                    r.values.prefix_length, nullptr, false);
}

// A default route, destination :: of length 0, through the record's gateway. onlink is set exactly
// when gateway_on_link() says no, so the kernel accepts a gateway outside the link's prefixes.
Step default_step(StepKind kind, const Record &r) {
  return route_step(kind, r.index, In6{}, 0, &r.values.gateway,
                    !r.values.gateway_on_link());
}

// Lifetimes are written as ip prints them: forever as "forever", and 3600 as "3600sec".
std::string lifetime(std::uint32_t t) {
  return t == forever ? "forever" : std::to_string(t) + "sec";
}

std::string name_of(const Kernel &k, int index) {
  const Link *l = k.link(index);
  return l ? l->name : "if" + std::to_string(index);
}

// Builds a line in ip's style for refusals. Flags appear in the table's order. IFA_F_SECONDARY is
// the bit ip calls temporary, and an address without IFA_F_PERMANENT is shown as dynamic.
std::string address_text(const Kernel &k, const Address &a) {
  std::string s = name_of(k, a.index) + " inet6 " + a.local.text();
  s += a.has_peer ? " peer" : "";
  s += '/' + std::to_string(a.prefix_length);
  static const std::pair<std::uint32_t, const char *> names[] = {
      {IFA_F_TENTATIVE, "tentative"},
      {IFA_F_DADFAILED, "dadfailed"},
      {IFA_F_DEPRECATED, "deprecated"},
      {IFA_F_NODAD, "nodad"},
      {IFA_F_NOPREFIXROUTE, "noprefixroute"},
      {IFA_F_MANAGETEMPADDR, "mngtmpaddr"},
      {IFA_F_SECONDARY, "temporary"},
      {IFA_F_OPTIMISTIC, "optimistic"},
      {IFA_F_HOMEADDRESS, "home"}};
  for (const auto &[flag, name] : names)
    if (a.flags & flag)
      s += std::string(" ") + name;
  if (!(a.flags & IFA_F_PERMANENT))
    s += " dynamic";
  return s + " valid_lft " + lifetime(a.valid) + " preferred_lft " +
         lifetime(a.preferred);
}

// Made by a release before ours were marked, while it ran: all but
// noprefixroute.
bool earlier_releases(const Address &a, const Record &r,
                      const std::optional<Earlier> &e) {
  // Never true without an Earlier. The creation time must fall inside from..to, both ends
  // included. Apart from the DAD flags and nodad, the flags must be exactly IFA_F_PERMANENT, so an
  // address that carries noprefixroute does not count here; our_address matches it instead.
  return e && a.created >= e->from && a.created <= e->to &&
         a.index == r.index && a.local == r.values.address &&
         a.prefix_length == r.values.prefix_length && !a.has_peer &&
         (a.flags & ~(dad_flags | IFA_F_NODAD)) == IFA_F_PERMANENT &&
         a.valid == forever && a.preferred == forever;
}

} // namespace

// The gateway takes part only when has_gateway is set, so two gatewayless Steps are equal whatever
// their gateway fields hold.
bool Step::operator==(const Step &o) const {
  return kind == o.kind && index == o.index && address == o.address &&
         length == o.length && has_gateway == o.has_gateway &&
         (!has_gateway || gateway == o.gateway) && onlink == o.onlink;
}

// Any kind not named falls to default, which covers the route kinds: length 0 reads as the default
// route, and anything else as a prefix route.
std::string Step::text(const Kernel &k) const {
  const std::string dev = " on " + name_of(k, index);
  switch (kind) {
  case StepKind::add_address:
  case StepKind::own_address:
  case StepKind::del_address:
    return "address " + address.text() + '/' + std::to_string(length) + dev;
  case StepKind::set_up:
    return "link set up" + dev;
  case StepKind::set_down:
    return "link set down" + dev;
  default:
    if (length == 0)
      return "default route via " + gateway.text() + dev;
    return "prefix route " + address.text() + '/' + std::to_string(length) +
           dev;
  }
}

// Apart from the flags that DAD toggles, the flags must be exactly permanent plus noprefixroute,
// and both lifetimes must be forever. The IFA_PROTO mark is not checked here; in_the_way checks it
// separately.
bool our_address(const Address &a, const Record &r) {
  return a.index == r.index && a.local == r.values.address &&
         a.prefix_length == r.values.prefix_length && !a.has_peer &&
         (a.flags & ~dad_flags) == (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE) &&
         a.valid == forever && a.preferred == forever;
}

// Ours and a default route, whose single hop leaves through the record's link via exactly the
// record's gateway.
bool our_default_route(const Route &route, const Record &r) {
  return ours_marked(route) && default_route(route) && on(route, r.index) &&
         route.hops[0].has_gateway && route.hops[0].gateway == r.values.gateway;
}

// A record without a prefix never has a prefix route of ours. Otherwise the route must match the
// prefix exactly, be on the link and have no gateway.
bool our_prefix_route(const Route &route, const Record &r) {
  return ours_marked(route) && r.values.has_prefix() &&
         route.dst_length == r.values.prefix_length &&
         route.dst == r.values.address.network(r.values.prefix_length) &&
         on(route, r.index) && !route.hops[0].has_gateway;
}

// Any protocol other than ours counts, the kernel's own prefix route included. Table and metric
// are not checked, so such a route in any shape stands in for ours.
bool others_prefix_route(const Route &route, const Record &r) {
  return route.protocol != our_protocol && route.type == RTN_UNICAST &&
         r.values.has_prefix() && route.dst_length == r.values.prefix_length &&
         route.dst == r.values.address.network(r.values.prefix_length) &&
         route.hops.size() == 1 && on(route, r.index) &&
         !route.hops[0].has_gateway;
}

// Keeps three lists and returns them in this order: first, for deletions that must happen before
// adds; adds; then dels, with routes before addresses. Worked example: old 2001:db8::5/64 and want
// 2001:db8::5/80 on the same link. Want's address is missing, so the /64 is deleted in first and
// the /80 added. In the old pass, same_place and the same address keep that address out of dels.
std::vector<Step> converge(const Kernel &k, const std::optional<Record> &want,
                           const std::optional<Record> &old,
                           const std::optional<Earlier> &earlier) {
  std::vector<Step> first, adds, dels;
  auto any_address = [&](auto pred) {
    return std::any_of(k.addresses.begin(), k.addresses.end(), pred);
  };
  auto any_route = [&](auto pred) {
    return std::any_of(k.routes.begin(), k.routes.end(), pred);
  };
  bool replaced = false;
  if (want) {
    const Record &w = *want;
    if (!any_address([&](const Address &a) { return our_address(a, w); })) {
      // An address that an earlier release left in place is taken over as it stands (own_address)
      // rather than added anew.
      const bool earlier_made = any_address(
          [&](const Address &a) { return earlier_releases(a, w, earlier); });
      // Ours of old with another prefix length holds the address on this
      // link: the kernel keeps one of each, so it goes first.
      if (old && old->index == w.index &&
          old->values.address == w.values.address &&
          old->values.prefix_length != w.values.prefix_length)
        for (const auto &a : k.addresses)
          if (our_address(a, *old))
            first.push_back({StepKind::del_address,
                             a.index,
                             a.local,
                             a.prefix_length,
                             false,
                             {},
                             false});
      adds.push_back(
          {earlier_made ? StepKind::own_address : StepKind::add_address,
           w.index,
           w.values.address,
           w.values.prefix_length,
           false,
           {},
           false});
    }
    // The kernel's own prefix route of an earlier release's address goes
    // once the address is ours.
    const bool adopting =
        !adds.empty() && adds.back().kind == StepKind::own_address;
    // No prefix route is added while ours or another's identical one exists. When adopting, the
    // kernel's own prefix route does not count, because it goes once the address is ours.
    if (w.values.has_prefix() && !any_route([&](const Route &r) {
          return our_prefix_route(r, w) ||
                 (others_prefix_route(r, w) &&
                  !(adopting && r.protocol == RTPROT_KERNEL));
        }))
      adds.push_back(prefix_step(StepKind::add_route, w));
    // replaced is left set when a replace step is chosen, so that the old pass below does not also
    // delete the route the replace already swaps out.
    if (!any_route([&](const Route &r) { return our_default_route(r, w); })) {
      // Ours through another gateway on this link: swapped in one step,
      // never a second route at our metric.
      replaced = old && old->index == w.index && any_route([&](const Route &r) {
                   return our_default_route(r, *old);
                 });
      adds.push_back(default_step(
          replaced ? StepKind::replace_route : StepKind::add_route, w));
    }
  }
  // When want equals old, nothing is cleaned up. Want's own gaps were already filled above.
  if (old && !(want && *want == *old)) {
    const Record &o = *old;
    const bool same_place = want && want->index == o.index;
    // On the same link with the same address, the old address is either want's own or was already
    // deleted in first.
    for (const auto &a : k.addresses)
      if (our_address(a, o) &&
          !(same_place && want->values.address == o.values.address))
        dels.push_back({StepKind::del_address,
                        a.index,
                        a.local,
                        a.prefix_length,
                        false,
                        {},
                        false});
    // The old prefix route survives only when want's prefix route is the same route: same link,
    // same length, same network.
    const bool same_prefix =
        same_place && want->values.has_prefix() &&
        want->values.prefix_length == o.values.prefix_length &&
        want->values.address.network(o.values.prefix_length) ==
            o.values.address.network(o.values.prefix_length);
    if (!same_prefix &&
        any_route([&](const Route &r) { return our_prefix_route(r, o); }))
      dels.push_back(prefix_step(StepKind::del_route, o));
    // Same link and same gateway means want's default route is old's, so it stays.
    const bool same_default =
        same_place && want->values.gateway == o.values.gateway;
    if (!same_default && !replaced &&
        any_route([&](const Route &r) { return our_default_route(r, o); }))
      dels.push_back(default_step(StepKind::del_route, o));
  }
  first.insert(first.end(), adds.begin(), adds.end());
  // Routes out before the address they go through.
  std::stable_sort(dels.begin(), dels.end(), [](const Step &a, const Step &b) {
    return a.kind == StepKind::del_route && b.kind == StepKind::del_address;
  });
  first.insert(first.end(), dels.begin(), dels.end());
  return first;
}

// Formats a route as ip -6 route prints it, for the text of refusals.
std::string route_text(const Kernel &k, const Route &r) {
  std::string s;
  if (r.type == RTN_UNREACHABLE)
    s = "unreachable ";
  else if (r.type == RTN_BLACKHOLE)
    s = "blackhole ";
  else if (r.type == RTN_PROHIBIT)
    s = "prohibit ";
  s += r.dst_length ? r.dst.text() + '/' + std::to_string(r.dst_length)
                    : "default";
  if (r.nexthop_id)
    s += " nhid " + std::to_string(r.nexthop_id);
  for (const Hop &h : r.hops) {
    if (h.has_gateway)
      s += " via " + h.gateway.text();
    if (h.index)
      s += " dev " + name_of(k, h.index);
  }
  static const std::pair<int, const char *> protocols[] = {
      {RTPROT_KERNEL, "kernel"},
      {RTPROT_STATIC, "static"},
      {RTPROT_RA, "ra"},
      {RTPROT_DHCP, "dhcp"}};
  // Boot, the protocol ip leaves unprinted, is omitted. An unnamed protocol is shown by its
  // number, for example "proto 42".
  if (r.protocol != RTPROT_BOOT) {
    std::string p = std::to_string(r.protocol);
    for (const auto &[n, name] : protocols)
      if (n == r.protocol)
        p = name;
    s += " proto " + p;
  }
  s += " metric " + std::to_string(r.metric);
  if (r.flags & RTNH_F_ONLINK)
    s += " onlink";
  // Index 2 has an empty name and values 4 and above have none, so neither adds a pref.
  static const char *prefs[] = {"medium", "high", "", "low"};
  if (r.pref < 4 && *prefs[r.pref])
    s += std::string(" pref ") + prefs[r.pref];
  return s;
}

// Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An equal address on any link is checked first, and the first one not ours refuses with the third
// field set. Then every default route not of our protocol is checked. One through want's link and
// gateway on all its hops is harmless. One through another link always refuses. Others refuse only
// at a metric no greater than ours. The hint comes from the first offending route, and all of them
// are listed.
std::optional<Refusal> in_the_way(const Kernel &k, const Record &want,
                                  const std::optional<Record> &old,
                                  const std::optional<Earlier> &earlier) {
  const std::string name = name_of(k, want.index);
  const std::string gw = want.values.gateway.text();
  for (const auto &a : k.addresses) {
    if (a.local != want.values.address)
      continue;
    // Ours by the record, or by the kernel's own mark where the record is
    // gone (a purge, with ours left until reboot).
    if ((old && our_address(a, *old)) || earlier_releases(a, want, earlier) ||
        (our_address(a, want) && a.protocol == our_protocol))
      continue;
    return Refusal{want.values.address.text() +
                       " is already configured, not as ours; leaving it as "
                       "it is: " +
                       address_text(k, a),
                   {},
                   true};
  }
  std::string routes, hint;
  for (const auto &r : k.routes) {
    if (!default_route(r) || r.protocol == our_protocol)
      continue;
    std::string advice;
    const bool same_way =
        r.type == RTN_UNICAST && !r.hops.empty() &&
        std::all_of(r.hops.begin(), r.hops.end(), [&](const Hop &h) {
          return h.index == want.index && h.has_gateway &&
                 h.gateway == want.values.gateway;
        });
    // This is checked only after same_way has failed, so a unicast route with even one hop
    // elsewhere counts, multipath included.
    const bool elsewhere =
        r.type == RTN_UNICAST &&
        std::any_of(r.hops.begin(), r.hops.end(),
                    [&](const Hop &h) { return h.index != want.index; });
    if (same_way)
      continue;
    if (elsewhere) {
      // It carries this host's IPv6 now: ours, at any metric, would take
      // that over.
      advice = "It carries this host's IPv6 through another link. Remove it "
               "if " +
               name + " should, or leave metadata-ipv6.service disabled.";
    } else if (r.metric <= our_metric) {
      advice = r.type == RTN_UNICAST
                   ? "Remove it, give it a metric above " +
                         std::to_string(our_metric) +
                         ", or have it go through " + gw + " on " + name + "."
                   : "Remove it, or give it a metric above " +
                         std::to_string(our_metric) + ".";
    } else {
      continue; // loses to ours: a fallback
    }
    routes += (routes.empty() ? "" : "; ") + route_text(k, r);
    if (hint.empty())
      hint = advice;
  }
  if (!routes.empty())
    return Refusal{"a default route of others' is in the way: " + routes, hint};
  return std::nullopt;
}

// The checks run in this order and the first match wins. Every edit hint names the applied
// connection, shell-quoted.
std::optional<Refusal> nm_bars(const ManagerState &nm, const Record &want) {
  const std::string name = want.values.interface;
  const std::string edit = "nmcli connection modify " +
                           shell_quote(nm.connection) +
                           " ... && nmcli device reapply " + name;
  if (nm.ipv6_method == "disabled" || nm.ipv6_method == "shared")
    return Refusal{
        name + ": NetworkManager applied ipv6.method " + nm.ipv6_method,
        "Set ipv6.method to auto, manual, link-local or ignore: " + edit};
  if (nm.ipv6_never_default)
    return Refusal{name + ": NetworkManager applied ipv6.never-default: no "
                          "default route there",
                   "Clear it (" + edit +
                       "), or have ours go in regardless: systemctl edit "
                       "metadata-ipv6.service, then [Service] "
                       "Environment=METADATA_IPV6_MANAGER=none"};
  if (!nm.ipv6_gateway.empty()) {
    // A gateway that cannot be parsed refuses just as a different one does.
    const auto g = parse_in6(nm.ipv6_gateway);
    if (!g || *g != want.values.gateway)
      return Refusal{name + ": NetworkManager applied ipv6.gateway " +
                         nm.ipv6_gateway + ", not " +
                         want.values.gateway.text(),
                     "Clear it (" + edit + "), or set it to " +
                         want.values.gateway.text() + "."};
  }
  return std::nullopt;
}

// If several addresses match, the last one wins. A failed DAD is reported before the link is
// looked at. The rest are checked in this order: link, carrier, address, tentative, default route.
// detail names the first missing piece.
Usable usable(const Kernel &k, const Record &want, std::string &detail) {
  const Address *ours = nullptr;
  for (const auto &a : k.addresses)
    if (our_address(a, want))
      ours = &a;
  if (ours && (ours->flags & IFA_F_DADFAILED))
    return Usable::dad_failed;
  const Link *l = k.link(want.index);
  if (!l) {
    detail = "the link has gone";
    return Usable::not_yet;
  }
  if (!(l->flags & IFF_LOWER_UP)) {
    detail = "no carrier";
    return Usable::not_yet;
  }
  if (!ours) {
    detail = "no address";
    return Usable::not_yet;
  }
  if (ours->flags & IFA_F_TENTATIVE) {
    detail = "duplicate address detection under way";
    return Usable::not_yet;
  }
  if (std::none_of(k.routes.begin(), k.routes.end(), [&](const Route &r) {
        return our_default_route(r, want);
      })) {
    detail = "no default route via " + want.values.gateway.text();
    return Usable::not_yet;
  }
  return Usable::yes;
}

namespace {
// A link set down is somebody's choice; one without carrier keeps what it
// has, and ours waits there for the carrier to come back.
Verdict by_link(Manager m, const Link *link, const std::string &name) {
  // Only the administrative flag counts. A link without carrier still goes, and ours waits there.
  if (!(link->flags & IFF_UP))
    return {m, Lead::hold, name + " is down", {}};
  return {m, Lead::go, {}, {}};
}
const char *const regardless =
    "systemctl edit metadata-ipv6.service, then [Service] "
    "Environment=METADATA_IPV6_MANAGER=none";
} // namespace

// An explicit choice wins. Otherwise networkd is taken when it claims the link, even if
// NetworkManager also claims it. If neither claims it but one of them runs and has not settled,
// this holds under Manager::none. Otherwise the link alone decides.
Verdict follow(const std::optional<Manager> &chosen,
               const ManagerState &networkd, const ManagerState &nm,
               const Link *link, const std::string &name) {
  if (!link)
    return {chosen.value_or(Manager::none), Lead::hold, name + " has gone", {}};
  Manager m = Manager::none;
  if (chosen)
    m = *chosen;
  else if (networkd.running && networkd.claims)
    m = Manager::networkd;
  else if (nm.running && nm.claims)
    m = Manager::networkmanager;
  else if ((networkd.running && !networkd.settled) ||
           (nm.running && !nm.settled))
    return {
        Manager::none, Lead::hold, "no link manager has taken up " + name, {}};
  switch (m) {
  case Manager::none:
    return by_link(m, link, name);
  case Manager::networkd:
    if (networkd.error)
      return {
          m, Lead::hold, "cannot ask systemd-networkd: " + networkd.why, {}};
    if (!networkd.running)
      return {m, Lead::hold, "systemd-networkd is not running", {}};
    if (!networkd.settled)
      return {m, Lead::hold, "systemd-networkd has not taken up " + name, {}};
    // A link the manager leaves alone, or has configured as set up, goes by its flags. One it
    // claims without having it configured, such as "failed", keeps ours out.
    if (networkd.configured || !networkd.claims)
      return by_link(m, link, name);
    return {m,
            Lead::out,
            "systemd-networkd has " + name + " " + networkd.state,
            {}};
  case Manager::networkmanager:
    if (nm.error)
      return {m, Lead::hold, "cannot ask NetworkManager: " + nm.why, {}};
    if (!nm.running)
      return {m, Lead::hold, "NetworkManager is not running", {}};
    if (!nm.settled)
      return {m, Lead::hold, "NetworkManager has not taken up " + name, {}};
    if (nm.configured || !nm.claims)
      return by_link(m, link, name);
    if (nm.external)
      return {m, Lead::out,
              "NetworkManager has " + name +
                  " connected externally, not with a connection of the "
                  "administrator's",
              "Activate the administrator's connection (nmcli connection up "
              "NAME), or have ours go in regardless: " +
                  std::string(regardless)};
    // A state beginning "connecting" holds and keeps the rest of the state: "connecting (getting
    // IP configuration)" becomes "NetworkManager is connecting eth0 (getting IP configuration)".
    if (const std::string c = "connecting"; nm.state.rfind(c, 0) == 0)
      return {m,
              Lead::hold,
              "NetworkManager is " + c + " " + name + nm.state.substr(c.size()),
              {}};
    return {m, Lead::out, "NetworkManager has " + name + " " + nm.state, {}};
  }
  // Reached only by a Manager value outside the three cases.
  return {m, Lead::hold, {}, {}};
}

void Backoff::taken(std::int64_t now) {
  // A taking that comes at least quiet after the last one starts over: the hold goes back to
  // first, and the recorded put-backs are forgotten.
  if (now - last_taken_ >= quiet) {
    hold_ = first;
    puts_.clear();
  }
  last_taken_ = now;
}

// Refuses while an earlier hold lasts, with until set to its end. Put-backs older than window are
// forgotten. Once fights of them remain inside the window, a hold of hold_ starts, and hold_
// doubles for next time up to longest: first, 2×first, 4×first and so on, until taken resets it.
bool Backoff::may_put_back(std::int64_t now, std::int64_t &until) {
  if (now < resume_) {
    until = resume_;
    return false;
  }
  puts_.erase(std::remove_if(puts_.begin(), puts_.end(),
                             [&](std::int64_t t) { return now - t >= window; }),
              puts_.end());
  if (static_cast<std::int64_t>(puts_.size()) >= fights) {
    resume_ = until = now + hold_;
    hold_ = std::min(hold_ * 2, longest);
    puts_.clear();
    return false;
  }
  puts_.push_back(now);
  return true;
}
