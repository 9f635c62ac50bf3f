// The keeper's choices, as tables: a row for each fault its states once
// had, from what it observed and remembered to what it does.

#include "decide.h"
#include "port.h"

#include <algorithm>
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace {

// Dereferences the parsed optional without a check, so only valid address literals may be given.
In6 in6(const char *text) { return *parse_in6(text); }

Record record(const char *address, const char *gateway, int index = 2,
              const char *name = "eth0") {
  // The record on link index 2 (eth0 by default) with a /64 prefix and the given gateway.
  return {index, {name, in6(address), 64, in6(gateway)}};
}
// ours and renumbered differ only in address; the same link and the same gateway.
const Record ours = record("2001:db8:4f1:a7::1", "fe80::1");
const Record renumbered = record("2001:db8:4f1:b7::5", "fe80::1");
// Ours' address as a /128 with a global gateway.
Record slash128() {
  // Its fields other than prefix_length come from record(); only the length is changed to 128.
  Record r = record("2001:db8:4f1:a7::1", "2001:db8:4f1:a7::ff");
  r.values.prefix_length = 128;
  return r;
}

Link link(int index, const char *name) {
  Link l;
  l.index = index;
  l.name = name;
  // Up with carrier; the carrier-lost row keeps only IFF_UP.
  l.flags = IFF_UP | IFF_LOWER_UP;
  return l;
}
Address address_of(const Record &r) {
  Address a;
  a.index = r.index;
  a.local = r.values.address;
  a.prefix_length = r.values.prefix_length;
  // The address as the keeper itself puts it: permanent, no automatic prefix route, unlimited
  // lifetimes, and our_protocol as the mark the removal tests look for.
  a.flags = IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE;
  a.valid = a.preferred = forever;
  a.protocol = our_protocol;
  return a;
}
Route route(const In6 &dst, int length, const char *gateway, int index,
            std::uint8_t protocol = our_protocol,
            std::uint32_t metric = our_metric) {
  // A unicast route in the main table with one hop, by default carrying our protocol and metric; a
  // null gateway gives an on-link hop.
  Route r;
  r.table = main_table;
  r.protocol = protocol;
  r.type = RTN_UNICAST;
  r.metric = metric;
  r.dst = dst;
  r.dst_length = length;
  Hop h;
  h.index = index;
  h.has_gateway = gateway != nullptr;
  if (gateway)
    h.gateway = in6(gateway);
  r.hops.push_back(h);
  return r;
}
Route prefix_of(const Record &r) {
  // The on-link /64 of a record's address on that record's link.
  return route(r.values.address.network(64), 64, nullptr, r.index);
}
Route default_of(const Record &r, const char *gateway = "fe80::1") {
  // The default route: the empty In6 with length 0, via the gateway on the record's link.
  return route(In6{}, 0, gateway, r.index);
}
// Ours whole in the kernel, on eth0 (and an eth1 beside).
Kernel with(std::vector<Record> rs) {
  Kernel k;
  // Indexes 1 to 3 in this order; rows reach eth0 as links[1], so the order matters.
  k.links = {link(1, "lo"), link(2, "eth0"), link(3, "eth1")};
  for (const Record &r : rs) {
    k.addresses.push_back(address_of(r));
    k.routes.push_back(prefix_of(r));
    k.routes.push_back(default_of(r));
  }
  return k;
}

Memory kept(Mode mode = mode::InPlace{}) {
  // A settled memory: ours recorded, Kept in the given mode with no renumbering, complete, and a
  // refresh at 1e9 ms, far past the rows' time of 10000.
  Memory m;
  m.recorded.ours = ours;
  m.state = Kept{mode, std::nullopt};
  m.complete = true;
  m.refresh_at = 1'000'000'000;
  return m;
}
Memory renumbering(bool begun) {
  // begun says whether the renumbering's changes have started; only then is renumbered on record
  // as the candidate.
  Memory m = kept();
  if (begun)
    m.recorded.candidate = renumbered;
  std::get<Kept>(m.state).renumbering = Renumbering{renumbered, begun, 20000};
  return m;
}

ManagerState networkd(const char *state) {
  ManagerState s;
  // Running and settled are always set; any word but "unmanaged" claims the link, and only
  // "configured" or "configuring" count as configured.
  s.running = s.settled = true;
  s.claims = std::string(state) != "unmanaged";
  s.configured =
      std::string(state) == "configured" || std::string(state) == "configuring";
  s.state = state;
  return s;
}

std::vector<Step> changes(const Decision &d) {
  // The Change steps alone, in the order the decision lists them.
  std::vector<Step> out;
  for (const Action &a : d.actions)
    if (const auto *c = std::get_if<Change>(&a))
      out.push_back(c->step);
  return out;
}
std::string said(const Decision &d) {
  // Say and Notify texts one per line, so checks can search for substrings.
  std::string out;
  for (const Action &a : d.actions) {
    if (const auto *s = std::get_if<Say>(&a))
      out += s->text + "\n";
    if (const auto *n = std::get_if<Notify>(&a))
      out += n->state + "\n";
  }
  return out;
}
// The record as the decision leaves it, and whether every change of ours
// came after the record named it.
std::optional<Recorded> written(const Decision &d) {
  // The last Write wins when several are present; nullopt when there is none.
  std::optional<Recorded> w;
  for (const Action &a : d.actions)
    if (const auto *x = std::get_if<Write>(&a))
      w = x->recorded;
  return w;
}
bool ends(const Decision &d, int signal) {
  // Only the first End action counts; false when there is none.
  for (const Action &a : d.actions)
    if (const auto *e = std::get_if<End>(&a))
      return e->signal == signal;
  return false;
}
bool has(const std::vector<Step> &steps, StepKind kind, const In6 &address,
         int index = 0) {
  // index 0 matches any link, so callers pass it only when the link matters.
  for (const Step &s : steps)
    if (s.kind == kind && s.address == address && (!index || s.index == index))
      return true;
  return false;
}

// A fault's name, a setup applied over the defaults, and checks on the resulting decision.
struct Row {
  const char *fault;
  std::function<void(Observed &, Memory &)> given;
  std::function<void(const Decision &)> then;
};

// Lets gtest name a failing row by its fault instead of printing its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.fault; }

class Decide : public ::testing::TestWithParam<Row> {};

TEST_P(Decide, Row) {
  const Row &row = GetParam();
  // Defaults before each row's setup: woken by the kernel, ours whole on eth0, memory kept in
  // place; decide runs at time 10000.
  Observed o;
  o.woke = Woke::kernel;
  o.kernel = with({ours});
  Memory m = kept();
  row.given(o, m);
  row.then(decide(o, m, 10000));
}

// Matches the default route's destination in has().
const In6 any{};

INSTANTIATE_TEST_SUITE_P(
    Faults, Decide,
    ::testing::Values(
        Row{"renumbering while the manager says out: both out, ours kept "
            "on record",
            [](Observed &o, Memory &m) {
              // The kernel shows ours and renumbered's address and prefix, and networkd reports
              // failed: both addresses go, while the Write keeps ours and drops the candidate.
              m = renumbering(true);
              o.kernel = with({ours});
              o.kernel.addresses.push_back(address_of(renumbered));
              o.kernel.routes.push_back(prefix_of(renumbered));
              o.networkd = networkd("failed");
            },
            [](const Decision &d) {
              const auto c = changes(d);
              EXPECT_TRUE(has(c, StepKind::del_address, ours.values.address));
              EXPECT_TRUE(
                  has(c, StepKind::del_address, renumbered.values.address));
              EXPECT_TRUE(has(c, StepKind::del_route,
                              renumbered.values.address.network(64)));
              ASSERT_TRUE(written(d));
              EXPECT_EQ(written(d)->ours, ours);
              EXPECT_FALSE(written(d)->candidate);
              EXPECT_TRUE(std::holds_alternative<mode::Out>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"a stop during a refresh: the new parts out, the record ours",
            [](Observed &o, Memory &m) {
              m = renumbering(true);
              o.kernel.addresses.push_back(address_of(renumbered));
              o.kernel.routes.push_back(prefix_of(renumbered));
              // A stop in mid-renumbering: only renumbered's parts are removed, the record goes
              // back to ours alone, and the executor ends by that same signal.
              o.woke = Woke::signal;
              o.signal = SIGTERM;
            },
            [](const Decision &d) {
              const auto c = changes(d);
              EXPECT_TRUE(
                  has(c, StepKind::del_address, renumbered.values.address));
              EXPECT_FALSE(has(c, StepKind::del_address, ours.values.address));
              EXPECT_EQ(written(d), (Recorded{ours, std::nullopt}));
              EXPECT_TRUE(ends(d, SIGTERM));
            }},
        Row{"the new values recorded before their first change",
            [](Observed &, Memory &m) { m = renumbering(false); },
            [](const Decision &d) {
              // Walks the actions in order: recorded turns true only at a Write naming renumbered
              // as candidate, and each Change checks that it already has.
              ASSERT_FALSE(d.actions.empty());
              bool recorded = false;
              for (const Action &a : d.actions) {
                if (const auto *w = std::get_if<Write>(&a))
                  recorded = w->recorded.candidate == renumbered;
                if (std::holds_alternative<Change>(a)) {
                  EXPECT_TRUE(recorded);
                }
              }
              EXPECT_TRUE(has(changes(d), StepKind::add_address,
                              renumbered.values.address));
            }},
        Row{"a refused refresh leaves the valid ours in place",
            [](Observed &o, Memory &) {
              // NetworkManager answers with gateway fe80::2 while its own ipv6.gateway is fe80::1;
              // the decision refuses, keeps ours unchanged and starts no renumbering.
              o.woke = Woke::answer;
              o.settings.manager = Manager::networkmanager;
              o.networkmanager.running = o.networkmanager.settled = true;
              o.networkmanager.claims = o.networkmanager.configured = true;
              o.networkmanager.ipv6_gateway = "fe80::1";
              Asked a;
              a.outcome = Outcome::ok;
              a.values = record("2001:db8:4f1:a7::1", "fe80::2").values;
              o.asked = a;
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_NE(said(d).find("ipv6.gateway fe80::1, not fe80::2; "
                                     "keeping ours as it is"),
                        std::string::npos);
              EXPECT_FALSE(std::get<Kept>(d.memory.state).renumbering);
            }},
        Row{"a link re-created under the same name is followed by name",
            [](Observed &o, Memory &) {
              o.kernel = with({});
              // eth0 at index 7 with none of ours on it; ours goes back onto index 7, and the
              // record follows it there.
              o.kernel.links[1].index = 7; // eth0 anew
            },
            [](const Decision &d) {
              EXPECT_TRUE(has(changes(d), StepKind::add_address,
                              ours.values.address, 7));
              ASSERT_TRUE(written(d));
              EXPECT_EQ(written(d)->ours->index, 7);
            }},
        Row{"ours changed in place (another gateway at our metric) is theirs",
            [](Observed &o, Memory &) {
              // The last route with() adds is ours' default; here it becomes one via another
              // gateway, still with our protocol and metric.
              o.kernel.routes.back() = default_of(ours, "fe80::2");
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_NE(said(d).find("someone else's now"), std::string::npos);
              EXPECT_TRUE(std::holds_alternative<mode::Theirs>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"ours changed in place (another protocol), said once only",
            [](Observed &o, Memory &m) {
              // Already Theirs, so the change of protocol must bring no further Say.
              o.kernel.routes.back().protocol = RTPROT_STATIC;
              m = kept(mode::Theirs{"before"});
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              for (const Action &a : d.actions) {
                EXPECT_FALSE(std::holds_alternative<Say>(a));
              }
            }},
        Row{"the manager's own reconfigurations are never a fight",
            [](Observed &o, Memory &m) {
              o.kernel = with({});
              o.networkd = networkd("configuring");
              std::int64_t until;
              // Seven takes and put-backs a second apart, yet with networkd configuring no backoff
              // is expected and ours goes back.
              for (int i = 0; i < 7; ++i) {
                m.fight.taken(i * 1000);
                m.fight.may_put_back(i * 1000, until);
              }
            },
            [](const Decision &d) {
              EXPECT_TRUE(
                  has(changes(d), StepKind::add_address, ours.values.address));
            }},
        Row{"a take beside the manager's signal is its own",
            [](Observed &o, Memory &m) {
              o.kernel = with({});
              o.networkd = networkd("configured");
              m.manager_word = "configured";
              // manager_signal at 9990, just before now: of the Backoff::fights takes 100 ms
              // apart, one is expected to be excused, so ours still goes back.
              o.manager_signal = 9990;
              std::int64_t until;
              for (int i = 0; i < Backoff::fights; ++i) {
                m.fight.taken(9000 + i * 100);
                m.fight.may_put_back(9000 + i * 100, until);
              }
            },
            [](const Decision &d) {
              EXPECT_TRUE(
                  has(changes(d), StepKind::add_address, ours.values.address));
              EXPECT_EQ(d.memory.excused.size(), 1u);
            }},
        Row{"a manager's signal excuses takes at a manager's pace only",
            [](Observed &o, Memory &m) {
              o.kernel = with({});
              o.networkd = networkd("configured");
              m.manager_word = "configured";
              o.manager_signal = 9990;
              // Twice Backoff::fights excuses already spent 50 ms apart, faster than a manager's
              // pace, so the signal excuses no more and backing off begins.
              for (int i = 0; i < 2 * Backoff::fights; ++i)
                m.excused.push_back(9000 + i * 50);
              std::int64_t until;
              for (int i = 0; i < Backoff::fights; ++i) {
                m.fight.taken(9000 + i * 100);
                m.fight.may_put_back(9000 + i * 100, until);
              }
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_TRUE(std::holds_alternative<mode::BackingOff>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"something else taking ours again and again is one, said as "
            "the man page says it",
            [](Observed &o, Memory &m) {
              o.kernel = with({});
              std::int64_t until;
              // Backoff::fights takes 100 ms apart with no manager: the decision backs off, and
              // its message names 5 times within 10 seconds.
              for (int i = 0; i < Backoff::fights; ++i) {
                m.fight.taken(9000 + i * 100);
                m.fight.may_put_back(9000 + i * 100, until);
              }
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_NE(said(d).find("more than 5 times within 10 seconds"),
                        std::string::npos);
              EXPECT_TRUE(std::holds_alternative<mode::BackingOff>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"someone else's default route in the way: only ours steps aside",
            [](Observed &o, Memory &) {
              // A static default route via fe80::9 at metric 100 on eth0; the only change expected
              // deletes a length-0 route, which can only be ours.
              o.kernel.routes.push_back(
                  route(In6{}, 0, "fe80::9", 2, RTPROT_STATIC, 100));
            },
            [](const Decision &d) {
              const auto c = changes(d);
              ASSERT_EQ(c.size(), 1u);
              EXPECT_EQ(c[0].kind, StepKind::del_route);
              EXPECT_EQ(c[0].length, 0);
              EXPECT_NE(said(d).find("our default route out"),
                        std::string::npos);
            }},
        Row{"the link made a bridge's port: ours out, as a start refuses",
            [](Observed &o, Memory &) {
              o.kernel.links.push_back(link(9, "br0"));
              // eth0's master is br0 at index 9.
              o.kernel.links[1].master = 9;
            },
            [](const Decision &d) {
              EXPECT_TRUE(
                  has(changes(d), StepKind::del_address, ours.values.address));
              EXPECT_NE(said(d).find("eth0 is a port of br0"),
                        std::string::npos);
            }},
        Row{"a link renamed is named as it is called now",
            [](Observed &o, Memory &) { o.kernel.links[1].name = "ens3"; },
            [](const Decision &d) {
              // A rename alone changes nothing in the kernel, but the record and the status line
              // take the new name.
              EXPECT_TRUE(changes(d).empty());
              ASSERT_TRUE(written(d));
              EXPECT_EQ(written(d)->ours->values.interface, "ens3");
              EXPECT_NE(said(d).find("STATUS=ens3: address"),
                        std::string::npos);
            }},
        Row{"a manager that does not answer: said, and ours as it was",
            [](Observed &o, Memory &) {
              o.kernel = with({});
              o.networkd = networkd("configured");
              // networkd reports an error; ours is missing yet not put back, and the mode becomes
              // Held.
              o.networkd.error = true;
              o.networkd.why = "no answer";
            },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_NE(said(d).find("cannot ask systemd-networkd: no answer"),
                        std::string::npos);
              EXPECT_TRUE(std::holds_alternative<mode::Held>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"a stop after a renumbering changed ours in place (a /128, a "
            "global gateway): ours back, the candidate's route gone",
            [](Observed &o, Memory &m) {
              // The candidate is ours' address as a /128 with a global gateway, on record; the
              // kernel has its address, ours' prefix route and its default route, and the stop
              // restores ours' address and default route.
              m = renumbering(true);
              const Record c = slash128();
              m.recorded.candidate = c;
              std::get<Kept>(m.state).renumbering->candidate = c;
              o.kernel = with({});
              o.kernel.addresses.push_back(address_of(c));
              o.kernel.routes.push_back(prefix_of(ours));
              o.kernel.routes.push_back(default_of(c, "2001:db8:4f1:a7::ff"));
              o.woke = Woke::signal;
              o.signal = SIGTERM;
            },
            [](const Decision &d) {
              const auto c = changes(d);
              EXPECT_TRUE(has(c, StepKind::add_address, ours.values.address));
              bool back = false;
              for (const Step &s : c)
                back |= s.kind == StepKind::replace_route && s.length == 0 &&
                        s.gateway == ours.values.gateway;
              EXPECT_TRUE(back);
              EXPECT_EQ(written(d), (Recorded{ours, std::nullopt}));
            }},
        Row{"a start without a record takes what the kernel marks as ours",
            [](Observed &o, Memory &m) {
              // Fresh memory and an empty record at start: ours has to be found from the kernel's
              // marks alone.
              m = Memory{};
              o.woke = Woke::start;
              o.recorded = {};
            },
            [](const Decision &d) {
              ASSERT_TRUE(written(d));
              EXPECT_EQ(written(d)->ours, ours);
              EXPECT_TRUE(std::holds_alternative<Kept>(d.memory.state));
            }},
        Row{"a start after a first try was cut: its values are ours of "
            "before, and nothing shared goes",
            [](Observed &o, Memory &m) {
              m = Memory{};
              o.woke = Woke::start;
              // The record holds only a candidate equal to ours, and the kernel's address is still
              // tentative; no route may be deleted.
              o.recorded = {std::nullopt, ours};
              o.kernel.addresses[0].flags |= IFA_F_TENTATIVE;
            },
            [](const Decision &d) {
              ASSERT_TRUE(written(d));
              EXPECT_EQ(written(d)->ours, ours);
              for (const Step &s : changes(d))
                EXPECT_NE(s.kind, StepKind::del_route);
            }},
        Row{"carrier lost: the status says ours is not usable",
            [](Observed &o, Memory &) { o.kernel.links[1].flags = IFF_UP; },
            [](const Decision &d) {
              EXPECT_TRUE(changes(d).empty());
              EXPECT_NE(said(d).find("not usable: no carrier"),
                        std::string::npos);
              EXPECT_EQ(said(d).find("set with ip"), std::string::npos);
            }},
        Row{"a restart while networkd has the link failed: ours out",
            [](Observed &o, Memory &m) {
              m = Memory{};
              o.woke = Woke::start;
              o.recorded = {ours, std::nullopt};
              // A restart with ours on record while networkd reports the link failed: ours goes
              // out, the mode becomes Out, and READY=1 is still sent.
              o.networkd = networkd("failed");
            },
            [](const Decision &d) {
              EXPECT_TRUE(
                  has(changes(d), StepKind::del_address, ours.values.address));
              EXPECT_NE(said(d).find("READY=1"), std::string::npos);
              EXPECT_TRUE(std::holds_alternative<mode::Out>(
                  std::get<Kept>(d.memory.state).mode));
            }},
        Row{"a restart while NetworkManager has the link only externally: "
            "all of ours out",
            [](Observed &o, Memory &m) {
              m = Memory{};
              o.woke = Woke::start;
              o.recorded = {ours, std::nullopt};
              o.networkd.running = false;
              o.networkmanager.running = o.networkmanager.settled = true;
              // All three of with()'s parts go: the address, the prefix route and the default
              // route.
              o.networkmanager.claims = o.networkmanager.external = true;
              o.networkmanager.state = "connected (externally)";
            },
            [](const Decision &d) {
              const auto c = changes(d);
              EXPECT_TRUE(has(c, StepKind::del_address, ours.values.address));
              EXPECT_EQ(c.size(), 3u);
            }}));

// Moving ours to another link, the same address: our default route of
// before is at the new one's place, and is moved there in one step.
TEST(Decide, MovingOursToAnotherLinkReplacesOurRoutes) {
  Observed o;
  o.woke = Woke::answer;
  o.kernel = with({ours});
  o.locked = true;
  Memory m;
  m.recorded.ours = ours;
  m.state = Asking{};
  Asked a;
  a.outcome = Outcome::ok;
  a.values = ours.values;
  a.values.interface = "eth1";
  o.asked = a;
  // An answer moving ours to eth1 takes the memory to Trying before anything changes in the
  // kernel.
  Decision d = decide(o, m, 0);
  ASSERT_TRUE(std::holds_alternative<Trying>(d.memory.state));
  o.woke = Woke::timer; // the next pass, the managers asked about eth1
  o.asked.reset();
  d = decide(o, d.memory, 0);
  // The address is added on index 3 and the default route replaced there, never added.
  const auto c = changes(d);
  EXPECT_TRUE(has(c, StepKind::add_address, ours.values.address, 3));
  EXPECT_TRUE(has(c, StepKind::replace_route, any, 3));
  EXPECT_FALSE(has(c, StepKind::add_route, any));
  EXPECT_EQ(written(d)->candidate->index, 3);
}

// An upgrade from a release that handed ours to networkd in runtime files:
// once the service has answered, they are handed back once, before any
// change; without them, nothing is.
TEST(Decide, AnEarlierReleasesNetworkdFilesAreHandedOverOnce) {
  Observed o;
  o.woke = Woke::timer;
  o.kernel = with({ours});
  o.locked = true;
  o.networkd = networkd("configured");
  o.earlier = Earlier{};
  o.earlier_files = true;
  Memory m;
  // Trying with ours as its record, from which the hand-over is decided.
  m.state = Trying{ours, 15000, false, false};
  const auto hands_over = [](const Decision &d) {
    return std::any_of(d.actions.begin(), d.actions.end(), [](const Action &a) {
      return std::holds_alternative<HandOver>(a);
    });
  };
  Decision d = decide(o, m, 0);
  EXPECT_TRUE(hands_over(d));
  EXPECT_TRUE(changes(d).empty());
  // The memory of the first pass remembers the hand-over, so a pass 100 ms later does not repeat
  // it.
  d = decide(o, d.memory, 100);
  EXPECT_FALSE(hands_over(d));
  o.earlier_files = false;
  // From the same start memory but with no files, nothing is handed over.
  EXPECT_FALSE(hands_over(decide(o, m, 0)));
}

// Done, the next look is no later than the refresh.
TEST(Decide, ARestartLooksAgainByTheRefresh) {
  Observed o;
  o.woke = Woke::start;
  o.kernel = with({ours});
  o.recorded.ours = ours;
  o.settings.refresh_ms = 2000;
  // With now 0 and a refresh of 2000 ms, the next wake is expected at 2000.
  const Decision d = decide(o, Memory{}, 0);
  ASSERT_TRUE(std::holds_alternative<Kept>(d.memory.state));
  EXPECT_EQ(d.wake, 2000);
}

// --remove: what the record names, and without it, what the kernel marks.
TEST(Removal, TheRecordGoneTakesExactlyWhatIsMarkedOurs) {
  // Beside ours: renumbered's address with protocol 0, so unmarked, and a static route at our
  // metric; exactly ours' three parts go, routes before the address.
  Kernel k = with({ours});
  Address theirs = address_of(renumbered);
  theirs.protocol = 0;
  k.addresses.push_back(theirs);
  k.routes.push_back(
      route(in6("2001:db8:9::"), 64, nullptr, 2, RTPROT_STATIC, our_metric));
  const auto steps = removal(k, {});
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_TRUE(has(steps, StepKind::del_address, ours.values.address));
  EXPECT_TRUE(has(steps, StepKind::del_route, any));
  EXPECT_FALSE(has(steps, StepKind::del_address, renumbered.values.address));
  EXPECT_EQ(steps.back().kind, StepKind::del_address); // routes first
}

TEST(Removal, TakesMarkedOursBesideTheRecord) {
  // The record removed, then new values recorded: the old marked address
  // goes too.
  const auto steps = removal(with({ours}), {renumbered, std::nullopt});
  EXPECT_TRUE(has(steps, StepKind::del_address, ours.values.address));
}

TEST(Removal, TakesACandidateToo) {
  Kernel k = with({ours, renumbered});
  // The record's ours and its candidate are both removed.
  const auto steps = removal(k, {ours, renumbered});
  EXPECT_TRUE(has(steps, StepKind::del_address, ours.values.address));
  EXPECT_TRUE(has(steps, StepKind::del_address, renumbered.values.address));
}

// The executor against a port that has ours in place and recorded, and
// whose first wait brings a signal.
struct StillPort : Port {
  // signal is what wait delivers; ended_by and asked_managers count what the executor did with it.
  int signal = 0, ended_by = 0, asked_managers = 0;
  std::string said;
  // A fixed clock, so every deadline is measured from 1000.
  std::int64_t now() override { return 1000; }
  bool open(std::string &) override { return true; }
  bool keeper_lock(bool) override { return true; }
  // Every wait reports the chosen signal at once.
  void wait(std::int64_t, const std::optional<Record> &, Observed &o) override {
    o.woke = Woke::signal;
    o.signal = signal;
  }
  int read(Kernel &k) override {
    k = with({ours});
    return 0;
  }
  void managers(const Settings &, const Record &, ManagerState &,
                ManagerState &) override {
    ++asked_managers;
  }
  int change(const Step &) override { return 0; }
  bool lock(bool) override { return true; }
  bool read_record(const Kernel &, Recorded &r, std::string &) override {
    r.ours = ours;
    return true;
  }
  bool write_record(const Recorded &, std::string &) override { return true; }
  std::optional<Earlier> earlier() override { return std::nullopt; }
  void forget_earlier() override {}
  bool earlier_files() override { return false; }
  void hand_over() override {}
  void ask() override {}
  void say(const std::string &text, bool) override { said += text + "\n"; }
  void notify(const std::string &) override {}
  std::uint64_t draw() override { return 0; }
  void end_by(int s) override { ended_by = s; }
};

TEST(Executor, EveryStopSignalIsAStopAndNoneNeverAsksTheBus) {
  // With Manager::none each stop signal gives exit 0, ends by that same signal and never asks the
  // managers; default Settings do ask at least once.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    StillPort port;
    port.signal = signal;
    Settings s;
    s.manager = Manager::none;
    EXPECT_EQ(execute(port, s, false), 0);
    EXPECT_EQ(port.ended_by, signal);
    EXPECT_NE(port.said.find("stopped; ours stays on eth0"), std::string::npos)
        << port.said;
    EXPECT_EQ(port.asked_managers, 0);
  }
  StillPort port;
  port.signal = SIGTERM;
  execute(port, Settings{}, false);
  EXPECT_GT(port.asked_managers, 0);
}

} // namespace
