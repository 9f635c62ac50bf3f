// The companion's decisions, as tables: what the kernel has and what the
// manager says in, what to change out.

#include "ours.h"

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace {

In6 in6(const char *text) { return *parse_in6(text); }

// Builds a Record on link index 2 by default. In the "another link" case the record still carries
// the name eth0 while its index is 3, yet the expected texts say eth1, so the printed link name
// comes from the kernel by index.
Record record(const char *address, int length, const char *gateway,
              int index = 2) {
  return {index, {"eth0", in6(address), length, in6(gateway)}};
}

// The record most cases want or recall: 2001:db8:4f1:a7::1/64 on index 2, with default gateway
// fe80::1.
const Record ours = record("2001:db8:4f1:a7::1", 64, "fe80::1");

// The valid and preferred lifetimes both take valid. The default, forever, gives the shape of an
// address of ours; a finite value such as 3000 makes a lookalike that converge leaves alone and
// in_the_way reports as "valid_lft 3000sec".
Address address(const char *a, int length, std::uint32_t flags, int index = 2,
                std::uint32_t valid = forever) {
  Address x;
  x.index = index;
  x.local = in6(a);
  x.prefix_length = length;
  x.flags = flags;
  x.valid = x.preferred = valid;
  return x;
}
// The flag pair an address of ours carries. A copy with only IFA_F_PERMANENT is refused "not as
// ours" even when recorded.
constexpr std::uint32_t our_flags = IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE;

// Every route built here sits in main_table with exactly one hop. A null gateway clears
// has_gateway, as for a prefix route or an unreachable default.
Route route(const char *dst, int length, const char *gateway, int index,
            std::uint8_t protocol, std::uint32_t metric,
            std::uint8_t type = RTN_UNICAST) {
  Route r;
  r.table = main_table;
  r.protocol = protocol;
  r.type = type;
  r.metric = metric;
  r.dst = in6(dst);
  r.dst_length = length;
  Hop h;
  h.index = index;
  h.has_gateway = gateway != nullptr;
  if (gateway)
    h.gateway = in6(gateway);
  r.hops.push_back(h);
  return r;
}
// Our default route is matched by protocol and metric as well as by gateway and link. The
// lookalike case changes only one of these per route and gets no steps.
Route our_default(const char *gateway = "fe80::1", int index = 2) {
  return route("::", 0, gateway, index, our_protocol, our_metric);
}
Route our_prefix(const char *net = "2001:db8:4f1:a7::", int index = 2) {
  return route(net, 64, nullptr, index, our_protocol, our_metric);
}

// The fixture links are lo = 1, eth0 = 2 and eth1 = 3, all up with carrier, so index numbers in
// the cases map to these names.
Kernel kernel(std::vector<Address> addresses, std::vector<Route> routes) {
  Kernel k;
  k.links = {{1, "lo", {}, IFF_UP | IFF_LOWER_UP, 0},
             {2, "eth0", {}, IFF_UP | IFF_LOWER_UP, 0},
             {3, "eth1", {}, IFF_UP | IFF_LOWER_UP, 0}};
  k.addresses = std::move(addresses);
  k.routes = std::move(routes);
  return k;
}

// kinds is indexed by the numeric value of Step::kind, so its six verbs must stay in the enum's
// order. add and del each appear twice, so two distinct kinds print alike.
std::vector<std::string> texts(const Kernel &k,
                               const std::vector<Step> &steps) {
  static const char *kinds[] = {"add", "own", "del", "add", "replace", "del"};
  std::vector<std::string> out;
  for (const Step &s : steps)
    out.push_back(std::string(kinds[static_cast<int>(s.kind)]) + " " +
                  s.text(k));
  return out;
}

// want is the record to apply now, where nullopt means take ours out. old is the record applied
// before, which decides what counts as ours to delete.
struct ConvergeCase {
  const char *name;
  Kernel kernel;
  std::optional<Record> want, old;
  std::vector<std::string> steps;
};

TEST(Converge, ChangesOnlyTheDifferenceNewPartsFirst) {
  const Address mine = address("2001:db8:4f1:a7::1", 64, our_flags);
  // In "another prefix length", the /56 prefix route keeps the first 56 bits of
  // 2001:db8:4f1:a7::1. The fourth group 0x00a7 keeps only its high byte 0x00, so the route is
  // 2001:db8:4f1::/56, and the old /64 address goes before the new one is added.
  const ConvergeCase cases[] = {
      {"nothing there",
       kernel({}, {}),
       ours,
       std::nullopt,
       {"add address 2001:db8:4f1:a7::1/64 on eth0",
        "add prefix route 2001:db8:4f1:a7::/64 on eth0",
        "add default route via fe80::1 on eth0"}},
      {"all there",
       kernel({mine}, {our_prefix(), our_default()}),
       ours,
       ours,
       {}},
      {"an equal prefix route of others' serves",
       kernel({mine},
              {route("2001:db8:4f1:a7::", 64, nullptr, 2, RTPROT_STATIC, 100),
               our_default()}),
       ours,
       ours,
       {}},
      {"only the default route taken",
       kernel({mine}, {our_prefix()}),
       ours,
       ours,
       {"add default route via fe80::1 on eth0"}},
      {"lookalikes are not ours",
       kernel({address("2001:db8:4f1:a7::1", 64,
                       IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE, 2, 3000)},
              {route("::", 0, "fe80::1", 2, RTPROT_STATIC, 100),
               route("::", 0, "fe80::1", 2, our_protocol, 2000)}),
       std::nullopt,
       ours,
       {}},
      {"out: routes before the address",
       kernel({mine}, {our_prefix(), our_default()}),
       std::nullopt,
       ours,
       {"del prefix route 2001:db8:4f1:a7::/64 on eth0",
        "del default route via fe80::1 on eth0",
        "del address 2001:db8:4f1:a7::1/64 on eth0"}},
      {"new address, same /64 and gateway: shared routes stay",
       kernel({mine}, {our_prefix(), our_default()}),
       record("2001:db8:4f1:a7::5", 64, "fe80::1"),
       ours,
       {"add address 2001:db8:4f1:a7::5/64 on eth0",
        "del address 2001:db8:4f1:a7::1/64 on eth0"}},
      {"another /64",
       kernel({mine}, {our_prefix(), our_default()}),
       record("2001:db8:4f1:b7::5", 64, "fe80::1"),
       ours,
       {"add address 2001:db8:4f1:b7::5/64 on eth0",
        "add prefix route 2001:db8:4f1:b7::/64 on eth0",
        "del prefix route 2001:db8:4f1:a7::/64 on eth0",
        "del address 2001:db8:4f1:a7::1/64 on eth0"}},
      {"a new gateway replaces ours in one step",
       kernel({mine}, {our_prefix(), our_default()}),
       record("2001:db8:4f1:a7::1", 64, "fe80::2"),
       ours,
       {"replace default route via fe80::2 on eth0"}},
      {"another prefix length: the old one first",
       kernel({mine}, {our_prefix(), our_default()}),
       record("2001:db8:4f1:a7::1", 56, "fe80::1"),
       ours,
       {"del address 2001:db8:4f1:a7::1/64 on eth0",
        "add address 2001:db8:4f1:a7::1/56 on eth0",
        "add prefix route 2001:db8:4f1::/56 on eth0",
        "del prefix route 2001:db8:4f1:a7::/64 on eth0"}},
      {"another link",
       kernel({mine}, {our_prefix(), our_default()}),
       record("2001:db8:4f1:a7::1", 64, "fe80::1", 3),
       ours,
       {"add address 2001:db8:4f1:a7::1/64 on eth1",
        "add prefix route 2001:db8:4f1:a7::/64 on eth1",
        "add default route via fe80::1 on eth1",
        "del prefix route 2001:db8:4f1:a7::/64 on eth0",
        "del default route via fe80::1 on eth0",
        "del address 2001:db8:4f1:a7::1/64 on eth0"}},
  };
  // The fourth argument, std::nullopt, gives converge no word of an earlier release, so no case
  // here can produce an "own" step.
  for (const auto &c : cases)
    EXPECT_EQ(texts(c.kernel, converge(c.kernel, c.want, c.old, std::nullopt)),
              c.steps)
        << c.name;
}

TEST(InTheWay, OthersAddressesAndDefaultRoutes) {
  struct Case {
    const char *name;
    std::vector<Address> addresses;
    std::vector<Route> routes;
    bool recorded;
    const char *refusal; // a part of it, or nullptr
  };
  // Carries our_protocol as the kernel's own mark. With no record this address still counts as
  // ours and is not refused.
  Address marked = address("2001:db8:4f1:a7::1", 64, our_flags);
  marked.protocol = our_protocol;
  // Same gateway and link as ours, reached through nexthop object 7. The cases expect it to count
  // as the same way out, not as a rival default.
  Route nexthop = route("::", 0, "fe80::1", 2, RTPROT_RA, 1024);
  nexthop.nexthop_id = 7;
  // Rival defaults are refused by metric against ours: metrics 100 and 10 win and are refused,
  // while 1024 and 4000 lose and pass. A default on eth1 is refused even at 2048.
  const Case cases[] = {
      {"nothing", {}, {}, false, nullptr},
      {"ours, recorded",
       {address("2001:db8:4f1:a7::1", 64, our_flags)},
       {},
       true,
       nullptr},
      {"ours in shape, unrecorded",
       {address("2001:db8:4f1:a7::1", 64, our_flags)},
       {},
       false,
       "is already configured, not as ours"},
      {"ours by the kernel's mark, the record gone",
       {marked},
       {},
       false,
       nullptr},
      {"replaced in place, with lifetimes",
       {address("2001:db8:4f1:a7::1", 64, our_flags, 2, 3000)},
       {},
       true,
       "valid_lft 3000sec"},
      {"a plain copy",
       {address("2001:db8:4f1:a7::1", 64, IFA_F_PERMANENT)},
       {},
       true,
       "not as ours"},
      {"on another link",
       {address("2001:db8:4f1:a7::1", 64, our_flags, 3)},
       {},
       false,
       "eth1 inet6"},
      {"the same way out",
       {},
       {route("::", 0, "fe80::1", 2, RTPROT_STATIC, 100)},
       false,
       nullptr},
      {"the same way out, through a nexthop object",
       {},
       {nexthop},
       false,
       nullptr},
      {"another router on this link, losing",
       {},
       {route("::", 0, "fe80::2", 2, RTPROT_RA, 1024)},
       false,
       nullptr},
      {"another router on this link, winning",
       {},
       {route("::", 0, "fe80::2", 2, RTPROT_STATIC, 100)},
       false,
       "default via fe80::2 dev eth0 proto static metric 100 pref medium"},
      {"another link, losing",
       {},
       {route("::", 0, "fe80::2", 3, RTPROT_BOOT, 2048)},
       false,
       "default via fe80::2 dev eth1 metric 2048"},
      {"unreachable, winning",
       {},
       {route("::", 0, nullptr, 1, RTPROT_BOOT, 10, RTN_UNREACHABLE)},
       false,
       "unreachable default dev lo metric 10"},
      {"unreachable fallback",
       {},
       {route("::", 0, nullptr, 1, RTPROT_BOOT, 4000, RTN_UNREACHABLE)},
       false,
       nullptr},
  };
  for (const auto &c : cases) {
    const Kernel k = kernel(c.addresses, c.routes);
    // recorded chooses whether the old record is ours or absent. No earlier release is given.
    const auto r = in_the_way(
        k, ours, c.recorded ? std::optional(ours) : std::nullopt, std::nullopt);
    if (!c.refusal) {
      // googletest evaluates the streamed message only when the expectation fails, so r->why is
      // read only when r holds a refusal.
      EXPECT_FALSE(r) << c.name << ": " << r->why;
    } else {
      ASSERT_TRUE(r) << c.name;
      // Refusal texts are matched as substrings, so a case pins just the telling part of why.
      EXPECT_NE(r->why.find(c.refusal), std::string::npos)
          << c.name << ": " << r->why;
    }
  }
}

// A release before 1.4.0 put its address in with nothing of ours on it:
// taken over in place only where it was made while that release ran.
TEST(Earlier, TakenOverOnlyWhenMadeWhileItRan) {
  // The start and end times of the earlier release. The cases show the start, 1000, counts as made
  // while it ran, while 900 and 1600 fall outside.
  const Earlier ran{1000, 1500};
  struct Case {
    const char *name;
    std::uint32_t created;
    std::optional<Earlier> earlier;
    const char *first_step; // nullptr: refused as someone else's copy
  } cases[] = {
      {"made while it ran", 1200, ran,
       "own address 2001:db8:4f1:a7::1/64 on eth0"},
      {"made at its start", 1000, ran,
       "own address 2001:db8:4f1:a7::1/64 on eth0"},
      {"made before it ran: an administrator's", 900, ran, nullptr},
      {"made after it ended", 1600, ran, nullptr},
      {"no word of an earlier release", 1200, std::nullopt, nullptr},
      {"a word without times", 1200, Earlier{}, nullptr},
  };
  for (const auto &c : cases) {
    // Only IFA_F_PERMANENT, none of our marks. Without a record or a matching earlier run,
    // in_the_way refuses it as someone else's copy.
    Address plain = address("2001:db8:4f1:a7::1", 64, IFA_F_PERMANENT);
    plain.created = c.created;
    const Kernel k = kernel({plain}, {});
    const auto r = in_the_way(k, ours, std::nullopt, c.earlier);
    if (!c.first_step) {
      ASSERT_TRUE(r) << c.name;
      // copy marks the refusal as one about an existing copy of our address, not about a rival
      // route.
      EXPECT_TRUE(r->copy) << c.name;
      continue;
    }
    EXPECT_FALSE(r) << c.name << ": " << r->why;
    // When the address is taken over, converge starts with an "own" step on the existing address
    // instead of adding one. at(0) throws if converge returned no steps, which fails the test
    // instead of reading past the end.
    EXPECT_EQ(texts(k, converge(k, ours, std::nullopt, c.earlier)).at(0),
              c.first_step)
        << c.name;
  }
}

// IFA_F_DADFAILED outranks IFA_F_TENTATIVE. A link that is up without IFF_LOWER_UP reports not_yet
// with the detail "no carrier".
TEST(Usable, DadAndCarrier) {
  Kernel k =
      kernel({address("2001:db8:4f1:a7::1", 64, our_flags | IFA_F_TENTATIVE)},
             {our_prefix(), our_default()});
  std::string detail;
  EXPECT_EQ(usable(k, ours, detail), Usable::not_yet);
  k.addresses[0].flags = our_flags | IFA_F_DADFAILED | IFA_F_TENTATIVE;
  EXPECT_EQ(usable(k, ours, detail), Usable::dad_failed);
  k.addresses[0].flags = our_flags;
  EXPECT_EQ(usable(k, ours, detail), Usable::yes);
  // links[1] is eth0, index 2, the link ours sits on.
  k.links[1].flags = IFF_UP;
  EXPECT_EQ(usable(k, ours, detail), Usable::not_yet);
  EXPECT_EQ(detail, "no carrier");
}

TEST(Follow, TheManagersLead) {
  // A networkd state that is running and settled, with the given claim and configured bits. nm
  // below reuses it with claims always set.
  auto nd = [](const char *state, bool claims, bool configured) {
    ManagerState s;
    s.running = s.settled = true;
    s.claims = claims;
    s.configured = configured;
    s.state = state;
    return s;
  };
  auto nm = [&](const char *state, bool configured, bool external = false) {
    ManagerState s = nd(state, true, configured);
    s.external = external;
    return s;
  };
  // none is a default ManagerState. pending is running but not settled, which the cases expect to
  // hold with Manager::none instead of leading.
  ManagerState none, pending = nd("pending", false, false);
  pending.settled = false;
  // down has no flags at all. With no manager that means hold, not out.
  const Link up{2, "eth0", {}, IFF_UP | IFF_LOWER_UP, 0},
      down{2, "eth0", {}, 0, 0};
  struct Case {
    const char *name;
    ManagerState networkd, networkmanager;
    const Link *link;
    Manager manager;
    Lead lead;
  };
  // Configuring counts as go for networkd but as hold for NetworkManager. Failed, disconnected and
  // an external connection mean out. A missing link means hold.
  const Case cases[] = {
      {"no manager, up", none, none, &up, Manager::none, Lead::go},
      {"no manager, set down", none, none, &down, Manager::none, Lead::hold},
      {"networkd configured", nd("configured", true, true), none, &up,
       Manager::networkd, Lead::go},
      {"networkd configuring", nd("configuring", true, true), none, &up,
       Manager::networkd, Lead::go},
      {"networkd failed", nd("failed", true, false), none, &up,
       Manager::networkd, Lead::out},
      {"networkd not there yet", pending, none, &up, Manager::none, Lead::hold},
      {"networkd unmanaged, NetworkManager connected",
       nd("unmanaged", false, false), nm("connected", true), &up,
       Manager::networkmanager, Lead::go},
      {"NetworkManager disconnected", none, nm("disconnected", false), &up,
       Manager::networkmanager, Lead::out},
      {"NetworkManager failed", none, nm("connection failed", false), &up,
       Manager::networkmanager, Lead::out},
      {"NetworkManager connecting", none, nm("connecting (configuring)", false),
       &up, Manager::networkmanager, Lead::hold},
      {"NetworkManager's own external connection", none,
       nm("connected (externally)", false, true), &up, Manager::networkmanager,
       Lead::out},
      {"the link gone", none, none, nullptr, Manager::none, Lead::hold},
  };
  for (const auto &c : cases) {
    // The first argument is std::nullopt, so the manager is chosen from the states. Passing
    // Manager::none, as in the last check, yields go even when networkd reports failed.
    const Verdict v =
        follow(std::nullopt, c.networkd, c.networkmanager, c.link, "eth0");
    EXPECT_EQ(v.manager, c.manager) << c.name;
    EXPECT_EQ(v.lead, c.lead) << c.name << ": " << v.why;
  }
  // Asked to ask none, whatever the managers say.
  EXPECT_EQ(
      follow(Manager::none, nd("failed", true, false), none, &up, "eth0").lead,
      Lead::go);
}

TEST(NmBars, WhatNetworkManagerApplied) {
  struct Case {
    const char *method, *gateway;
    bool never_default;
    const char *refusal;
  };
  // The manual gateway "FE80::0001" is accepted against fe80::1, so the comparison is by address
  // value, not by text. Only disabled, shared, never-default or another gateway is refused.
  const Case cases[] = {
      {"auto", "", false, nullptr},
      {"link-local", "", false, nullptr},
      {"ignore", "", false, nullptr},
      {"manual", "FE80::0001", false, nullptr},
      {"disabled", "", false, "ipv6.method disabled"},
      {"shared", "", false, "ipv6.method shared"},
      {"auto", "", true, "ipv6.never-default"},
      {"manual", "fe80::9", false, "ipv6.gateway fe80::9, not fe80::1"},
  };
  for (const auto &c : cases) {
    ManagerState s;
    // A name with a single quote and a backslash. The hint closes the quote, escapes the quote as
    // \' and reopens it, while the backslash stays literal inside single quotes.
    s.connection = "it's \\ mine";
    s.ipv6_method = c.method;
    s.ipv6_gateway = c.gateway;
    s.ipv6_never_default = c.never_default;
    const auto r = nm_bars(s, ours);
    // A refusal comes back exactly when the case names one, for every method listed.
    EXPECT_EQ(r.has_value(), c.refusal != nullptr) << c.method;
    if (r && c.refusal) {
      EXPECT_NE(r->why.find(c.refusal), std::string::npos) << r->why;
      // Advice that pastes into a shell as it is.
      EXPECT_NE(r->hint.find("nmcli connection modify 'it'\\''s \\ mine' ..."),
                std::string::npos)
          << r->hint;
    }
  }
}

TEST(Backoff, BacksOffAFightAndForgetsAfterQuiet) {
  Backoff b;
  // until is set by may_put_back. t is the clock in milliseconds that burst advances, by 1000 per
  // put-back.
  std::int64_t until = 0, t = 0;
  // A burst: five put back, the sixth waits 30 s.
  auto burst = [&](std::int64_t start) {
    t = start;
    for (int i = 0; i < 5; ++i, t += 1000) {
      b.taken(t);
      EXPECT_TRUE(b.may_put_back(t, until)) << t;
    }
    b.taken(t);
    EXPECT_FALSE(b.may_put_back(t, until));
    return until - t;
  };
  // The first burst spans t = 0 to 5000. The hold ends exactly at 35000: 34000 is still refused.
  EXPECT_EQ(burst(0), 30000);
  EXPECT_FALSE(b.may_put_back(t + 29000, until));
  EXPECT_TRUE(b.may_put_back(t + 30000, until));
  // Bursts a minute apart: each held as briefly as the first.
  EXPECT_EQ(burst(60000), 30000);
  EXPECT_TRUE(b.may_put_back(t + 30000, until));
  EXPECT_EQ(burst(120000), 30000);
  // A fight that goes on is held longer each time.
  t += 30000;
  // Steps the clock past the hold until a put-back is refused again. The hold then set is 60000
  // ms, twice the first.
  while (b.may_put_back(t, until))
    ++t;
  EXPECT_EQ(until - t, 60000);
}

} // namespace
