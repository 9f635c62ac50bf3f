// The keeper against a simulated world: random sequences of the world's
// events (the kernel, the managers, the service, the administrator), the
// real executor and decide carrying out what they make of it, and the
// invariants checked after every step. Prints how often each state of
// decide was reached.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include "model/sim_port.h"

namespace {

// decide, as the executor calls it: the test links with --wrap so that
// each call's state is counted and checked on its way.
std::map<std::string, long> reached;

std::string state_name(const Memory &m) {
  static const char *states[] = {"Starting", "Asking", "Retrying", "Trying",
                                 "Kept"};
  static const char *modes[] = {"InPlace",  "Held",   "Out",   "BackingOff",
                                "DadRetry", "Theirs", "Failed"};
  std::string s = states[m.state.index()];
  if (auto *k = std::get_if<Kept>(&m.state)) {
    s += std::string(".") + modes[k->mode.index()];
    if (k->renumbering)
      s += k->renumbering->begun ? "+renumbering(begun)" : "+renumbering";
  }
  return s;
}

World *current = nullptr;

} // namespace

Decision
real_decide(const Observed &, const Memory &,
            std::int64_t) __asm__("__real__Z6decideRK8ObservedRK6Memoryl");
Decision
wrap_decide(const Observed &, const Memory &,
            std::int64_t) __asm__("__wrap__Z6decideRK8ObservedRK6Memoryl");
Decision wrap_decide(const Observed &o, const Memory &m, std::int64_t now) {
  Decision d = real_decide(o, m, now);
  ++reached[state_name(m)];
  if (current && ++current->decisions > 100) {
    current->faults.push_back("decides again and again without waiting: " +
                              state_name(d.memory));
    throw Killed{};
  }
  if (current) {
    // The back-off starts only where someone other than the manager took
    // ours away again and again: each new hold, at its start.
    auto *is = std::get_if<Kept>(&d.memory.state);
    auto *off = is ? std::get_if<mode::BackingOff>(&is->mode) : nullptr;
    if (off && off->until != current->backoff_until) {
      current->backoff_until = off->until;
      // A hold may start again on one taking before a quiet spell forgave
      // the fight.
      constexpr std::int64_t back = Backoff::quiet + Backoff::window;
      int others = 0;
      for (std::int64_t t : current->taken_by_others)
        others += t >= now - back;
      if (others < 2)
        current->faults.push_back("backs off with " + std::to_string(others) +
                                  " takings by others in the last " +
                                  std::to_string(back / 1000) + " s");
    }
  }
  return d;
}

namespace {

constexpr std::int64_t quiet = 20000; // a quiet world settles within this

Values service_values(int n) {
  switch (n) {
  case 1: // another address in the same /64
    return values("eth0", "2001:db8:0:1::11", 64, "fe80::1");
  case 2: // another /64
    return values("eth0", "2001:db8:0:2::10", 64, "fe80::1");
  case 3: // a new gateway
    return values("eth0", "2001:db8:0:1::10", 64, "fe80::2");
  case 4: // a /128 behind a global gateway
    return values("eth0", "2001:db8:0:1::10", 128, "2001:db8:0:1::1");
  case 5: // another link, the same address
    return values("eth1", "2001:db8:0:1::10", 64, "fe80::1");
  default:
    return values("eth0", "2001:db8:0:1::10", 64, "fe80::1");
  }
}

struct Model {};
using Command = rc::state::Command<Model, World>;

// Inside the property the events' fields are drawn; a row of the table
// sets them by hand.
bool drawing = false;
template <class T> T pick(rc::Gen<T> gen, T otherwise = T()) {
  return drawing ? *gen : otherwise;
}

// Every event comes after a pause, mostly short.
struct Event : Command {
  std::int64_t dt = pick(rc::gen::weightedOneOf<std::int64_t>(
      {{6, rc::gen::inRange<std::int64_t>(0, 200)},
       {4, rc::gen::inRange<std::int64_t>(200, 5000)},
       {1, rc::gen::inRange<std::int64_t>(5000, 90000)}}));
  void show(std::ostream &os) const override { os << "+" << dt << "ms "; }
};

int eth0(World &w) { return w.index("eth0"); }

struct Pause : Event {
  void run(const Model &, World &) const override {}
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "pause";
  }
};

struct Carrier : Event {
  bool on = pick(rc::gen::arbitrary<bool>());
  void run(const Model &, World &w) const override {
    w.kernel.set_carrier(eth0(w), on);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "carrier " << (on ? "on" : "off");
  }
};

struct LinkSet : Event {
  bool up = pick(rc::gen::arbitrary<bool>());
  void run(const Model &, World &w) const override {
    w.kernel.set_up(eth0(w), up, Who::other);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "ip link set eth0 " << (up ? "up" : "down");
  }
};

// A NIC detached and attached again: a new index under the same name.
struct Recreate : Event {
  void run(const Model &, World &w) const override {
    w.kernel.remove_link(eth0(w));
    int i = w.kernel.add_link("eth0");
    w.kernel.set_up(i, true, Who::other);
    w.networkd.link_added(i, "eth0", w.now());
    if (w.nm.devices.count("eth0"))
      w.nm.activate("eth0", w.now());
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "eth0 re-created";
  }
};

struct DisableIpv6 : Event {
  bool on = pick(rc::gen::arbitrary<bool>());
  void run(const Model &, World &w) const override {
    w.kernel.set_disable_ipv6(eth0(w), on);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "disable_ipv6=" << on;
  }
};

struct Duplicate : Event {
  bool on = pick(rc::gen::arbitrary<bool>());
  void run(const Model &, World &w) const override {
    w.kernel.duplicates.clear();
    if (on)
      w.kernel.duplicates.push_back(w.service.values.address);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << (on ? "a neighbour takes the address" : "no duplicate");
  }
};

// Someone deletes ours, or events are lost while it goes.
struct TakeOurs : Event {
  int what = pick(rc::gen::inRange(0, 3));
  bool lost = pick(rc::gen::weightedOneOf<bool>(
      {{4, rc::gen::just(false)}, {1, rc::gen::just(true)}}));
  void run(const Model &, World &w) const override {
    auto events = w.kernel.events;
    bool took = false;
    // Over copies: a delete changes the kernel's lists.
    const auto addrs = w.kernel.addrs;
    const auto routes = w.kernel.routes;
    for (auto a : addrs)
      if (a.who == Who::keeper && what == 0)
        took |= !w.kernel.del_address(Who::other, a.a.index, a.a.local,
                                      a.a.prefix_length);
    for (auto r : routes)
      if (r.who == Who::keeper && (what == 1) == (r.r.dst_length == 0) &&
          what != 0)
        took |= !w.kernel.del_route(Who::other, r.r.table, r.r.dst,
                                    r.r.dst_length, r.r.metric, r.r.protocol,
                                    r.r.hops[0].index, nullptr);
    if (took)
      w.taken_by_others.push_back(w.now());
    if (lost) {
      w.kernel.events = events;
      w.kernel.lost = true;
      ++w.kernel.events;
    }
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {"address", "default route", "prefix route"};
    os << "someone deletes our " << n[what] << (lost ? ", events lost" : "");
  }
};

// Someone takes ours away as soon as it is back, again and again.
struct Fight : TakeOurs {
  void show(std::ostream &os) const override {
    os << "6 times 400 ms apart: ";
    TakeOurs::show(os);
  }
};

// Someone else's copy of the service's address.
struct Copy : Event {
  int how = pick(rc::gen::inRange(0, 3));
  void run(const Model &, World &w) const override {
    Address a;
    a.local = w.service.values.address;
    a.prefix_length = 64;
    a.valid = a.preferred = forever;
    a.index = how == 0 ? w.index("eth1") : eth0(w);
    if (how == 1)
      a.prefix_length = 48;
    if (how == 2)
      a.valid = a.preferred = 3600;
    w.kernel.add_address(Who::other, a, false);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {"on eth1", "/48 on eth0", "with lifetimes"};
    os << "someone adds a copy of the address " << n[how];
  }
};

// ip route replace at our metric: someone else's route now.
struct ReplaceInPlace : Event {
  bool other_gateway = pick(rc::gen::arbitrary<bool>());
  void run(const Model &, World &w) const override {
    Route r;
    r.table = main_table;
    r.protocol = RTPROT_STATIC;
    r.type = RTN_UNICAST;
    r.metric = our_metric;
    r.hops = {
        Hop{eth0(w), true, *parse_in6(other_gateway ? "fe80::99" : "fe80::1")}};
    w.kernel.add_route(Who::other, r, true);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "ip route replace default metric 1023 proto static via "
       << (other_gateway ? "fe80::99" : "fe80::1");
  }
};

// Someone else's default route.
struct OtherDefault : Event {
  int which = pick(rc::gen::inRange(0, 3));
  void run(const Model &, World &w) const override {
    Route r;
    r.table = main_table;
    r.type = RTN_UNICAST;
    r.protocol = RTPROT_STATIC;
    if (which == 0) { // on another link
      r.metric = 1024;
      r.hops = {Hop{w.index("eth1"), true, *parse_in6("fe80::7")}};
    } else if (which == 1) { // winning over ours
      r.metric = 512;
      r.hops = {Hop{eth0(w), true, *parse_in6("fe80::2")}};
    } else { // a router's, through a nexthop object, losing to ours
      r.metric = 1024;
      r.protocol = RTPROT_RA;
      if (w.kernel.nexthops.empty())
        w.kernel.nexthops.push_back(
            Nexthop{7, Hop{eth0(w), true, *parse_in6("fe80::1")}, false, {}});
      r.nexthop_id = 7;
    }
    w.kernel.add_route(Who::other, r, false);
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {"on eth1", "metric 512 via fe80::2",
                              "a router's, nexthop object"};
    os << "someone adds a default route " << n[which];
  }
};

// The administrator takes back what they added.
struct Clean : Event {
  void run(const Model &, World &w) const override {
    for (auto r : w.kernel.routes)
      if (r.who == Who::other && r.r.protocol != RTPROT_KERNEL)
        w.kernel.del_route(Who::other, r.r.table, r.r.dst, r.r.dst_length,
                           r.r.metric, r.r.protocol,
                           r.r.hops.empty() ? 0 : r.r.hops[0].index, nullptr);
    for (auto a : w.kernel.addrs)
      if (a.who == Who::other)
        w.kernel.del_address(Who::other, a.a.index, a.a.local,
                             a.a.prefix_length);
    w.kernel.nexthops.clear();
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "the administrator takes theirs away";
  }
};

struct Stop : Event {
  void run(const Model &, World &w) const override { w.signal = SIGTERM; }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "systemctl restart";
  }
};

struct Kill : Event {
  int after = pick(rc::gen::inRange(0, 4)); // changes; 0: while it waits
  void run(const Model &, World &w) const override {
    if (after == 0)
      w.kill = true;
    else
      w.kill_after = after;
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "SIGKILL "
       << (after ? "after " + std::to_string(after) + " changes"
                 : "while it waits");
  }
};

struct RemoveRecord : Event {
  void run(const Model &, World &w) const override {
    if (!w.record.empty()) {
      // What an earlier removal lost stays lost.
      if (w.lost_record)
        w.lost_before.push_back(*w.lost_record);
      w.lost_record = w.record;
    }
    w.record = {};
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    os << "the record removed";
  }
};

struct Networkd : Event {
  int what = pick(rc::gen::inRange(0, 6));
  void run(const Model &, World &w) const override {
    int i = eth0(w);
    switch (what) {
    case 0: {
      // A reconfigure takes ours: the manager's own doing.
      w.networkd.reconfigure(w.kernel, i, w.now());
      break;
    }
    case 1:
      w.networkd.fail(i);
      break;
    case 2:
      w.networkd.reconfigure(w.kernel, i, w.now()); // back from failed
      break;
    case 3:
      w.networkd.answering = !w.networkd.answering;
      break;
    case 4:
      w.networkd.state[i] =
          w.networkd.state[i] == "unmanaged" ? "configured" : "unmanaged";
      break;
    case 5:
      w.networkd.state[i] = "linger";
      break;
    }
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {
        "networkctl reconfigure",          "networkd fails eth0",
        "networkd configures eth0 again",  "networkd stops/resumes answering",
        "networkd unmanages/manages eth0", "networkd lingers on eth0"};
    os << n[what];
  }
};

struct NetworkManager : Event {
  int what = pick(rc::gen::inRange(0, 8));
  void run(const Model &, World &w) const override {
    auto it = w.nm.devices.find("eth0");
    if (it == w.nm.devices.end())
      return;
    auto &d = it->second;
    switch (what) {
    case 0:
      w.nm.deactivate(w.kernel, "eth0");
      break;
    case 1:
      w.nm.activate("eth0", w.now());
      break;
    case 2:
      w.nm.reapply(w.kernel, "eth0");
      break;
    case 3:
      d.never_default = !d.never_default;
      break;
    case 4:
      d.gateway = d.gateway.empty() ? "fe80::1" : "";
      break;
    case 5:
      d.external = !d.external;
      break;
    case 6:
      d.method = d.method == "manual" ? "disabled" : "manual";
      break;
    case 7:
      w.nm.answering = !w.nm.answering;
      break;
    }
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {"nmcli device disconnect",
                              "nmcli device connect",
                              "nmcli device reapply",
                              "never-default toggled",
                              "ipv6.gateway fe80::1 toggled",
                              "external toggled",
                              "ipv6.method disabled toggled",
                              "NetworkManager stops/resumes answering"};
    os << n[what];
  }
};

struct Service : Event {
  int mode = pick(rc::gen::inRange(0, 5));
  int values = pick(rc::gen::weightedOneOf<int>(
      {{3, rc::gen::just(0)}, {2, rc::gen::inRange(1, 6)}}));
  std::int64_t delay = pick(rc::gen::inRange<std::int64_t>(0, 3000));
  void run(const Model &, World &w) const override {
    w.service.mode = static_cast<SimService::Mode>(mode);
    w.service.values = service_values(values);
    w.service.delay = delay;
  }
  void show(std::ostream &os) const override {
    Event::show(os);
    static const char *n[] = {"answers", "404", "503", "is silent",
                              "refuses connections"};
    os << "the service " << n[mode] << " (values " << values << ", " << delay
       << " ms)";
  }
};

// The ground truth of who may have ours in: the manager's view as the
// world has it, by the documented rules.
bool allowed(World &w, const Settings &s, const Record &r) {
  Kernel k = w.kernel.read();
  ManagerState nd = w.networkd.ask(r.index);
  ManagerState nm = w.nm.ask(r.values.interface);
  Verdict v = follow(s.manager, nd, nm, k.link(r.index), r.values.interface);
  if (v.lead == Lead::out)
    return false;
  if (v.manager == Manager::networkmanager && nm_bars(nm, r))
    return false;
  return true;
}

bool any_ours(const World &w) {
  for (const auto &a : w.kernel.addrs)
    if (a.who == Who::keeper)
      return true;
  for (const auto &r : w.kernel.routes)
    if (r.who == Who::keeper)
      return true;
  return false;
}

// Everything of ours in the kernel is in the record (or was, when someone
// removed the record), and nothing of anyone else's was touched.
void check_kernel(World &w, const char *after) {
  auto named = [&](auto match) {
    for (const Recorded *r :
         {&w.record, w.lost_record ? &*w.lost_record : nullptr})
      if (r && ((r->ours && match(*r->ours)) ||
                (r->candidate && match(*r->candidate))))
        return true;
    for (const Recorded &r : w.lost_before)
      if ((r.ours && match(*r.ours)) || (r.candidate && match(*r.candidate)))
        return true;
    return false;
  };
  for (const auto &a : w.kernel.addrs)
    if (a.who == Who::keeper && !named([&](const Record &r) {
          return r.index == a.a.index && r.values.address == a.a.local &&
                 r.values.prefix_length == a.a.prefix_length;
        }))
      w.faults.push_back(std::string("after ") + after + ": address " +
                         a.a.local.text() + " of ours is in no record");
  for (const auto &rt : w.kernel.routes)
    if (rt.who == Who::keeper && !named([&](const Record &r) {
          return our_default_route(rt.r, r) || our_prefix_route(rt.r, r);
        }))
      w.faults.push_back(
          std::string("after ") + after + ": route " + rt.r.dst.text() + "/" +
          std::to_string(rt.r.dst_length) + " of ours is in no record");
  for (const auto &t : w.kernel.touched_others)
    w.faults.push_back(std::string("after ") + after + ": changed " + t +
                       ", someone else's");
  w.kernel.touched_others.clear();
}

// A refresh whose new values NetworkManager's applied settings refuse
// leaves the valid ours as it was.
void check_refusal(World &w, const Settings &s) {
  if (w.changes.empty() || !w.record.ours || !w.nm.running)
    return;
  const World::Done &c = w.changes.back();
  const Record &ours = *w.record.ours;
  Record next{ours.index, w.service.values};
  if (c.error || next.values == ours.values ||
      (c.step.kind != StepKind::del_address &&
       c.step.kind != StepKind::del_route) ||
      c.step.index != ours.index || !allowed(w, s, ours) ||
      !nm_bars(w.nm.ask(ours.values.interface), next))
    return;
  for (const auto &a : w.kernel.addrs)
    if (a.who != Who::keeper && a.a.local == ours.values.address)
      return; // a copy stands in the way: out is right
  for (const auto &r : w.kernel.routes)
    if (r.who == Who::other && r.r.dst_length == 0)
      return; // so may someone else's default route
  if (!w.kernel.duplicates.empty())
    return; // and a failed DAD
  bool part =
      c.step.kind == StepKind::del_address
          ? c.step.address == ours.values.address
          : (c.step.length == 0 && c.step.gateway == ours.values.gateway);
  if (part)
    w.faults.push_back("a refused refresh took the valid ours out: " +
                       c.step.text(w.kernel.read()));
}

// No change twice for one event: within one wake, each step once.
void check_changes(World &w) {
  std::map<std::uint64_t, std::vector<Step>> by_wake;
  std::map<std::uint64_t, bool> failed;
  for (const auto &c : w.changes) {
    if (c.error)
      failed[c.epoch] = true;
    if (c.error || failed[c.epoch]) // a take-back of a failed change
      continue;
    auto &seen = by_wake[c.epoch];
    for (const Step &s : seen) {
      if (s == c.step)
        w.faults.push_back("the same change twice after one event: " +
                           c.step.text(w.kernel.read()));
      Step undo = s;
      undo.kind = s.kind == StepKind::add_address ? StepKind::del_address
                  : s.kind == StepKind::add_route ? StepKind::del_route
                                                  : s.kind;
      if (undo.kind != s.kind && undo == c.step)
        w.faults.push_back("puts in and takes out after one event: " +
                           c.step.text(w.kernel.read()));
    }
    seen.push_back(c.step);
  }
  // Nothing taken out and put back with nothing new in the world between.
  for (std::size_t i = 0; i < w.changes.size(); ++i) {
    const auto &out = w.changes[i];
    if (out.error ||
        (out.step.kind != StepKind::del_address &&
         out.step.kind != StepKind::del_route) ||
        std::count(w.dad_wakes.begin(), w.dad_wakes.end(), out.epoch))
      continue; // a retry after a failed DAD is no flap
    for (std::size_t j = i + 1; j < w.changes.size(); ++j) {
      const auto &in = w.changes[j];
      Step back = in.step;
      if (back.kind == StepKind::add_address)
        back.kind = StepKind::del_address;
      else if (back.kind == StepKind::add_route)
        back.kind = StepKind::del_route;
      if (in.error || in.epoch == out.epoch || !(back == out.step))
        continue;
      const bool stirred =
          std::any_of(w.stirs.begin(), w.stirs.end(),
                      [&](std::int64_t t) { return t > out.at && t <= in.at; });
      const bool started =
          std::any_of(w.starts.begin(), w.starts.end(),
                      [&](std::size_t n) { return n > i && n <= j; });
      if (!stirred && !started)
        w.faults.push_back("takes out and puts back with nothing new between "
                           "(" +
                           std::to_string(out.at) + " to " +
                           std::to_string(in.at) +
                           " ms): " + in.step.text(w.kernel.read()));
      break;
    }
  }
}

// Once the world has been quiet for a while: ours only where the manager
// allows it, a status that says what is so, and nothing that flaps.
void probe(World &w, const Settings &s) {
  if (!w.running || w.now() - w.stirred < quiet)
    return;
  if (!w.status.size() && !w.once) // --once tells systemd nothing
    w.faults.push_back("no status after a quiet spell");
  // The status says whether ours is in place: the in-place line exactly
  // when ours is whole and usable.
  std::string detail;
  const Kernel k = w.kernel.read();
  const std::optional<Record> &ours = w.record.ours   ? w.record.ours
                                      : w.lost_record ? w.lost_record->ours
                                                      : w.record.ours;
  // Whole: a usable ours missing its prefix route is not in place.
  const auto missing = [&](const Record &r) {
    const auto steps = converge(k, r, r, std::nullopt);
    return std::any_of(steps.begin(), steps.end(), [](const Step &st) {
      return st.kind != StepKind::del_address && st.kind != StepKind::del_route;
    });
  };
  const bool in_place =
      ours && usable(k, *ours, detail) == Usable::yes && !missing(*ours) &&
      std::any_of(
          w.kernel.addrs.begin(), w.kernel.addrs.end(),
          [](const SimKernel::Addr &a) { return a.who == Who::keeper; });
  if (!w.once &&
      in_place != (w.status.find("set with ip") != std::string::npos))
    w.faults.push_back("the status says \"" + w.status + "\" while ours is " +
                       (in_place ? "in place" : "not in place"));
  if (w.record.ours && any_ours(w) && !allowed(w, s, *w.record.ours))
    w.faults.push_back("ours in while the manager does not allow it: " +
                       w.networkd.ask(w.record.ours->index).state + " " +
                       w.nm.ask(w.record.ours->values.interface).state);
  std::vector<Step> seen;
  for (const auto &c : w.changes) {
    if (c.error || c.at <= w.stirred + rules::wait_limit)
      continue;
    bool del = c.step.kind == StepKind::del_address ||
               c.step.kind == StepKind::del_route;
    if ((del && w.kernel.duplicates.empty()) ||
        std::find(seen.begin(), seen.end(), c.step) != seen.end())
      w.faults.push_back("flaps in a quiet world: " +
                         c.step.text(w.kernel.read()));
    seen.push_back(c.step);
  }
}

using Commands = std::vector<std::shared_ptr<const Command>>;

struct Start {
  int manager = 0; // networkd, NetworkManager, none
  bool once = false;
  bool earlier = false; // a release before 1.4.0 left its address
};

// One life of the world under the unit: the events at their times, the
// keeper started, stopped, killed and started again, a quiet spell, a
// stop, then --remove. Returns the invariants broken, and what happened.
std::vector<std::string> run_world(const Start &setup,
                                   const Commands &commands) {
  World w;
  w.once = setup.once;
  Settings settings;
  settings.refresh_ms = 20000;
  int e0 = w.kernel.add_link("eth0"), e1 = w.kernel.add_link("eth1");
  w.kernel.set_up(e0, true, Who::other);
  w.kernel.set_up(e1, true, Who::other);
  w.service.values = service_values(0);
  if (setup.manager == 0) {
    w.networkd.link_added(e0, "eth0", 0);
    w.networkd.link_added(e1, "eth1", 0);
  } else {
    w.networkd.running = false;
    if (setup.manager == 1) {
      w.nm.running = true;
      w.nm.devices["eth0"];
      w.nm.activate("eth0", 0);
    }
  }
  if (setup.earlier) {
    Address a;
    a.index = e0;
    a.local = w.service.values.address;
    a.prefix_length = 64;
    a.flags = IFA_F_NOPREFIXROUTE;
    a.valid = a.preferred = forever;
    // It ran in the boot's first second, before the keeper and anything
    // of anyone else's.
    w.kernel.add_address(Who::earlier, a, false);
    w.kernel.addrs.back().a.created = 50;
    w.earlier = Earlier{0, 99};
  }
  w.advance(1000);
  w.kernel.events = 0;

  std::int64_t at = w.now();
  auto look = [&settings](World &w) { probe(w, settings); };
  for (const auto &c : commands) {
    const auto *e = static_cast<const Event *>(c.get());
    if (e->dt > quiet)
      w.script.push_back({at + quiet, look, "quiet", true});
    at += e->dt;
    std::ostringstream name;
    c->show(name);
    // A fight: the same taking again and again, 400 ms apart.
    const int times = dynamic_cast<const Fight *>(e) ? 6 : 1;
    for (int i = 0; i < times; ++i)
      w.script.push_back(
          {at + 400 * i, [c](World &w) { c->run(Model{}, w); }, name.str()});
    at += 400 * (times - 1);
  }
  // Then a quiet spell, looked at, and a stop.
  w.script.push_back({at + quiet + rules::wait_limit, look, "quiet", true});
  w.script.push_back({at + quiet + rules::wait_limit + 1,
                      [](World &w) { w.signal = SIGTERM; }, "stop"});
  w.check = [&settings](World &w, const char *after) {
    check_kernel(w, after);
    if (std::string(after) == "a change")
      check_refusal(w, settings);
  };
  current = &w;

  // The unit: started, restarted after a stop or a SIGKILL.
  while (!w.done()) {
    SimPort port(w);
    w.asking = false;
    w.signal = 0;
    w.running = true;
    ++w.epoch; // a start is an event of its own
    // A new run cannot know what a killed one was undoing: what it puts
    // back of that is no flap.
    w.starts.push_back(w.changes.size());
    try {
      // A refusal ends the run, and the unit stays failed until started
      // again.
      execute(port, settings, setup.once);
      w.running = false;
      check_kernel(w, "the keeper's end");
      w.idle();
      continue;
    } catch (const Killed &) {
    } catch (const Ended &) {
    }
    w.running = false;
    check_kernel(w, "the keeper's end");
  }
  check_changes(w);

  // --remove takes exactly ours away.
  SimPort port(w);
  w.kill = false;
  w.kill_after = -1;
  w.check = nullptr;
  remove(port);
  check_kernel(w, "--remove");
  for (const auto &a : w.kernel.addrs)
    if (a.who == Who::keeper)
      w.faults.push_back("--remove left our address " + a.a.local.text());
  for (const auto &r : w.kernel.routes)
    if (r.who == Who::keeper)
      w.faults.push_back("--remove left our route " + r.r.dst.text() + "/" +
                         std::to_string(r.r.dst_length));
  current = nullptr;

  std::vector<std::string> out = w.faults;
  if (!w.faults.empty()) {
    for (const auto &e : w.script)
      if (!e.probe)
        out.push_back("  at " + std::to_string(e.at) + " ms: " + e.name);
    const Kernel k = w.kernel.read();
    static const char *kinds[] = {"add",     "own", "del", "add",
                                  "replace", "del", "set", "set"};
    for (const auto &c : w.changes)
      out.push_back("  at " + std::to_string(c.at) +
                    " ms the keeper: " + kinds[static_cast<int>(c.step.kind)] +
                    " " + c.step.text(k) +
                    (c.error ? " (" + std::string(strerror(c.error)) + ")"
                             : std::string()));
    out.push_back("  status: " + w.status);
  }
  return out;
}

} // namespace

TEST(Model, invariants_hold) {
  bool ok = rc::check("the keeper against the simulated world", [] {
    Start setup;
    setup.manager = *rc::gen::inRange(0, 3);
    setup.once = *rc::gen::weightedOneOf<bool>(
        {{9, rc::gen::just(false)}, {1, rc::gen::just(true)}});
    setup.earlier = *rc::gen::weightedOneOf<bool>(
        {{7, rc::gen::just(false)}, {1, rc::gen::just(true)}});
    drawing = true;
    const auto commands = *rc::state::gen::commands(
        Model{},
        rc::state::gen::execOneOfWithArgs<
            Pause, Carrier, LinkSet, Recreate, DisableIpv6, Duplicate, TakeOurs,
            TakeOurs, Fight, Copy, ReplaceInPlace, OtherDefault, Clean, Clean,
            Stop, Kill, RemoveRecord, Networkd, Networkd, NetworkManager,
            NetworkManager, Service, Service>());
    drawing = false;
    const auto faults = run_world(setup, commands);
    for (const auto &f : faults)
      RC_LOG() << f << "\n";
    RC_ASSERT(faults.empty());
  });

  std::printf("states of decide reached:\n");
  for (const auto &[name, count] : reached)
    std::printf("  %-40s %ld\n", name.c_str(), count);
  EXPECT_TRUE(ok);
  // The generator reaches every state and every mode of Kept.
  for (const char *state :
       {"Starting", "Asking", "Retrying", "Trying", "Kept.InPlace", "Kept.Held",
        "Kept.Out", "Kept.BackingOff", "Kept.DadRetry", "Kept.Theirs",
        "Kept.Failed", "+renumbering"}) {
    long n = 0;
    for (const auto &[name, count] : reached)
      n += name.find(state) != std::string::npos ? count : 0;
    EXPECT_GT(n, 0) << state << " never reached";
  }
}

// What the model found, shrunk, as rows.
template <class C> std::shared_ptr<C> at(std::int64_t dt) {
  auto c = std::make_shared<C>();
  c->dt = dt;
  return c;
}

TEST(Model, rows) {
  struct Row {
    const char *what;
    Start setup;
    std::function<Commands()> events;
  };
  const Row rows[] = {
      {"renumbering to a /128 of the same address whose DAD fails, then a "
       "stop",
       {},
       [] {
         auto service = at<Service>(5000);
         service->values = 4;
         auto duplicate = at<Duplicate>(0);
         duplicate->on = true;
         return Commands{service, duplicate};
       }},
      {"the record removed, new values, SIGKILL: the old marked address stays "
       "where --remove does not look",
       {},
       [] {
         auto service = at<Service>(35);
         service->values = 1;
         service->delay = 647;
         return Commands{at<RemoveRecord>(863), service, at<Kill>(13)};
       }},
      {"a restart with another address in the same /64: the shared routes "
       "stay",
       {},
       [] {
         auto service = at<Service>(5);
         service->values = 1;
         service->delay = 31;
         return Commands{at<Kill>(560), service};
       }},
      {"a reconfigure, a SIGKILL, a fight, then networkd fails the link: ours "
       "goes out",
       {},
       [] {
         auto up = at<LinkSet>(826);
         up->up = true;
         auto kill = at<Kill>(9);
         kill->after = 1;
         auto fail = at<Networkd>(10);
         fail->what = 1;
         return Commands{up, at<Networkd>(542), kill, at<Fight>(44), fail};
       }},
      {"carrier lost for good: the status says ours is not usable",
       {},
       [] {
         auto refused = at<Service>(2336);
         refused->mode = 4;
         refused->values = 3;
         refused->delay = 2083;
         auto off = at<Carrier>(171);
         off->on = false;
         auto silent = at<Service>(4465);
         silent->mode = 3;
         silent->delay = 1847;
         return Commands{refused, off, silent, at<Pause>(40545)};
       }},
      {"a fight, events lost, then the service silent: the status after the "
       "back-off",
       {},
       [] {
         auto hang = at<Networkd>(148);
         hang->what = 3;
         auto fight = at<Fight>(1434);
         fight->what = 2;
         fight->lost = true;
         auto silent = at<Service>(65);
         silent->mode = 3;
         silent->delay = 1008;
         return Commands{hang, fight, silent, at<Pause>(82980)};
       }},
      {"a restart while networkd has the link failed: the recorded ours goes",
       {},
       [] {
         auto other = at<OtherDefault>(1369);
         other->which = 0;
         auto fail = at<Networkd>(1601);
         fail->what = 1;
         return Commands{other, at<Stop>(198), fail, at<Stop>(2026),
                         at<Clean>(52504)};
       }},
      {"NetworkManager's connection turns external after a SIGKILL: all of "
       "ours goes",
       {1},
       [] {
         auto kill = at<Kill>(2364);
         kill->after = 2;
         auto external = at<NetworkManager>(73804);
         external->what = 5;
         auto fight = at<Fight>(1281);
         fight->what = 2;
         fight->lost = true;
         auto silent = at<Service>(100);
         silent->mode = 3;
         silent->delay = 215;
         auto router = at<OtherDefault>(41455);
         router->which = 2;
         return Commands{kill, external, fight, silent, router};
       }},
  };
  for (const Row &row : rows) {
    std::string faults;
    for (const auto &f : run_world(row.setup, row.events()))
      faults += f + "\n";
    EXPECT_EQ(faults, "") << row.what;
  }
}
