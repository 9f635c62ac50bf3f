/*
 * Implements Port over the simulated World, where time moves only inside wait(). wait() runs due
 * scripted events and lets the kernel's DAD and the managers' timers advance, returning at the
 * first thing the keeper would hear. Every change goes to SimKernel as the keeper's and is logged
 * in World::changes under the current wait's epoch. Both changes and record writes run
 * World::check afterwards. World::advance and World::idle move the world, whether or not a keeper
 * is running.
 */
#include "sim_port.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace {

// The fields compared to spot a manager signal; why is left out, so a change in only the error
// text wakes no one.
auto key(const ManagerState &s) {
  return std::tie(s.error, s.running, s.settled, s.claims, s.configured,
                  s.external, s.state, s.connection, s.ipv6_method,
                  s.ipv6_never_default, s.ipv6_gateway);
}

// The earliest pending networkd or NetworkManager timer, where -1 means none, or INT64_MAX if
// there is none.
std::int64_t managers_next(const World &w) {
  std::int64_t t = INT64_MAX;
  for (const auto &[i, at] : w.networkd.configured_at)
    if (at >= 0)
      t = std::min(t, at);
  for (const auto &[n, d] : w.nm.devices)
    if (d.activated_at >= 0)
      t = std::min(t, d.activated_at);
  return t;
}

} // namespace

// A stir is noted first if a manager step falls due by t, and again if the kernel's event count
// moved, as when DAD ends. The keeper's changes cannot count here, since none happen inside
// advance.
void World::advance(std::int64_t t) {
  const std::uint64_t before = kernel.events;
  if (managers_next(*this) <= t)
    stir(t);
  kernel.advance(t);
  if (kernel.events != before)
    stir(t);
  networkd.advance(t);
  nm.advance(t);
}

// Runs scripted events while no keeper is running; probes only look and so do not stir. An event
// that sets signal consumes it and ends the idle stretch.
void World::idle() {
  while (!done()) {
    Event &e = script[next++];
    advance(std::max(e.at, now()));
    if (!e.probe) {
      stir(now());
      e.run(*this);
    }
    // kill and kill_after are meant for a running keeper, so they are cleared here.
    kill = false;
    kill_after = -1;
    if (signal) {
      signal = 0;
      return;
    }
  }
}

// Checks in a fixed order: a pending kill, then a signal, the service's answer, a changed manager
// state, kernel events and lastly the timer. Otherwise it jumps time to the next thing due.
void SimPort::wait(std::int64_t until, const std::optional<Record> &watched,
                   Observed &o) {
  ++w_.epoch;
  w_.decisions = 0;
  o.woke = Woke::timer;
  o.signal = 0;
  o.asked.reset();
  o.asking = w_.asking;
  auto heard = [&] {
    Heard h;
    if (watched) {
      h.first = w_.networkd.ask(watched->index);
      h.second = w_.nm.ask(watched->values.interface);
    }
    return h;
  };
  // Set only on the first wait, so later waits compare against what the keeper last heard, even
  // across earlier waits.
  if (!heard_)
    heard_ = heard();
  // Snapshot at entry: any kernel change made during this wait, including one by a scripted event,
  // wakes the keeper.
  const std::uint64_t events = w_.kernel.events;
  for (;;) {
    if (w_.kill) {
      w_.kill = false;
      throw Killed{};
    }
    if (w_.signal) {
      o.woke = Woke::signal;
      o.signal = w_.signal;
      w_.signal = 0;
      return;
    }
    if (w_.asking)
      if (auto a = w_.service.answer(w_.asked_at, w_.now())) {
        w_.asking = false;
        w_.stir(w_.now());
        o.asking = false;
        o.asked = *a;
        o.woke = Woke::answer;
        return;
      }
    // A manager's signal, then the kernel's events.
    const Heard now_heard = heard();
    if (key(now_heard.first) != key(heard_->first) ||
        key(now_heard.second) != key(heard_->second)) {
      heard_ = now_heard;
      o.woke = Woke::bus;
      o.manager_signal = w_.now();
      return;
    }
    if (w_.kernel.events != events) {
      o.woke = w_.kernel.lost ? Woke::lost : Woke::kernel;
      w_.kernel.lost = false;
      return;
    }
    if (w_.now() >= until)
      return;

    // The next thing to happen, after now.
    std::int64_t t = until;
    // Only times strictly after now count, so a timer already past cannot hold the clock still.
    auto next = [&](std::int64_t at) {
      if (at > w_.now())
        t = std::min(t, at);
    };
    next(w_.kernel.next_event());
    next(managers_next(w_));
    if (!w_.done())
      next(w_.script[w_.next].at);
    // A scripted event already due sets t to now: advance then moves nothing and the loop below
    // runs the event.
    if (!w_.done() && w_.script[w_.next].at <= w_.now())
      t = w_.now();
    if (w_.asking)
      next(w_.asked_at + (w_.service.mode == SimService::Mode::silent
                              ? Ask::limit
                              : w_.service.delay));
    if (t == INT64_MAX) {
      // Nothing will ever happen again, and the keeper waits for good.
      w_.faults.push_back("waits for good after the world's last event");
      throw Killed{};
    }
    w_.advance(std::max(t, w_.now()));
    // Runs every event due at the new time, in script order.
    while (!w_.done() && w_.script[w_.next].at <= w_.now()) {
      World::Event &e = w_.script[w_.next++];
      if (!e.probe)
        w_.stir(w_.now());
      e.run(w_);
    }
  }
}

int SimPort::read(Kernel &k) {
  k = w_.kernel.read();
  return 0;
}

void SimPort::managers(const Settings &, const Record &link,
                       ManagerState &networkd, ManagerState &nm) {
  networkd = w_.networkd.ask(link.index);
  nm = w_.nm.ask(link.values.interface);
}

int SimPort::change(const Step &s) {
  SimKernel &k = w_.kernel;
  const In6 *gw = s.has_gateway ? &s.gateway : nullptr;
  int e = 0;
  switch (s.kind) {
  case StepKind::add_address:
  case StepKind::own_address: {
    Address a;
    a.index = s.index;
    a.local = s.address;
    a.prefix_length = s.length;
    a.flags = IFA_F_NOPREFIXROUTE;
    a.valid = a.preferred = forever;
    a.protocol = our_protocol;
    e = k.add_address(Who::keeper, a, s.kind == StepKind::own_address);
    break;
  }
  case StepKind::del_address:
    // Notes the epoch when the keeper removes one of its own addresses whose DAD failed.
    for (const auto &a : k.addrs)
      if (a.a.index == s.index && a.a.local == s.address &&
          (a.a.flags & IFA_F_DADFAILED))
        w_.dad_wakes.push_back(w_.epoch);
    e = k.del_address(Who::keeper, s.index, s.address, s.length);
    break;
  case StepKind::add_route:
  case StepKind::replace_route: {
    Route r;
    r.table = main_table;
    r.protocol = our_protocol;
    r.type = RTN_UNICAST;
    r.metric = our_metric;
    r.dst = s.address;
    r.dst_length = s.length;
    r.flags = s.onlink ? RTNH_F_ONLINK : 0;
    r.hops = {Hop{s.index, s.has_gateway, s.gateway}};
    e = k.add_route(Who::keeper, r, s.kind == StepKind::replace_route);
    break;
  }
  case StepKind::del_route:
    e = k.del_route(Who::keeper, main_table, s.address, s.length, our_metric,
                    our_protocol, s.index, gw);
    break;
  case StepKind::set_up:
  case StepKind::set_down:
    e = k.set_up(s.index, s.kind == StepKind::set_up, Who::keeper);
    break;
  }
  // Failed changes are logged too, with their errno.
  w_.changes.push_back({s, e, w_.epoch, w_.now()});
  if (w_.check)
    w_.check(w_, "a change");
  // kill_after counts down changes; at zero the Killed exception leaves this change in the kernel
  // but the keeper's memory is lost.
  if (w_.kill_after > 0 && --w_.kill_after == 0) {
    w_.kill_after = -1;
    throw Killed{};
  }
  return e;
}

bool SimPort::read_record(const Kernel &, Recorded &r, std::string &) {
  r = w_.record;
  return true;
}

bool SimPort::write_record(const Recorded &r, std::string &) {
  w_.record = r;
  if (w_.check)
    w_.check(w_, "a record write");
  return true;
}

void SimPort::ask() {
  w_.asking = true;
  w_.asked_at = w_.now();
}

// Splits the state on newlines, and a last line without one is read too. For example
// "READY=1\nSTATUS=up" sets ready and the status "up"; other lines are ignored.
void SimPort::notify(const std::string &state) {
  std::size_t at = 0;
  while (at < state.size()) {
    std::size_t end = state.find('\n', at);
    if (end == std::string::npos)
      end = state.size();
    std::string line = state.substr(at, end - at);
    if (line == "READY=1")
      w_.ready = true;
    else if (line.rfind("STATUS=", 0) == 0)
      w_.status = line.substr(7);
    at = end + 1;
  }
}
