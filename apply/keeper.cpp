// The real Port: the kernel over rtnetlink, the managers over the system
// bus, the service beside the loop, the record and locks in /run, systemd's
// notifications and the journal. No choice is made here: decide makes them.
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
#include "port.h"
#include "record.h"
#include "report.h"

namespace {

// A lock file, flock(2)ed without ever waiting, closed with its holder.
class Flock {
public:
  // fd_ is negative when opening failed, which ok() reports and the destructor skips.
  explicit Flock(const char *name) : fd_(open_lock(name)) {}
  ~Flock() {
    if (fd_ >= 0)
      close(fd_);
  }
  Flock(const Flock &) = delete;
  Flock &operator=(const Flock &) = delete;
  bool ok() const { return fd_ >= 0; }
  // LOCK_NB is always added, so take returns false at once on a conflicting lock; flock locks
  // belong to the open file, so closing fd_ releases them.
  bool take(int how) { return flock(fd_, how | LOCK_NB) == 0; }
  void let_go() { flock(fd_, LOCK_UN); }

private:
  int fd_;
};

class RealPort final : public Port {
public:
  ~RealPort() override {
    if (signals_ >= 0)
      close(signals_);
  }

  std::int64_t now() override {
    // Not the wall clock: NTP may step it at boot.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Stop signals are blocked first and then read through a signalfd, so wait sees them as an
  // ordinary readable fd in poll instead of having them delivered with their default action.
  bool open(std::string &why) override {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
      sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Signals that would end the run but are no stop.
    for (int s : {SIGUSR1, SIGUSR2, SIGPIPE})
      std::signal(s, SIG_IGN);
    if (const int e = nl_.open(true)) {
      why = std::string("cannot open a netlink socket: ") + std::strerror(e);
      return false;
    }
    // Two separate lock files: lock guards changes within a run, keeper keeps a keeper apart from
    // --once runs.
    lock_.emplace("lock");
    keeper_.emplace("keeper");
    // errno is that of the open that failed.
    if (!lock_->ok() || !keeper_->ok()) {
      why = std::string("cannot open the locks in ") + run_dir + ": " +
            std::strerror(errno);
      return false;
    }
    return true;
  }

  bool keeper_lock(bool exclusive) override {
    return keeper_->take(exclusive ? LOCK_EX : LOCK_SH);
  }

  // Polls signals, netlink events, the service question while it is busy and the bus while
  // connected, until until passes or an event ends the wait; woke starts as timer and takes the
  // first other reason seen.
  void wait(std::int64_t until, const std::optional<Record> &watched,
            Observed &o) override {
    o.woke = Woke::timer;
    // drain is given the watched link's index and address, or 0 and an empty address when nothing
    // is watched.
    const int index = watched ? watched->index : 0;
    const In6 address = watched ? watched->values.address : In6{};
    for (;;) {
      // Rebuilt every round because the question and the bus can start or finish between rounds;
      // positions 0 and 1 are always signals and netlink.
      std::vector<pollfd> fds = {{signals_, POLLIN, 0},
                                 {nl_.event_fd(), POLLIN, 0}};
      std::int64_t wake = until;
      if (ask_.busy()) {
        fds.push_back({ask_.fd(), POLLIN, 0});
        // A busy question's deadline shortens the poll so expire below runs on time.
        wake = std::min(wake, ask_.deadline());
      }
      const bool bus = bus_.connected();
      if (bus)
        fds.push_back({bus_.fd(), POLLIN, 0});
      const std::int64_t t = now();
      if (t >= until)
        break;
      // never blocks with no timeout; otherwise the wait is clamped to 0..60000 ms, so a wake 90 s
      // ahead polls 60 s and then recomputes.
      const int timeout =
          wake == rules::never
              ? -1
              : static_cast<int>(std::clamp<std::int64_t>(wake - t, 0, 60000));
      // EINTR just starts another round; any other poll error ends the wait as a timer wake.
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        break;
      if (fds[0].revents) {
        signalfd_siginfo si;
        // A short read leaves woke as it was and polls again.
        if (::read(signals_, &si, sizeof si) == sizeof si) {
          o.woke = Woke::signal;
          o.signal = static_cast<int>(si.ssi_signo);
          break;
        }
      }
      if (fds[1].revents) {
        bool lost = false;
        // A lost event ends the wait at once, so the next pass reads everything afresh.
        if (nl_.drain(index, address, lost) || lost) {
          if (lost) {
            o.woke = Woke::lost;
            break;
          }
          // A burst makes one pass after it.
          if (o.woke == Woke::timer)
            o.woke = Woke::kernel;
          // min never moves until later, so a burst gives one pass settle ms after its first
          // event: events at t and t+10 both leave until at t+settle.
          until = std::min(until, now() + rules::settle);
        }
      }
      bool answered = false;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents)
          continue;
        if (bus && fds[i].fd == bus_.fd()) {
          if (bus_.drain() || bus_.broken()) {
            // The time of the last bus change, handed out as manager_signal on every return.
            signal_at_ = now();
            if (o.woke == Woke::timer)
              o.woke = Woke::bus;
            until = std::min(until, now() + rules::settle);
          }
        } else if (ask_.busy() && fds[i].fd == ask_.fd()) {
          // An answer ends the wait after this round.
          o.asked = ask_.finish();
          answered = true;
        }
      }
      if (ask_.busy())
        ask_.expire(now());
      if (answered) {
        o.woke = Woke::answer;
        break;
      }
    }
    // Set on every return, whatever the wake reason.
    o.asking = ask_.busy();
    o.manager_signal = signal_at_;
  }

  int read(Kernel &k) override {
    const int e = nl_.read(k);
    if (e)
      say(std::string("cannot read the kernel's links, addresses and "
                      "routes: ") +
              std::strerror(e),
          false);
    return e;
  }

  void managers(const Settings &s, const Record &link, ManagerState &networkd,
                ManagerState &nm) override {
    const std::int64_t t = now();
    // bus_retry_ starts at 0, so the first call connects at once; a failed connect or subscribe
    // waits 5000 ms before the next try.
    if (!bus_.connected() && t >= bus_retry_) {
      std::string why;
      bus_.close();
      if (!bus_.connect(why) || !bus_.subscribe(why))
        bus_retry_ = t + 5000;
    }
    const std::string &name = link.values.interface;
    ManagerState d, n;
    if (bus_.connected()) {
      // networkd is asked unless NetworkManager is named; NetworkManager is asked unless networkd
      // is named, and with no setting only when networkd does not both run and claim the link.
      if (s.manager != Manager::networkmanager)
        d = ask_networkd(bus_, link.index);
      if (s.manager != Manager::networkd &&
          !(d.running && d.claims && !s.manager))
        n = ask_networkmanager(bus_, name);
    } else if (s.manager) {
      // With no bus and a manager named, both are errors; with no setting both stay empty, as not
      // running.
      d.error = n.error = true;
      d.why = n.why = "no system bus";
    }
    // A manager that does not answer still has the link as it last said.
    if (link.index != index_ || name != name_)
      networkd_ = nm_ = ManagerState{};
    // A new index or name drops the remembered states first, so one link's last answer never
    // stands in for another's.
    index_ = link.index;
    name_ = name;
    // keep stores a good answer, or returns the last good one marked with the new error.
    networkd = keep(d, networkd_);
    nm = keep(n, nm_);
  }

  int change(const Step &s) override {
    const In6 *gw = s.has_gateway ? &s.gateway : nullptr;
    switch (s.kind) {
    case StepKind::add_address:
      return nl_.add_address(s.index, s.address, s.length);
    case StepKind::own_address:
      // Differs from add_address only by the extra true passed to the netlink call.
      return nl_.add_address(s.index, s.address, s.length, true);
    case StepKind::del_address:
      return nl_.del_address(s.index, s.address, s.length);
    case StepKind::add_route:
      return nl_.add_route(s.index, s.address, s.length, gw, s.onlink, false);
    case StepKind::replace_route:
      return nl_.add_route(s.index, s.address, s.length, gw, s.onlink, true);
    case StepKind::del_route:
      return nl_.del_route(s.index, s.address, s.length, gw);
    case StepKind::set_up:
    case StepKind::set_down:
      return nl_.set_up(s.index, s.kind == StepKind::set_up);
    }
    // Reached only for a kind outside the switch.
    return EINVAL;
  }

  // A release always reports true; a take never waits.
  bool lock(bool hold) override {
    if (!hold) {
      lock_->let_go();
      return true;
    }
    return lock_->take(LOCK_EX);
  }

  bool read_record(const Kernel &k, Recorded &r, std::string &why) override {
    return ::read_record(k, r, why);
  }
  bool write_record(const Recorded &r, std::string &why) override {
    return ::write_record(r, why);
  }
  std::optional<Earlier> earlier() override { return earlier_release(); }
  void forget_earlier() override { forget_earlier_release(); }
  bool earlier_files() override { return !earlier_networkd_files().empty(); }
  void hand_over() override {
    std::string why;
    if (!remove_earlier_networkd_files(why))
      ::say(why);
    // As networkctl reload asks it.
    const dbus::Reply r =
        bus_.call("org.freedesktop.network1", "/org/freedesktop/network1",
                  "org.freedesktop.network1.Manager", "Reload");
    if (!r.ok)
      ::say("cannot have systemd-networkd reload: " +
            (r.why.empty() ? r.error : r.why));
  }
  void ask() override {
    if (!ask_.busy())
      ask_.start(now());
  }
  void say(const std::string &text, bool out) override {
    out ? tell(text) : ::say(text);
  }
  void notify(const std::string &state) override {
    // The same status again says nothing new.
    if (state.rfind("STATUS=", 0) == 0 && state == status_)
      return;
    // Only the part from STATUS= on is kept, and the old one stays when there is none: after
    // "READY=1\nSTATUS=x", a later "STATUS=x" alone is skipped.
    const auto s = state.find("STATUS=");
    status_ = s == std::string::npos ? status_ : state.substr(s);
    ::notify(state);
  }
  std::uint64_t draw() override { return random_(); }

  // The default action is restored and the signal unblocked, so raise kills the process by it;
  // _exit runs only if raise returns, giving 143 for SIGTERM (15).
  [[noreturn]] void end_by(int signal) override {
    // The unit sees a stop it asked for, not a failure.
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
  }

private:
  // An error is returned as is when the last good state was not running; otherwise that state
  // comes back with error set and the new reason, so a manager that stops answering keeps its
  // claim.
  static ManagerState keep(ManagerState now, ManagerState &good) {
    if (!now.error)
      return good = now;
    if (!good.running)
      return now;
    ManagerState s = good;
    s.error = true;
    s.why = now.why;
    return s;
  }

  Netlink nl_;
  Bus bus_;
  std::int64_t bus_retry_ = 0;
  Ask ask_;
  int signals_ = -1;
  std::optional<Flock> lock_, keeper_;
  std::int64_t signal_at_ = -1;
  int index_ = 0;
  std::string name_, status_;
  ManagerState networkd_, nm_;
  // Seeded once per run; draw returns its raw 64 bits.
  std::mt19937_64 random_{std::random_device{}()};
};

} // namespace

// The port lives for the whole run; its destructor closes the signalfd, and the Flocks close with
// it, releasing both locks.
int configure_and_keep(const Settings &settings, bool once) {
  RealPort port;
  return execute(port, settings, once);
}

int remove_ours() {
  RealPort port;
  return remove(port);
}
