#pragma once
// The whole simulated world and the executor's Port onto it. Time passes
// only inside wait(): there the world's scripted events happen when their
// time comes, and the keeper hears what it would hear.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "port.h"
#include "world.h"

// How a run of the executor ended other than by returning.
struct Killed {}; // SIGKILL: memory lost, kernel and record kept
struct Ended {    // end_by(signal)
  int signal;
};

struct World {
  SimKernel kernel;
  SimNetworkd networkd;
  SimNetworkManager nm;
  SimService service;
  Recorded record;
  std::optional<Earlier> earlier;

  // The script: events at absolute times, run by wait() in order.
  struct Event {
    std::int64_t at;
    std::function<void(World &)> run;
    std::string name;
    bool probe = false; // looks only: the world stays quiet
  };
  std::vector<Event> script;
  std::size_t next = 0;
  bool done() const { return next >= script.size(); }
  // The last time the world moved by itself: a scripted event, DAD's end,
  // a manager's own step, the service's answer. The keeper's changes do not
  // count.
  std::int64_t stirred = 0;
  std::vector<std::int64_t> stirs; // every time it did
  std::vector<std::size_t> starts; // the keeper's changes before each start
  void stir(std::int64_t t) {
    stirred = t;
    if (stirs.empty() || stirs.back() != t)
      stirs.push_back(t);
  }
  std::optional<Recorded> lost_record; // what the record said when removed
  std::vector<Recorded> lost_before;   // ... at removals before that

  // What the scripted events leave for the keeper.
  int signal = 0;      // delivered at the next wait
  bool kill = false;   // SIGKILL at the next wait ...
  int kill_after = -1; // ... or after this many more changes
  bool asking = false; // a request is under way
  std::int64_t asked_at = 0;
  std::uint64_t draws = 0;

  // What the keeper did, for the invariants.
  std::string status;
  bool ready = false;
  int journal = 0;
  struct Done {
    Step step;
    int error;
    std::uint64_t epoch; // the wait() it followed
    std::int64_t at;
  };
  std::vector<Done> changes;
  std::vector<std::uint64_t> dad_wakes; // where ours went for a failed DAD
  std::uint64_t epoch = 0;              // waits so far
  int decisions = 0;                    // decide's calls since the last wait
  std::vector<std::string> faults;      // invariants broken, as found
  std::vector<std::int64_t> taken_by_others; // when someone took ours
  std::int64_t backoff_until = -1;           // the last hold seen
  // Called after each change and record write: everything of ours in the
  // kernel must be in the record.
  std::function<void(World &, const char *)> check;

  std::int64_t now() const { return kernel.now; }
  // Moves the world to t: DAD, the managers' own transitions.
  void advance(std::int64_t t);
  // While no keeper runs: the world goes on until someone starts the unit
  // (systemctl restart) or the script ends.
  void idle();
  bool running = false; // a keeper runs
  bool once = false;    // as --once
  // The names the keeper looks for.
  int index(const std::string &name) {
    SimKernel::Dev *d = kernel.dev_named(name);
    return d ? d->link.index : 0;
  }
};

class SimPort : public Port {
public:
  explicit SimPort(World &w) : w_(w) {}
  std::int64_t now() override { return w_.now(); }
  bool open(std::string &) override { return true; }
  bool keeper_lock(bool) override { return true; }
  void wait(std::int64_t until, const std::optional<Record> &watched,
            Observed &o) override;
  int read(Kernel &k) override;
  void managers(const Settings &s, const Record &link, ManagerState &networkd,
                ManagerState &nm) override;
  int change(const Step &s) override;
  bool lock(bool) override { return true; }
  bool read_record(const Kernel &, Recorded &r, std::string &) override;
  bool write_record(const Recorded &r, std::string &) override;
  std::optional<Earlier> earlier() override { return w_.earlier; }
  void forget_earlier() override { w_.earlier.reset(); }
  bool earlier_files() override { return false; }
  void hand_over() override {}
  void ask() override;
  void say(const std::string &, bool) override { ++w_.journal; }
  void notify(const std::string &state) override;
  std::uint64_t draw() override { return ++w_.draws * 0x9e3779b97f4a7c15ull; }
  void end_by(int signal) override { throw Ended{signal}; }

private:
  World &w_;
  // The managers' views as the keeper last heard of them.
  using Heard = std::pair<ManagerState, ManagerState>;
  std::optional<Heard> heard_;
};
