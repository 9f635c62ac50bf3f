#include "keeper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ask.h"
#include "dbus.h"
#include "netlink.h"
#include "ours.h"
#include "record.h"
#include "report.h"

namespace {

std::int64_t now_ms() {
  // Not the wall clock: NTP may step it at boot.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t settle_ms = 50;     // a burst makes one pass after it
constexpr std::int64_t poll_ms = 100;      // while waiting for DAD or a manager
constexpr std::int64_t recheck_ms = 30000; // the safety net
constexpr std::int64_t waiting_ms = 500;   // while ours waits on the manager
constexpr std::int64_t wait_limit_ms = 15000;
constexpr std::int64_t never = INT64_MAX;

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

std::string change_error(int e, const std::string &name) {
  if (e == EACCES || e == EPERM)
    return "IPv6 is disabled on " + name +
           " (its disable_ipv6 setting): " + std::strerror(e);
  return std::strerror(e);
}

int blocked_signals(sigset_t &set) {
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

[[noreturn]] void end_by(int signal) {
  // The unit sees a stop it asked for, not a failure.
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

class Keeper {
public:
  Keeper(const Settings &s, bool once) : settings_(s), once_(once) {}
  int run();
  int remove();

private:
  enum class Phase { asking, trying, retrying, kept };

  bool open_all(std::string &why);
  void wait_for_events(std::int64_t until);
  void on_signal(int sig);
  void on_answer(const Asked &a);
  void pass();
  void try_pass(Kernel &k);
  void kept_pass(Kernel &k);
  bool read_kernel(Kernel &k);
  Verdict ask_managers(const Kernel &k, const Record &want);
  bool apply(const Kernel &k, const std::vector<Step> &steps, std::string &why,
             std::vector<Step> *done);
  void take_back(const std::vector<Step> &added);
  void undo_try();
  void try_failed(Outcome outcome, const std::string &why,
                  const std::string &hint = {});
  void succeeded(const Kernel &k);
  void set_status(const std::string &status);
  void schedule(std::int64_t at) { next_pass_ = std::min(next_pass_, at); }
  std::string line() const;

  Settings settings_;
  bool once_;
  Netlink nl_;
  Bus bus_;
  std::int64_t bus_retry_ = 0;
  Ask ask_;
  int signals_ = -1;
  int lock_ = -1, keeper_lock_ = -1;
  bool holding_ = false;

  Phase phase_ = Phase::asking;
  std::optional<Record> record_; // ours, as recorded
  std::optional<Record> want_;   // the values this try or refresh puts in
  bool want_begun_ = false;      // some of them are in already
  std::vector<Step> done_;       // what this try changed, to take back
  bool set_up_ = false, had_ipv6_ = false;
  Manager manager_ = Manager::none;
  ManagerState nm_; // NetworkManager, as last asked

  std::int64_t deadline_ = 0, wait_until_ = 0, delay_ = 500;
  int tries_ = 0;
  bool soon_ = false;
  std::int64_t next_pass_ = never, retry_at_ = never, refresh_at_ = never;
  std::int64_t last_asked_ = 0, dad_retry_at_ = 0, dad_delay_ = 2000;
  bool complete_ = false, carrier_ = true;
  Backoff fight_;
  std::string status_, said_;
  std::mt19937 random_{std::random_device{}()};
};

bool Keeper::open_all(std::string &why) {
  sigset_t set;
  signals_ = blocked_signals(set);
  if (const int e = nl_.open(true)) {
    why = std::string("cannot open a netlink socket: ") + std::strerror(e);
    return false;
  }
  lock_ = open_lock("lock");
  keeper_lock_ = open_lock("keeper");
  if (lock_ < 0 || keeper_lock_ < 0) {
    why = std::string("cannot open the locks in ") + run_dir + ": " +
          std::strerror(errno);
    return false;
  }
  return true;
}

void Keeper::set_status(const std::string &status) {
  if (status == status_)
    return;
  status_ = status;
  if (!once_)
    notify("STATUS=" + escape(status));
}

std::string Keeper::line() const {
  const Values &v = record_->values;
  return v.interface + ": address " + v.address_text() +
         ", default route via " + v.gateway.text() + ", " +
         how(manager_, v.interface);
}

bool Keeper::read_kernel(Kernel &k) {
  if (const int e = nl_.read(k)) {
    say(std::string("cannot read the kernel's links, addresses and routes: ") +
        std::strerror(e));
    return false;
  }
  return true;
}

Verdict Keeper::ask_managers(const Kernel &k, const Record &want) {
  ManagerState networkd, &nm = nm_;
  nm = ManagerState();
  const std::int64_t t = now_ms();
  if (!bus_.connected() && t >= bus_retry_) {
    std::string why;
    bus_.close();
    if (!bus_.connect(why) || !bus_.subscribe(why))
      bus_retry_ = t + 5000;
  }
  const std::string &name = want.values.interface;
  if (bus_.connected()) {
    if (settings_.manager != Manager::networkmanager)
      networkd = ask_networkd(bus_, want.index);
    if (settings_.manager != Manager::networkd &&
        !(networkd.running && networkd.claims && !settings_.manager))
      nm = ask_networkmanager(bus_, name);
  } else if (settings_.manager && *settings_.manager != Manager::none) {
    networkd.error = nm.error = true;
    networkd.why = nm.why = "no system bus";
  }
  return follow(settings_.manager, networkd, nm, k.link(want.index), name);
}

bool Keeper::apply(const Kernel &k, const std::vector<Step> &steps,
                   std::string &why, std::vector<Step> *done) {
  for (const Step &s : steps) {
    const In6 *gw = s.has_gateway ? &s.gateway : nullptr;
    int e = 0;
    switch (s.kind) {
    case StepKind::add_address:
      e = nl_.add_address(s.index, s.address, s.length);
      break;
    case StepKind::own_address:
      e = nl_.add_address(s.index, s.address, s.length, true);
      break;
    case StepKind::del_address:
      e = nl_.del_address(s.index, s.address, s.length);
      break;
    case StepKind::add_route:
      e = nl_.add_route(s.index, s.address, s.length, gw, s.onlink, false);
      break;
    case StepKind::replace_route:
      e = nl_.add_route(s.index, s.address, s.length, gw, s.onlink, true);
      break;
    case StepKind::del_route:
      e = nl_.del_route(s.index, s.address, s.length, gw);
      break;
    case StepKind::set_up:
    case StepKind::set_down:
      e = nl_.set_up(s.index, s.kind == StepKind::set_up);
      break;
    }
    // Already gone is what a removal wants.
    if (e == ESRCH || e == EADDRNOTAVAIL || e == ENOENT)
      if (s.kind == StepKind::del_address || s.kind == StepKind::del_route)
        e = 0;
    if (e) {
      why =
          change_error(e, k.link(s.index) ? k.link(s.index)->name : "the link");
      return false;
    }
    if (done &&
        (s.kind == StepKind::add_address || s.kind == StepKind::add_route))
      done->push_back(s);
  }
  return true;
}

// Takes out what was added, the last change first: routes before the
// address.
void Keeper::take_back(const std::vector<Step> &added) {
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    const In6 *gw = it->has_gateway ? &it->gateway : nullptr;
    if (it->kind == StepKind::add_route)
      nl_.del_route(it->index, it->address, it->length, gw);
    else
      nl_.del_address(it->index, it->address, it->length);
  }
}

void Keeper::undo_try() {
  take_back(done_);
  done_.clear();
  // Setting a link down drops its IPv6 addresses: only one that had none
  // goes down again.
  if (set_up_ && !had_ipv6_ && want_)
    nl_.set_up(want_->index, false);
  set_up_ = false;
}

void Keeper::try_failed(Outcome outcome, const std::string &why,
                        const std::string &hint) {
  undo_try();
  want_.reset();
  if (holding_) {
    flock(lock_, LOCK_UN);
    holding_ = false;
  }
  if (outcome == Outcome::permanent) {
    say(why);
    if (!hint.empty())
      say(hint);
    std::exit(1);
  }
  const std::int64_t t = now_ms(), left = deadline_ - t;
  if (left <= 0) {
    say(why + " (gave up after " + std::to_string(tries_) + " tries in " +
        std::to_string(settings_.retry_ms / 1000) + " s)");
    if (!hint.empty())
      say(hint);
    std::exit(75);
  }
  // Waits doubling from 0.5 s to 8 s, each drawn from its upper half so
  // that a fleet booting at once spreads out; soon: 0.25 to 0.5 s.
  std::int64_t wait;
  if (soon_) {
    wait = 250 + static_cast<std::int64_t>(random_() % 251);
  } else {
    wait = delay_ / 2 + static_cast<std::int64_t>(random_() % (delay_ / 2 + 1));
    delay_ = std::min<std::int64_t>(delay_ * 2, 8000);
  }
  wait = std::min(wait, left);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%lld",
                static_cast<long long>(wait / 1000),
                static_cast<long long>(wait % 1000 / 100));
  say(why + "; trying again in " + seconds + " s");
  set_status(why + "; trying again");
  phase_ = Phase::retrying;
  retry_at_ = t + wait;
}

void Keeper::on_signal(int sig) {
  if (phase_ == Phase::kept) {
    say("stopped; ours stays on " + record_->values.interface + " until '" +
        "metadata-ipv6-apply --remove' or a reboot");
  } else {
    undo_try();
    say("stopped; nothing changed");
  }
  end_by(sig);
}

void Keeper::on_answer(const Asked &a) {
  last_asked_ = now_ms();
  if (phase_ == Phase::kept) {
    if (a.outcome != Outcome::ok) {
      say("asking the metadata service again: " + a.why +
          "; keeping ours as it is");
      return;
    }
    Kernel k;
    if (!read_kernel(k))
      return;
    const Link *l = k.link_named(a.values.interface);
    if (!l) {
      say("asking the metadata service again: interface " + a.values.interface +
          " does not exist; keeping ours as it is");
      return;
    }
    Record w{l->index, a.values};
    w.values.interface = l->name;
    if (w == *record_)
      return;
    if (want_ && *want_ == w)
      return; // under way
    want_ = w;
    want_begun_ = false;
    wait_until_ = now_ms() + wait_limit_ms;
    schedule(now_ms());
    return;
  }
  soon_ = a.soon;
  if (a.outcome != Outcome::ok)
    return try_failed(a.outcome, a.why);
  Kernel k;
  if (!read_kernel(k))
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
    const Link *m = k.link(l->master);
    const std::string master = m ? m->name : std::to_string(l->master);
    // An address on a bridge's or bond's port is not reachable.
    return try_failed(Outcome::permanent,
                      l->name + " is a port of " + master +
                          "; set METADATA_IPV6_INTERFACE to " + master);
  }
  want_ = w;
  phase_ = Phase::trying;
  wait_until_ = now_ms() + wait_limit_ms;
  schedule(now_ms());
}

void Keeper::pass() {
  next_pass_ = never;
  Kernel k;
  if (!read_kernel(k)) {
    schedule(now_ms() + 1000);
    return;
  }
  if (phase_ == Phase::trying)
    try_pass(k);
  else if (phase_ == Phase::kept)
    kept_pass(k);
}

// One step of a try: wait for the manager, check what is in the way, put
// ours in, wait until it is usable.
void Keeper::try_pass(Kernel &k) {
  const Record &w = *want_;
  const std::string &name = w.values.interface;
  const std::int64_t t = now_ms();
  if (!holding_) {
    // One change at a time, whoever makes it: another run's rollback must
    // not take away what this one configured.
    if (flock(lock_, LOCK_EX | LOCK_NB) < 0) {
      schedule(t + poll_ms);
      return;
    }
    holding_ = true;
    std::string why;
    if (!read_record(k, record_, why))
      return try_failed(Outcome::permanent, why);
  }
  Verdict v = ask_managers(k, w);
  manager_ = v.manager;
  const Link *l = k.link(w.index);
  const bool down = v.lead != Lead::go && v.manager == Manager::none && l &&
                    !l->up() && done_.empty() && !set_up_;
  if (v.lead != Lead::go && !down) {
    if (t >= wait_until_)
      return try_failed(Outcome::transient, v.why + " after 15 seconds",
                        v.hint);
    schedule(t + poll_ms);
    return;
  }
  if (v.manager == Manager::networkmanager && nm_.configured)
    if (auto r = nm_bars(nm_, w))
      return try_failed(Outcome::permanent, r->why, r->hint);
  // Before 1.4.0, ours went in with ip where no manager had the link, and
  // was handed to the manager where one had: that copy is the manager's.
  // networkd lets it go once the upgrade took back the file it came from.
  const std::optional<Earlier> earlier = earlier_release();
  const std::optional<Earlier> adopt =
      v.manager == Manager::none ? earlier : std::nullopt;
  if (done_.empty() && !set_up_) {
    if (auto r = in_the_way(k, w, record_, adopt)) {
      if (r->copy && earlier && !adopt) {
        if (v.manager == Manager::networkd && t < wait_until_) {
          schedule(t + poll_ms);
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
    had_ipv6_ =
        std::any_of(k.addresses.begin(), k.addresses.end(),
                    [&](const Address &a) { return a.index == w.index; });
    if (const int e = nl_.set_up(w.index, true))
      return try_failed(Outcome::permanent,
                        "cannot set " + name + " up: " + std::strerror(e));
    set_up_ = true;
    schedule(t);
    return;
  }
  std::vector<Step> steps = converge(k, w, record_, adopt);
  std::vector<Step> adds;
  std::copy_if(
      steps.begin(), steps.end(), std::back_inserter(adds), [](const Step &s) {
        return s.kind != StepKind::del_address && s.kind != StepKind::del_route;
      });
  // A prefix length changed in place: the old one goes first.
  if (!steps.empty() && steps[0].kind == StepKind::del_address)
    adds.insert(adds.begin(), steps[0]);
  std::string why;
  if (!adds.empty()) {
    if (!apply(k, adds, why, &done_))
      return try_failed(Outcome::permanent,
                        "cannot configure " + w.values.address_text() +
                            " via " + w.values.gateway.text() + " on " + name +
                            ": " + why);
    if (!read_kernel(k))
      return try_failed(Outcome::permanent, "cannot read the state of " + name);
  }
  std::string detail;
  switch (usable(k, w, detail)) {
  case Usable::dad_failed:
    return try_failed(Outcome::permanent,
                      "duplicate address detection failed: another host on " +
                          name + "'s link has " + w.values.address.text());
  case Usable::not_yet:
    if (t >= wait_until_)
      return try_failed(Outcome::transient, w.values.address.text() +
                                                " is not usable on " + name +
                                                " after 15 seconds: " + detail);
    schedule(t + poll_ms);
    return;
  case Usable::yes:
    break;
  }
  // The old parts of ours, now that the new ones serve.
  std::vector<Step> dels;
  std::copy_if(steps.begin(), steps.end(), std::back_inserter(dels),
               [&](const Step &s) {
                 return (s.kind == StepKind::del_address ||
                         s.kind == StepKind::del_route) &&
                        !(adds.size() && s == adds[0]);
               });
  // Recorded first: a failure here leaves ours of before as it was.
  if (!write_record(w, why))
    return try_failed(Outcome::permanent, why);
  if (!dels.empty()) {
    std::string gone;
    for (const Step &s : dels)
      gone += (gone.empty() ? "" : ", ") + s.text(k);
    if (apply(k, dels, why, nullptr))
      say("took away ours of before: " + gone);
    else
      say("cannot take away ours of before (" + gone + "): " + why);
  }
  record_ = w;
  done_.clear();
  set_up_ = false;
  forget_earlier_release();
  flock(lock_, LOCK_UN);
  holding_ = false;
  succeeded(k);
}

void Keeper::succeeded(const Kernel &k) {
  want_.reset();
  tell(line());
  if (once_)
    std::exit(0);
  phase_ = Phase::kept;
  complete_ = true;
  carrier_ = k.link(record_->index) && k.link(record_->index)->carrier();
  notify("READY=1\nSTATUS=" + escape(line()));
  status_ = line();
  refresh_at_ = now_ms() + settings_.refresh_ms;
  schedule(now_ms() + recheck_ms);
}

// The keeper's pass: what ours should be against what is, and the
// difference changed in one step.
void Keeper::kept_pass(Kernel &k) {
  const std::int64_t t = now_ms();
  schedule(t + recheck_ms);
  Record &r = *record_;
  const std::string &name = r.values.interface;
  const Link *l = k.link(r.index);
  // Back from a carrier loss: the server may have moved. At most once a minute.
  const bool carrier = l && l->carrier();
  if (carrier && !carrier_ && !ask_.busy() && t - last_asked_ >= 60000) {
    last_asked_ = t;
    ask_.start(t);
  }
  carrier_ = carrier;

  Verdict v = ask_managers(k, r);
  manager_ = v.manager;
  std::optional<Refusal> refused;
  if (v.lead == Lead::go && v.manager == Manager::networkmanager &&
      nm_.configured)
    refused = nm_bars(nm_, want_ ? *want_ : r);
  // New values from the service: checked before any of them goes in.
  if (v.lead == Lead::go && !refused && want_ && !want_begun_) {
    if (auto r2 = in_the_way(k, *want_, record_, std::nullopt)) {
      say("new values from the metadata service: " + r2->why +
          "; keeping ours as it is");
      want_.reset();
    }
  }
  if (v.lead == Lead::go && !refused && !want_)
    refused = in_the_way(k, r, record_, std::nullopt);
  std::string why;
  if (v.lead == Lead::hold) {
    set_status("waiting: " + v.why);
    // A manager may change what it applied without a word we hear: look
    // again soon while ours waits on it.
    schedule(t + waiting_ms);
    return;
  }
  if (v.lead == Lead::out || refused) {
    // The manager or its settings say no: ours out, exactly, and why.
    const std::string reason = refused ? refused->why : v.why;
    const std::vector<Step> steps =
        converge(k, std::nullopt, record_, std::nullopt);
    if (!steps.empty()) {
      flock(lock_, LOCK_EX);
      const bool ok = apply(k, steps, why, nullptr);
      flock(lock_, LOCK_UN);
      say(reason + (ok ? "; took ours out until it may go back"
                       : "; cannot take ours out: " + why));
      const std::string hint = refused ? refused->hint : v.hint;
      if (!hint.empty())
        say(hint);
    }
    complete_ = false;
    want_.reset();
    set_status("ours out: " + reason);
    schedule(t + waiting_ms);
    return;
  }

  // New values go in before the old come out.
  const Record target = want_ ? *want_ : r;
  const std::vector<Step> steps = converge(k, target, record_, std::nullopt);
  std::vector<Step> adds, dels;
  for (const Step &s : steps)
    (s.kind == StepKind::del_address || s.kind == StepKind::del_route ? dels
                                                                      : adds)
        .push_back(s);
  std::string detail;
  if (adds.empty() && !dels.empty() && want_ &&
      usable(k, target, detail) != Usable::yes && t < wait_until_) {
    schedule(t + poll_ms);
    return;
  }
  if (!adds.empty()) {
    if (!want_) {
      // Ours was taken away: put it back, unless that is a fight.
      if (complete_) {
        fight_.taken(t);
        complete_ = false;
      }
      std::int64_t until = 0;
      if (t < dad_retry_at_) {
        schedule(dad_retry_at_);
        return;
      }
      if (!fight_.may_put_back(t, until)) {
        if (status_.rfind("backing", 0) != 0) { // once a back-off
          say(name + ": something takes ours away again and again (" +
              std::to_string(Backoff::fights) + " times within " +
              std::to_string(Backoff::window / 1000) +
              " s); putting it back in " +
              std::to_string((until - t + 500) / 1000) + " s");
        }
        set_status(
            "backing off: something takes ours away again and again; back at " +
            std::to_string((until - t + 500) / 1000) + " s from now");
        schedule(until);
        return;
      }
    }
    flock(lock_, LOCK_EX);
    std::vector<Step> done;
    const bool ok = apply(k, adds, why, &done);
    flock(lock_, LOCK_UN);
    want_begun_ = want_.has_value();
    if (!ok) {
      take_back(done);
      say(name + ": cannot put ours " +
          (want_ ? "of the new values in" : "back") + ": " + why +
          (want_ ? "; keeping ours as it is" : ""));
      want_.reset();
      set_status("cannot put ours back: " + why);
      schedule(t + 5000);
      return;
    }
    if (!want_) {
      std::string put;
      for (const Step &s : adds)
        put += (put.empty() ? "" : ", ") +
               std::string(s.kind == StepKind::add_address ? "address"
                           : s.length == 0                 ? "default route"
                                                           : "prefix route");
      say(name + ": put back our " + put);
    }
    read_kernel(k);
  }
  switch (usable(k, target, detail)) {
  case Usable::dad_failed: {
    // Never called done: taken out, and tried again later.
    flock(lock_, LOCK_EX);
    apply(k, converge(k, std::nullopt, target, std::nullopt), why, nullptr);
    flock(lock_, LOCK_UN);
    const std::string reason =
        "duplicate address detection failed: another host on " +
        target.values.interface + "'s link has " + target.values.address.text();
    if (want_) {
      say("new values from the metadata service: " + reason +
          "; keeping ours as it is");
      want_.reset();
      return;
    }
    say(reason + "; trying again in " + std::to_string(dad_delay_ / 1000) +
        " s");
    set_status(reason + "; trying again");
    dad_retry_at_ = t + dad_delay_;
    dad_delay_ = std::min<std::int64_t>(dad_delay_ * 2, 60000);
    complete_ = false;
    schedule(dad_retry_at_);
    return;
  }
  case Usable::not_yet:
    if (want_ && t >= wait_until_) {
      flock(lock_, LOCK_EX);
      apply(k, converge(k, record_, want_, std::nullopt), why, nullptr);
      flock(lock_, LOCK_UN);
      say("new values from the metadata service: " +
          target.values.address.text() + " is not usable after 15 seconds: " +
          detail + "; keeping ours as it is");
      want_.reset();
      return;
    }
    schedule(t + poll_ms);
    return;
  case Usable::yes:
    break;
  }
  dad_delay_ = 2000;
  if (want_) {
    flock(lock_, LOCK_EX);
    const bool ok = apply(k, dels, why, nullptr);
    const Record old = r;
    record_ = *want_;
    std::string werr;
    const bool recorded = write_record(*record_, werr);
    flock(lock_, LOCK_UN);
    want_.reset();
    say("new values from the metadata service: " + line() +
        "; took ours before away (" + old.values.address_text() + " via " +
        old.values.gateway.text() + " on " + old.values.interface + ")" +
        (ok ? "" : ": " + why));
    if (!recorded)
      say(werr);
  }
  complete_ = true;
  set_status(line());
}

void Keeper::wait_for_events(std::int64_t until) {
  std::vector<pollfd> fds = {{signals_, POLLIN, 0},
                             {nl_.event_fd(), POLLIN, 0}};
  if (ask_.busy())
    fds.push_back({ask_.fd(), POLLIN, 0});
  const bool bus = bus_.connected();
  if (bus)
    fds.push_back({bus_.fd(), POLLIN, 0});
  std::int64_t wake = until;
  if (ask_.busy())
    wake = std::min(wake, ask_.deadline());
  const std::int64_t t = now_ms();
  const int timeout =
      wake == never
          ? -1
          : static_cast<int>(std::clamp<std::int64_t>(wake - t, 0, 60000));
  if (poll(fds.data(), fds.size(), timeout) < 0)
    return;
  if (fds[0].revents) {
    signalfd_siginfo si;
    if (read(signals_, &si, sizeof si) == sizeof si)
      on_signal(static_cast<int>(si.ssi_signo));
  }
  if (fds[1].revents) {
    bool lost = false;
    const In6 address = record_ ? record_->values.address
                        : want_ ? want_->values.address
                                : In6{};
    const int index = record_ ? record_->index : want_ ? want_->index : 0;
    if (nl_.drain(index, address, lost) || lost)
      schedule(now_ms() + (lost ? 0 : settle_ms));
  }
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (!fds[i].revents)
      continue;
    if (fds[i].fd == bus_.fd() && bus) {
      if (bus_.drain() || bus_.broken())
        schedule(now_ms() + settle_ms);
    } else if (fds[i].fd == ask_.fd()) {
      on_answer(ask_.finish());
    }
  }
  if (ask_.busy())
    ask_.expire(now_ms());
}

int Keeper::run() {
  std::string why;
  if (!open_all(why)) {
    say(why);
    return 1;
  }
  // A keeper holds ours and would put it back: --once runs may share, a
  // keeper goes alone, and a second one refuses before it changes anything.
  if (once_) {
    if (flock(keeper_lock_, LOCK_SH | LOCK_NB) < 0) {
      say("metadata-ipv6.service keeps ours in place");
      say("Stop it first: systemctl stop metadata-ipv6.service");
      return 1;
    }
  } else {
    // A --once run under way ends within its try.
    const std::int64_t give_up = now_ms() + 30000;
    while (flock(keeper_lock_, LOCK_EX | LOCK_NB) < 0) {
      if (now_ms() >= give_up) {
        say("another metadata-ipv6-apply keeps ours in place already");
        return 1;
      }
      wait_for_events(now_ms() + 500);
    }
  }
  deadline_ = now_ms() + settings_.retry_ms;

  // A restart finds ours in place and recorded: kept at once, and the
  // service asked beside that.
  if (!once_) {
    Kernel k;
    std::optional<Record> recorded;
    if (read_kernel(k) && read_record(k, recorded, why) && recorded) {
      std::string detail;
      const Verdict v = ask_managers(k, *recorded);
      if (v.lead == Lead::go && usable(k, *recorded, detail) == Usable::yes &&
          converge(k, recorded, recorded, std::nullopt).empty() &&
          !in_the_way(k, *recorded, recorded, std::nullopt)) {
        record_ = recorded;
        manager_ = v.manager;
        succeeded(k);
        last_asked_ = now_ms();
        ask_.start(now_ms());
      }
    } else if (!why.empty()) {
      say(why);
      return 1;
    }
  }
  if (phase_ == Phase::asking) {
    tries_ = 1;
    ask_.start(now_ms());
  }
  for (;;) {
    const std::int64_t t = now_ms();
    if (phase_ == Phase::retrying && t >= retry_at_) {
      retry_at_ = never;
      phase_ = Phase::asking;
      ++tries_;
      ask_.start(t);
    }
    if (phase_ == Phase::kept && t >= refresh_at_) {
      refresh_at_ = t + settings_.refresh_ms;
      if (!ask_.busy()) {
        last_asked_ = t;
        ask_.start(t);
      }
    }
    if (t >= next_pass_)
      pass();
    std::int64_t until = next_pass_;
    if (phase_ == Phase::retrying)
      until = std::min(until, retry_at_);
    if (phase_ == Phase::kept)
      until = std::min(until, refresh_at_);
    wait_for_events(until);
  }
}

int Keeper::remove() {
  std::string why;
  if (!open_all(why)) {
    say(why);
    return 1;
  }
  if (flock(keeper_lock_, LOCK_EX | LOCK_NB) < 0) {
    say("metadata-ipv6.service keeps ours in place");
    say("Stop it first: systemctl stop metadata-ipv6.service");
    return 1;
  }
  flock(lock_, LOCK_EX);
  Kernel k;
  if (!read_kernel(k))
    return 1;
  std::optional<Record> r;
  if (!read_record(k, r, why)) {
    say(why);
    return 1;
  }
  if (!r) {
    tell("nothing of ours is configured");
    return 0;
  }
  const std::vector<Step> steps = converge(k, std::nullopt, r, std::nullopt);
  std::vector<std::string> gone;
  for (const Step &s : steps) {
    std::string e;
    if (!apply(k, {s}, e, nullptr)) {
      say("cannot take away our " + s.text(k) + ": " + e);
      return 1;
    }
    gone.push_back(s.text(k));
  }
  if (!remove_record(why)) {
    say(why);
    return 1;
  }
  const std::string &name = r->values.interface;
  if (gone.empty()) {
    tell(name + ": nothing of ours was left to take away (" +
         r->values.address_text() + " via " + r->values.gateway.text() + ")");
    return 0;
  }
  std::string text;
  for (const auto &g : gone) {
    std::string item = g.substr(0, g.rfind(" on "));
    text += (text.empty() ? "" : ", ") + item;
  }
  tell(name + ": took away our " + text);
  return 0;
}

} // namespace

int configure_and_keep(const Settings &settings, bool once) {
  Keeper keeper(settings, once);
  return keeper.run();
}

int remove_ours() {
  Keeper keeper(Settings{}, true);
  return keeper.remove();
}
