#include "decide.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/rtnetlink.h>

#include "report.h"

namespace {

using namespace rules;

bool is_del(const Step &s) {
  return s.kind == StepKind::del_address || s.kind == StepKind::del_route;
}

std::string how(Manager m, const std::string &name) {
  switch (m) {
  case Manager::networkd:
    return "set with ip beside systemd-networkd";
  case Manager::networkmanager:
    return "set with ip beside NetworkManager's connection on " + name;
  default:
    return "set with ip";
  }
}

std::string line(const Record &r, Manager m) {
  const Values &v = r.values;
  return v.interface + ": address " + v.address_text() +
         ", default route via " + v.gateway.text() + ", " + how(m, v.interface);
}

std::string change_error(int e, const std::string &name) {
  if (e == EACCES || e == EPERM)
    return "IPv6 is disabled on " + name +
           " (its disable_ipv6 setting): " + std::strerror(e);
  return std::strerror(e);
}

std::string seconds(std::int64_t ms) {
  char s[32];
  std::snprintf(s, sizeof s, "%lld.%lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return s;
}

// A route the kernel would not let ours beside: the same destination, table
// and metric (for IPv6 an exclusive add refuses it, whatever the link).
bool at_our_place(const Route &r, const Step &s) {
  return r.table == main_table && r.metric == our_metric &&
         r.dst_length == s.length && r.dst == s.address;
}

bool ours_of(const Route &r, const Record &rec) {
  return our_default_route(r, rec) || our_prefix_route(r, rec);
}

// converge's steps, split into what goes in and what comes out; a route of
// ours of before at the place of a new one is replaced in one step, and one
// of someone else's there stops ours of that route (theirs).
struct Plan {
  std::vector<Step> adds, dels;
  std::string theirs; // the route in the way, as ip prints it
};

Plan plan(const Kernel &k, const Record &want, const std::optional<Record> &old,
          const std::optional<Earlier> &earlier) {
  Plan p;
  const std::vector<Step> steps = converge(k, want, old, earlier);
  for (const Step &s : steps)
    (is_del(s) ? p.dels : p.adds).push_back(s);
  // A prefix length changed in place: the old one goes first.
  if (!steps.empty() && steps[0].kind == StepKind::del_address &&
      steps[0].address == want.values.address && steps[0].index == want.index) {
    p.adds.insert(p.adds.begin(), steps[0]);
    p.dels.erase(p.dels.begin());
  }
  std::vector<Step> adds;
  for (Step s : p.adds) {
    if (s.kind != StepKind::add_route) {
      adds.push_back(s);
      continue;
    }
    std::vector<const Route *> there;
    for (const Route &r : k.routes)
      if (at_our_place(r, s))
        there.push_back(&r);
    if (there.empty()) {
      adds.push_back(s);
      continue;
    }
    if (there.size() == 1 && old && ours_of(*there[0], *old)) {
      // Ours of before, on another link: moved in one step.
      s.kind = StepKind::replace_route;
      p.dels.erase(std::remove_if(p.dels.begin(), p.dels.end(),
                                  [&](const Step &d) {
                                    return d.kind == StepKind::del_route &&
                                           d.address == s.address &&
                                           d.length == s.length;
                                  }),
                   p.dels.end());
      adds.push_back(s);
      continue;
    }
    if (p.theirs.empty())
      for (const Route *r : there)
        if (!old || !ours_of(*r, *old))
          p.theirs = route_text(k, *r);
  }
  p.adds = adds;
  return p;
}

// Ours' parts that another record has and this one lacks, out.
std::vector<Step> leftovers(const Kernel &k, const std::optional<Record> &keep,
                            const Record &other) {
  std::vector<Step> out;
  if (keep && *keep == other)
    return out;
  // On another link than keep's, nothing on keep's link is the other's.
  const bool apart = keep && keep->index != other.index;
  for (const Step &s : converge(k, keep, other, std::nullopt))
    if (is_del(s) && !(apart && s.index == keep->index))
      out.push_back(s);
  return out;
}

// Ours as the kernel marks it (addresses and a default route of our
// protocol on one link), for a start that finds no record: a run's whose
// record was removed; a second address there is a renumbering's candidate.
// Nothing where the marks are not that.
Recorded marked(const Kernel &k) {
  std::vector<Record> found;
  for (const Address &a : k.addresses) {
    const Link *l = k.link(a.index);
    if (a.protocol != our_protocol)
      continue;
    if (!l || found.size() == 2 ||
        (!found.empty() && found[0].index != a.index))
      return {};
    found.push_back(Record{a.index, {l->name, a.local, a.prefix_length, {}}});
  }
  if (found.empty())
    return {};
  int gateways = 0;
  In6 gateway;
  for (const Route &r : k.routes)
    if (r.table == main_table && r.protocol == our_protocol &&
        r.metric == our_metric && r.type == RTN_UNICAST && r.dst_length == 0 &&
        r.hops.size() == 1 && r.hops[0].index == found[0].index &&
        r.hops[0].has_gateway) {
      gateway = r.hops[0].gateway;
      ++gateways;
    }
  if (gateways != 1)
    return {};
  for (Record &r : found)
    r.values.gateway = gateway;
  Recorded out;
  out.ours = found[0];
  if (found.size() == 2)
    out.candidate = found[1];
  return out;
}

class Pass {
public:
  Pass(const Observed &o, const Memory &m, std::int64_t now)
      : o(o), k(o.kernel), now(now) {
    d.memory = m;
  }
  Decision run();

private:
  Memory &m() { return d.memory; }
  void act(Action a) { d.actions.push_back(std::move(a)); }
  void say(const std::string &t) { act(Say{t, false}); }
  void hint(const std::string &t) {
    if (!t.empty())
      say(t);
  }
  void status(const std::string &t) {
    if (!o.once)
      act(Notify{"STATUS=" + escape(t)});
  }
  void wake(std::int64_t at) { d.wake = std::min(d.wake, at); }
  void lock() {
    if (!locked_) {
      act(Lock{true});
      locked_ = true;
    }
  }
  void unlock() {
    if (locked_) {
      act(Lock{false});
      locked_ = false;
    }
  }
  void change(const Step &s, bool best_effort = false) {
    act(Change{s, best_effort});
  }
  void write() { act(Write{m().recorded}); }
  // A candidate's parts that keep lacks, out, and then off the record;
  // restore: keep's parts that the candidate replaced on its link (a
  // prefix length, a gateway changed in place) back too; on another link
  // the next pass puts them back.
  void candidate_out(const std::optional<Record> &keep, bool best_effort,
                     bool restore = false) {
    if (!m().recorded.candidate)
      return;
    lock();
    if (restore && keep && *keep != *m().recorded.candidate &&
        keep->index == m().recorded.candidate->index)
      for (const Step &s :
           converge(k, keep, m().recorded.candidate, std::nullopt))
        change(s, best_effort);
    else
      for (const Step &s : leftovers(k, keep, *m().recorded.candidate))
        change(s, best_effort);
    m().recorded.candidate.reset();
    write();
  }
  Verdict verdict(const Record &r) const {
    return follow(o.settings.manager, o.networkd, o.networkmanager,
                  k.link(r.index), r.values.interface);
  }
  std::optional<Refusal> bars(const Verdict &v, const Record &r) const {
    if (v.lead == Lead::go && v.manager == Manager::networkmanager &&
        o.networkmanager.configured)
      return nm_bars(o.networkmanager, r);
    return std::nullopt;
  }

  void start();
  void stop();
  void asking();
  void answered_in_try(const Asked &a);
  void trying();
  void try_failed(Outcome outcome, const std::string &why,
                  const std::string &hint = {});
  void undo_try();
  void succeeded(const Record &r);
  void kept();
  void answered_in_kept(const Asked &a);
  void drop_candidate(const std::string &why);
  void take_out(const std::string &reason, const std::string &hint);
  void step_aside(const Record &r, const std::string &reason,
                  const std::string &hint);

  const Observed &o;
  const Kernel &k;
  std::int64_t now;
  Decision d;
  bool locked_ = false;
};

Decision Pass::run() {
  locked_ = o.locked;
  if (o.woke == Woke::signal) {
    stop();
    return d;
  }
  if (o.failed && o.failed->what == Failure::lock) {
    // Another run changes the kernel: look again soon, as it ends its try.
    wake(now + poll);
    return d;
  }
  if (std::holds_alternative<Starting>(m().state))
    start();
  else if (std::holds_alternative<Asking>(m().state))
    asking();
  else if (auto *r = std::get_if<Retrying>(&m().state)) {
    if (now >= r->at) {
      m().state = Asking{};
      ++m().tries;
      act(AskService{});
    } else {
      wake(r->at);
    }
  } else if (std::holds_alternative<Trying>(m().state))
    trying();
  else
    kept();
  // Held across passes only by a try.
  if (std::holds_alternative<Kept>(m().state))
    unlock();
  return d;
}

void Pass::start() {
  if (!o.record_error.empty()) {
    say(o.record_error);
    act(End{1, 0});
    return;
  }
  m().recorded = o.recorded;
  m().deadline = now + o.settings.retry_ms;
  // The record removed under a run: ours is what the kernel marks.
  if (m().recorded.empty() && !o.kernel_error) {
    m().recorded = marked(k);
    if (!m().recorded.empty())
      write();
  }
  // A run before ended in its first try: what it put in is ours of before,
  // so that new values converge from it and the shared parts stay.
  if (!m().recorded.ours && m().recorded.candidate) {
    m().recorded.ours = m().recorded.candidate;
    m().recorded.candidate.reset();
    write();
  }
  // A restart finds ours in place and recorded: kept at once, and the
  // service asked beside that.
  if (!o.once && !o.kernel_error && m().recorded.ours) {
    const auto r = watched(m(), k);
    std::string detail;
    const Verdict v = verdict(*r);
    if (v.lead == Lead::go && usable(k, *r, detail) == Usable::yes &&
        plan(k, *r, r, std::nullopt).adds.empty() &&
        !in_the_way(k, *r, r, std::nullopt)) {
      m().manager = v.manager;
      // A run before ended in the middle of a change: its other values out.
      candidate_out(r, false);
      if (*r != *m().recorded.ours) {
        m().recorded.ours = r;
        write();
      }
      unlock();
      succeeded(*r);
      m().last_asked = now;
      act(AskService{});
      return;
    }
    // Something of ours in the kernel, not in place (the manager has not
    // the link, DAD under way, a part gone): kept as the running keeper
    // keeps it, held, out or put back.
    if (!removal(k, m().recorded).empty()) {
      m().manager = v.manager;
      m().state = Kept{mode::InPlace{}, std::nullopt};
      m().complete = false;
      m().carrier = k.link(r->index) && k.link(r->index)->carrier();
      m().refresh_at = now + o.settings.refresh_ms;
      act(Notify{"READY=1"});
      m().last_asked = now;
      act(AskService{});
      kept();
      return;
    }
  }
  m().tries = 1;
  m().state = Asking{};
  status("asking the metadata service");
  act(AskService{});
}

void Pass::stop() {
  if (auto *kp = std::get_if<Kept>(&m().state)) {
    const Record &ours = *m().recorded.ours;
    // A renumbering under way: its new parts out, so that what stays is ours
    // as recorded.
    candidate_out(ours, true, true);
    kp->renumbering.reset();
    unlock();
    say("stopped; ours stays on " + ours.values.interface + " until '" +
        "metadata-ipv6-apply --remove' or a reboot");
  } else {
    if (std::holds_alternative<Trying>(m().state))
      undo_try();
    say("stopped; nothing changed");
  }
  act(End{0, o.signal});
}

void Pass::asking() {
  if (o.woke == Woke::answer && o.asked)
    answered_in_try(*o.asked);
}

void Pass::answered_in_try(const Asked &a) {
  m().last_asked = now;
  m().soon = a.soon;
  if (a.outcome != Outcome::ok)
    return try_failed(a.outcome, a.why);
  if (o.kernel_error)
    return try_failed(Outcome::permanent, "cannot read the state of the links");
  const Link *l = k.link_named(a.values.interface);
  if (!l)
    return try_failed(Outcome::permanent,
                      "interface " + a.values.interface +
                          " does not exist (set METADATA_IPV6_INTERFACE to the "
                          "one to use)");
  // From here on the kernel's name: the one the managers know.
  Record w{l->index, a.values};
  w.values.interface = l->name;
  if (l->master) {
    const Link *master = k.link(l->master);
    const std::string name = master ? master->name : std::to_string(l->master);
    // An address on a bridge's or bond's port is not reachable.
    return try_failed(Outcome::permanent,
                      l->name + " is a port of " + name +
                          "; set METADATA_IPV6_INTERFACE to " + name);
  }
  // The next pass, with the managers asked about this link.
  m().state = Trying{w, now + wait_limit, false, false};
  wake(now);
}

// One step of a try: wait for the manager, check what is in the way, put
// ours in, wait until it is usable.
void Pass::trying() {
  Trying &t = std::get<Trying>(m().state);
  const Record w = t.want;
  const std::string &name = w.values.interface;
  if (o.failed && o.failed->what == Failure::record)
    return try_failed(Outcome::permanent, o.failed->why);
  if (o.failed && o.failed->what == Failure::change) {
    const Step &s = o.failed->step;
    const Link *l = k.link(s.index);
    const std::string e = change_error(o.failed->error, l ? l->name : name);
    if (s.kind == StepKind::set_up)
      return try_failed(Outcome::permanent, "cannot set " + name + " up: " + e);
    return try_failed(Outcome::permanent,
                      "cannot configure " + w.values.address_text() + " via " +
                          w.values.gateway.text() + " on " + name + ": " + e);
  }
  if (o.kernel_error)
    return try_failed(Outcome::permanent, "cannot read the state of " + name);
  // One change at a time, whoever makes it: another run's rollback must not
  // take away what this one configured.
  lock();
  const Verdict v = verdict(w);
  m().manager = v.manager;
  // Before 1.4.0, ours was handed to networkd in runtime files, which the
  // upgrade leaves so that a stopped unit's IPv6 stays. Handed back only
  // now that the service has answered: networkd's reload may cut the way
  // to it for seconds.
  if (o.earlier_files && v.manager == Manager::networkd && !m().handed) {
    m().handed = true;
    act(HandOver{});
    wake(now + poll);
    return;
  }
  const Link *l = k.link(w.index);
  const bool down = v.lead != Lead::go && v.manager == Manager::none && l &&
                    !l->up() && m().recorded.candidate != w && !t.set_up;
  if (v.lead != Lead::go && !down) {
    if (now >= t.until)
      return try_failed(Outcome::transient, v.why + " after 15 seconds",
                        v.hint);
    wake(now + poll);
    return;
  }
  if (auto r = bars(v, w))
    return try_failed(Outcome::permanent, r->why, r->hint);
  // Before 1.4.0, ours went in with ip where no manager had the link, and
  // was handed to the manager where one had: that copy is the manager's.
  // networkd lets it go once the upgrade took back the file it came from.
  const std::optional<Earlier> &earlier = o.earlier;
  const std::optional<Earlier> adopt =
      v.manager == Manager::none ? earlier : std::nullopt;
  const std::optional<Record> &ours = m().recorded.ours;
  if (m().recorded.candidate != w && !t.set_up) {
    if (auto r = in_the_way(k, w, ours, adopt)) {
      if (r->copy && earlier && !adopt) {
        if (v.manager == Manager::networkd && now < t.until) {
          wake(now + poll);
          return;
        }
        r->hint = "If a release before 1.4.0 handed it to the manager this "
                  "boot, a reboot clears it.";
      }
      return try_failed(Outcome::permanent, r->why, r->hint);
    }
  }
  if (down) {
    // A link down with nothing on it, and no manager to bring it up.
    t.had_ipv6 =
        std::any_of(k.addresses.begin(), k.addresses.end(),
                    [&](const Address &a) { return a.index == w.index; });
    t.set_up = true;
    change({StepKind::set_up, w.index, {}, 0, false, {}, false});
    wake(now);
    return;
  }
  const Plan p = plan(k, w, ours, adopt);
  if (!p.theirs.empty())
    return try_failed(Outcome::permanent,
                      "a default route of others' is in the way: " + p.theirs);
  if (!p.adds.empty()) {
    if (m().recorded.candidate != w) {
      // A candidate of a run before that ended midway: out first.
      candidate_out(ours, true);
      // Recorded before the first change reaches the kernel.
      m().recorded.candidate = w;
      write();
    }
    for (const Step &s : p.adds)
      change(s);
    wake(now);
    return;
  }
  std::string detail;
  switch (usable(k, w, detail)) {
  case Usable::dad_failed:
    return try_failed(Outcome::permanent,
                      "duplicate address detection failed: another host on " +
                          name + "'s link has " + w.values.address.text());
  case Usable::not_yet:
    if (now >= t.until)
      return try_failed(Outcome::transient, w.values.address.text() +
                                                " is not usable on " + name +
                                                " after 15 seconds: " + detail);
    wake(now + poll);
    return;
  case Usable::yes:
    break;
  }
  // The old parts of ours, now that the new ones serve; both stay recorded
  // until they are out.
  if (!p.dels.empty()) {
    m().recorded = {w, ours};
    write();
    std::string gone;
    for (const Step &s : p.dels) {
      gone += (gone.empty() ? "" : ", ") + s.text(k);
      change(s, true);
    }
    say("took away ours of before: " + gone);
  }
  m().recorded = {w, std::nullopt};
  write();
  act(ForgetEarlier{});
  unlock();
  succeeded(w);
}

// Takes out what this try put in, and sets the link down again if it had
// no IPv6 address before we set it up (that drops its addresses).
void Pass::undo_try() {
  Trying &t = std::get<Trying>(m().state);
  candidate_out(m().recorded.ours, true, true);
  if (t.set_up && !t.had_ipv6)
    change({StepKind::set_down, t.want.index, {}, 0, false, {}, false}, true);
  unlock();
}

void Pass::try_failed(Outcome outcome, const std::string &why,
                      const std::string &h) {
  if (std::holds_alternative<Trying>(m().state))
    undo_try();
  if (outcome == Outcome::permanent) {
    say(why);
    hint(h);
    act(End{1, 0});
    return;
  }
  const std::int64_t left = m().deadline - now;
  if (left <= 0) {
    say(why + " (gave up after " + std::to_string(m().tries) + " tries in " +
        std::to_string(o.settings.retry_ms / 1000) + " s)");
    hint(h);
    act(End{75, 0});
    return;
  }
  // Waits doubling from 0.5 s to 8 s, each drawn from its upper half so that
  // a fleet booting at once spreads out; soon: 0.25 to 0.5 s.
  std::int64_t wait;
  if (m().soon) {
    wait = 250 + static_cast<std::int64_t>(o.draw % 251);
  } else {
    wait =
        m().delay / 2 + static_cast<std::int64_t>(o.draw % (m().delay / 2 + 1));
    m().delay = std::min<std::int64_t>(m().delay * 2, 8000);
  }
  wait = std::min(wait, left);
  say(why + "; trying again in " + seconds(wait) + " s");
  status(why + "; trying again");
  m().state = Retrying{now + wait};
  wake(now + wait);
}

void Pass::succeeded(const Record &r) {
  act(Say{line(r, m().manager), true});
  if (o.once) {
    act(End{0, 0});
    return;
  }
  m().state = Kept{mode::InPlace{}, std::nullopt};
  m().complete = true;
  m().carrier = k.link(r.index) && k.link(r.index)->carrier();
  act(Notify{"READY=1\nSTATUS=" + escape(line(r, m().manager))});
  m().refresh_at = now + o.settings.refresh_ms;
  wake(std::min(now + recheck, m().refresh_at));
}

// Gives up on the new values: their parts out, ours as it is.
void Pass::drop_candidate(const std::string &why) {
  Kept &kp = std::get<Kept>(m().state);
  if (!why.empty())
    say("new values from the metadata service: " + why +
        "; keeping ours as it is");
  candidate_out(m().recorded.ours, false, true);
  unlock();
  kp.renumbering.reset();
}

void Pass::answered_in_kept(const Asked &a) {
  m().last_asked = now;
  Kept &kp = std::get<Kept>(m().state);
  if (a.outcome != Outcome::ok) {
    say("asking the metadata service again: " + a.why +
        "; keeping ours as it is");
    return;
  }
  const Link *l = k.link_named(a.values.interface);
  if (!l) {
    say("asking the metadata service again: interface " + a.values.interface +
        " does not exist; keeping ours as it is");
    return;
  }
  Record w{l->index, a.values};
  w.values.interface = l->name;
  const auto ours = watched(m(), k);
  if (kp.renumbering && kp.renumbering->candidate == w)
    return; // under way
  if (ours && w == *ours) {
    if (kp.renumbering)
      drop_candidate("back to ours");
    return;
  }
  if (kp.renumbering)
    drop_candidate("newer ones came");
  // Refused by what the manager applied: ours, which nothing refused, stays.
  const Verdict v = verdict(w);
  if (auto r = bars(v, w)) {
    say("new values from the metadata service: " + r->why +
        "; keeping ours as it is");
    hint(r->hint);
    return;
  }
  kp.renumbering = Renumbering{w, false, now + wait_limit};
}

// Ours out, exactly, a candidate's parts too: the manager or its settings
// say no. Ours stays recorded, to go back when it may.
void Pass::take_out(const std::string &reason, const std::string &h) {
  Kept &kp = std::get<Kept>(m().state);
  const std::vector<Step> steps = removal(k, m().recorded);
  if (!steps.empty()) {
    lock();
    for (const Step &s : steps)
      change(s);
    if (m().recorded.candidate) {
      m().recorded.candidate.reset();
      write();
    }
    unlock();
    say(reason + "; took ours out until it may go back");
    hint(h);
  }
  kp.renumbering.reset();
  m().complete = false;
  kp.mode = mode::Out{reason};
  status("ours out: " + reason);
  wake(now + waiting);
}

// Someone else's default route in the way: only ours steps aside, and the
// address stays.
void Pass::step_aside(const Record &r, const std::string &reason,
                      const std::string &h) {
  Kept &kp = std::get<Kept>(m().state);
  std::vector<Step> steps;
  for (const Route &route : k.routes)
    if (our_default_route(route, r))
      steps.push_back({StepKind::del_route,
                       r.index,
                       {},
                       0,
                       true,
                       r.values.gateway,
                       !r.values.gateway_on_link()});
  if (!steps.empty()) {
    lock();
    change(steps[0]);
    unlock();
    say(reason + "; took our default route out until it may go back");
    hint(h);
  }
  m().complete = false;
  kp.mode = mode::Out{reason};
  status("our default route out: " + reason);
  wake(now + waiting);
}

// The keeper's pass: what ours should be against what is, and the
// difference changed in one step.
void Pass::kept() {
  Kept &kp = std::get<Kept>(m().state);
  wake(now + recheck);
  if (o.kernel_error) {
    wake(now + 1000);
    return;
  }
  if (m().refresh_at != never && now >= m().refresh_at) {
    m().refresh_at = now + o.settings.refresh_ms;
    if (!o.asking) {
      m().last_asked = now;
      act(AskService{});
    }
  }
  wake(m().refresh_at);
  // The link followed by its index, and by its name once re-created.
  const Record r = *watched(m(), k);
  if (!(r == *m().recorded.ours)) {
    m().recorded.ours = r;
    write();
  }
  const std::string &name = r.values.interface;
  if (o.failed && o.failed->what == Failure::record)
    say(o.failed->why);
  if (o.failed && o.failed->what == Failure::change) {
    const Link *at = k.link(o.failed->step.index);
    const std::string e = change_error(o.failed->error, at ? at->name : name);
    if (kp.renumbering) {
      say(name + ": cannot put ours of the new values in: " + e +
          "; keeping ours as it is");
      drop_candidate({});
      // Ours judged on the kernel without the candidate.
      wake(now);
      return;
    } else {
      if (!std::holds_alternative<mode::Failed>(kp.mode))
        say(name + ": cannot put ours back (" + o.failed->step.text(k) +
            "): " + e);
      status("cannot put ours back: " + e);
      kp.mode = mode::Failed{now + failed};
      wake(now + failed);
      return;
    }
  }
  const Link *l = k.link(r.index);
  // Back from a carrier loss: the server may have moved. At most once a
  // minute.
  const bool carrier = l && l->carrier();
  if (carrier && !m().carrier && !o.asking &&
      now - m().last_asked >= carrier_ask) {
    m().last_asked = now;
    act(AskService{});
  }
  m().carrier = carrier;
  if (o.woke == Woke::answer && o.asked)
    answered_in_kept(*o.asked);

  const Verdict v = verdict(r);
  m().manager = v.manager;
  const ManagerState &ms =
      v.manager == Manager::networkd ? o.networkd : o.networkmanager;
  if (v.manager != Manager::none && !ms.error &&
      (ms.state != m().manager_word || ms.state == "configuring" ||
       ms.state.rfind("connecting", 0) == 0)) {
    m().manager_word = ms.state;
    m().manager_moved = now;
  }
  const bool word_moved =
      v.manager != Manager::none && now - m().manager_moved <= own;
  const bool signalled = v.manager != Manager::none && o.manager_signal >= 0 &&
                         now - o.manager_signal <= own;
  if (v.lead == Lead::hold) {
    kp.mode = mode::Held{v.why};
    status("waiting: " + v.why);
    // A manager may change what it applied without a word we hear: look
    // again soon while ours waits on it.
    wake(now + waiting);
    return;
  }
  if (v.lead == Lead::out)
    return take_out(v.why, v.hint);
  // What a start refuses, the keeper refuses whenever it becomes true.
  if (l && l->master) {
    const Link *master = k.link(l->master);
    const std::string to = master ? master->name : std::to_string(l->master);
    return take_out(name + " is a port of " + to,
                    "Set METADATA_IPV6_INTERFACE to " + to + ".");
  }
  if (!kp.renumbering && m().recorded.candidate) {
    // A candidate left from a run that ended before it was in: out first,
    // and ours judged on the kernel without it.
    candidate_out(r, false, true);
    unlock();
    wake(now);
    return;
  }
  if (kp.renumbering) {
    const Record &c = kp.renumbering->candidate;
    if (auto refused = bars(v, c)) {
      drop_candidate(refused->why);
      wake(now);
      return;
    } else if (!kp.renumbering->begun) {
      if (auto in_way = in_the_way(k, c, m().recorded.ours, std::nullopt)) {
        drop_candidate(in_way->why);
        wake(now);
        return;
      }
    }
  }
  if (auto refused = bars(v, r))
    return take_out(refused->why, refused->hint);
  if (!kp.renumbering)
    if (auto in_way = in_the_way(k, r, m().recorded.ours, std::nullopt)) {
      if (in_way->copy)
        return take_out(in_way->why, in_way->hint);
      return step_aside(r, in_way->why, in_way->hint);
    }
  if (!kp.renumbering) {
    // A candidate left from a run that ended before it was in: out.
    candidate_out(r, false, true);
    unlock();
  }

  const Record target = kp.renumbering ? kp.renumbering->candidate : r;
  Plan p = plan(k, target, r, std::nullopt);
  if (!p.theirs.empty()) {
    if (kp.renumbering) {
      drop_candidate("a default route of others' is in the way: " + p.theirs);
      return;
    }
    // Ours changed in place by someone: theirs now, and never touched.
    const std::string why =
        name +
        ": a route of ours is someone else's now, left as it is: " + p.theirs;
    if (!std::holds_alternative<mode::Theirs>(kp.mode))
      say(why);
    kp.mode = mode::Theirs{why};
    m().complete = false;
    status(why);
  }
  std::string detail;
  if (p.adds.empty() && !p.dels.empty() && kp.renumbering &&
      usable(k, target, detail) != Usable::yes &&
      now < kp.renumbering->deadline) {
    wake(now + poll);
    return;
  }
  // An address whose DAD failed: the rest comes out (below), not back in.
  const bool dad_failed = usable(k, target, detail) == Usable::dad_failed;
  if (!p.adds.empty() && !dad_failed) {
    if (!kp.renumbering) {
      // Ours was taken away: put it back, unless that is a fight. A
      // manager's own reconfiguration is never one.
      if (auto *f = std::get_if<mode::Failed>(&kp.mode); f && now < f->until) {
        wake(f->until);
        return;
      }
      if (m().complete) {
        // The manager's: beside a change of its word, or beside its signal
        // (which a take by someone else may cause too: at a manager's pace
        // only, twice the fight's count within its window).
        auto &e = m().excused;
        e.erase(std::remove_if(
                    e.begin(), e.end(),
                    [&](std::int64_t t) { return now - t >= Backoff::window; }),
                e.end());
        m().own_take =
            word_moved || (signalled && static_cast<std::int64_t>(e.size()) <
                                            2 * Backoff::fights);
        if (m().own_take && !word_moved)
          e.push_back(now);
        if (!m().own_take)
          m().fight.taken(now);
      }
      m().complete = false;
      if (auto *dr = std::get_if<mode::DadRetry>(&kp.mode);
          dr && now < dr->at) {
        wake(dr->at);
        return;
      }
      std::int64_t until = 0;
      if (!m().own_take && !m().fight.may_put_back(now, until)) {
        const std::string left = std::to_string((until - now + 500) / 1000);
        if (!std::holds_alternative<mode::BackingOff>(kp.mode))
          say(name + ": something takes ours away again and again (more than " +
              std::to_string(Backoff::fights) + " times within " +
              std::to_string(Backoff::window / 1000) +
              " seconds); putting it back in " + left + " s");
        kp.mode = mode::BackingOff{until};
        status("backing off: something takes ours away again and again; "
               "back at " +
               left + " s from now");
        wake(until);
        return;
      }
    } else if (!kp.renumbering->begun) {
      // Recorded before its first change reaches the kernel.
      kp.renumbering->begun = true;
      if (m().recorded.candidate != target) {
        m().recorded.candidate = target;
        write();
      }
    }
    lock();
    for (const Step &s : p.adds)
      change(s);
    unlock();
    if (!kp.renumbering) {
      std::string put;
      for (const Step &s : p.adds)
        put += (put.empty() ? "" : ", ") +
               std::string(s.kind == StepKind::add_address ? "address"
                           : s.length == 0                 ? "default route"
                                                           : "prefix route");
      say(name + ": put back our " + put);
      if (!std::holds_alternative<mode::Theirs>(kp.mode))
        kp.mode = mode::InPlace{};
    }
    wake(now);
    return;
  }
  if (std::holds_alternative<mode::Theirs>(kp.mode) && !p.theirs.empty())
    return;
  switch (usable(k, target, detail)) {
  case Usable::dad_failed: {
    const std::string reason =
        "duplicate address detection failed: another host on " +
        target.values.interface + "'s link has " + target.values.address.text();
    if (kp.renumbering)
      return drop_candidate(reason);
    // Never called done: taken out, and tried again later.
    lock();
    for (const Step &s : converge(k, std::nullopt, target, std::nullopt))
      change(s, true);
    unlock();
    say(reason + "; trying again in " + std::to_string(m().dad_delay / 1000) +
        " s");
    status(reason + "; trying again");
    kp.mode = mode::DadRetry{now + m().dad_delay};
    wake(now + m().dad_delay);
    m().dad_delay = std::min<std::int64_t>(m().dad_delay * 2, 60000);
    m().complete = false;
    return;
  }
  case Usable::not_yet:
    if (kp.renumbering && now >= kp.renumbering->deadline)
      return drop_candidate(target.values.address.text() +
                            " is not usable after 15 seconds: " + detail);
    if (!kp.renumbering) {
      // In, but not usable (no carrier, DAD under way): the status says so.
      const std::string why = name + ": ours is in, not usable: " + detail;
      const auto *h = std::get_if<mode::Held>(&kp.mode);
      if (!h || h->why != why)
        status(why);
      kp.mode = mode::Held{why};
      m().complete = false;
    }
    wake(now + poll);
    return;
  case Usable::yes:
    break;
  }
  m().dad_delay = 2000;
  if (kp.renumbering) {
    const Record old = r;
    lock();
    for (const Step &s : p.dels)
      change(s, true);
    m().recorded = {target, std::nullopt};
    write();
    unlock();
    kp.renumbering.reset();
    say("new values from the metadata service: " + line(target, m().manager) +
        "; took ours before away (" + old.values.address_text() + " via " +
        old.values.gateway.text() + " on " + old.values.interface + ")");
  }
  m().complete = true;
  kp.mode = mode::InPlace{};
  status(line(*m().recorded.ours, m().manager));
}

} // namespace

Decision decide(const Observed &observed, const Memory &memory,
                std::int64_t now) {
  return Pass(observed, memory, now).run();
}

std::optional<Record> watched(const Memory &memory, const Kernel &kernel) {
  if (const auto *t = std::get_if<Trying>(&memory.state))
    return t->want;
  std::optional<Record> r = memory.recorded.ours;
  if (!r)
    return memory.recorded.candidate;
  if (const Link *l = kernel.link(r->index))
    r->values.interface = l->name;
  else if (const Link *l = kernel.link_named(r->values.interface))
    r->index = l->index;
  return r;
}

std::vector<Step> removal(const Kernel &k, const Recorded &recorded) {
  std::vector<Step> steps;
  auto add = [&](const Step &s) {
    if (std::find(steps.begin(), steps.end(), s) == steps.end())
      steps.push_back(s);
  };
  for (const auto &r : {recorded.ours, recorded.candidate})
    if (r)
      for (const Step &s : converge(k, std::nullopt, r, std::nullopt))
        add(s);
  // What the kernel marks as ours, beside the record (one removed, or
  // left by a run that lost its record).
  {
    for (const Route &r : k.routes)
      if (r.table == main_table && r.protocol == our_protocol &&
          r.metric == our_metric && r.type == RTN_UNICAST && r.hops.size() == 1)
        add({StepKind::del_route, r.hops[0].index, r.dst, r.dst_length,
             r.hops[0].has_gateway, r.hops[0].gateway,
             (r.flags & RTNH_F_ONLINK) != 0});
    for (const Address &a : k.addresses)
      if (a.protocol == our_protocol)
        add({StepKind::del_address,
             a.index,
             a.local,
             a.prefix_length,
             false,
             {},
             false});
  }
  std::stable_sort(
      steps.begin(), steps.end(), [](const Step &a, const Step &b) {
        return a.kind == StepKind::del_route && b.kind == StepKind::del_address;
      });
  return steps;
}
