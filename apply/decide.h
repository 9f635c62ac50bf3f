#pragma once
// Every choice the keeper makes, as one pure function: what it observed,
// what it remembers and the time in, the actions to carry out, what to
// remember and when to look again out. No system call, clock or randomness
// here (a draw comes in Observed). A timing or retry rule lives here, as a
// constant below or in ours.h's Backoff.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ask.h"
#include "keeper.h"
#include "managers.h"
#include "ours.h"

namespace rules {
// A burst of events makes one pass after it.
inline constexpr std::int64_t settle = 50;
// While DAD runs, a manager settles or another run holds the change lock.
inline constexpr std::int64_t poll = 100;
// The safety net: a pass at least this often while ours is kept.
inline constexpr std::int64_t recheck = 30000;
// While ours waits on the manager.
inline constexpr std::int64_t waiting = 500;
// A manager to take the link up, DAD, a renumbering's new values to serve.
inline constexpr std::int64_t wait_limit = 15000;
// Back from a carrier loss, the service is asked at most this often.
inline constexpr std::int64_t carrier_ask = 60000;
// Ours taken away this close to the manager's word is its own doing.
inline constexpr std::int64_t own = 2000;
// A change of ours that failed is tried again after this.
inline constexpr std::int64_t failed = 5000;
inline constexpr std::int64_t never = INT64_MAX;
} // namespace rules

// What woke the executor before this call.
enum class Woke { start, timer, kernel, lost, bus, answer, signal };

// The first of the previous decision's actions that failed; the rest of it
// was not carried out.
struct Failure {
  enum What { change, lock, record } what = change;
  Step step{};     // for change
  int error = 0;   // errno; EWOULDBLOCK for a lock held by another run
  std::string why; // for record
};

struct Observed {
  Woke woke = Woke::timer;
  int signal = 0;       // with Woke::signal: SIGTERM, SIGINT, SIGHUP
  int kernel_error = 0; // the read failed with this errno; kernel is empty
  Kernel kernel;        // read whole for this call
  // Each manager as it last answered for the watched link (see watched());
  // error set when the last ask failed or got no answer.
  ManagerState networkd, networkmanager;
  Settings settings;
  bool once = false;
  std::optional<Asked> asked;     // the service's answer since the last call
  bool asking = false;            // a request is under way
  std::optional<Earlier> earlier; // an earlier release's word, if any
  // With that word: its runtime files for networkd are still there.
  bool earlier_files = false;
  bool locked = false; // the executor holds the change lock
  std::optional<Failure> failed;
  // The record as read at the start (Woke::start only), or why it could
  // not be read.
  Recorded recorded;
  std::string record_error;
  std::uint64_t draw = 0; // random: spreads a fleet's retries
  // When a manager's signal last came (ms), or -1: ours taken away about
  // then is the manager's own reconfiguration, never a fight.
  std::int64_t manager_signal = -1;
};

// The keeper's states.
struct Starting {}; // nothing decided yet
struct Asking {};   // a try's request to the service is under way
struct Retrying {
  std::int64_t at = 0; // the next request
};
struct Trying { // putting the service's values in, the first time
  Record want;
  std::int64_t until = 0; // the manager, then DAD, within this
  bool set_up = false;    // we set the link up ...
  bool had_ipv6 = false;  // ... and it had no IPv6 address before
};
namespace mode {
struct InPlace {};
struct Held { // the manager is not settled or does not answer: nothing changes
  std::string why;
};
struct Out { // taken out: the manager let the link go, or its settings bar ours
  std::string why;
};
struct BackingOff { // something takes ours away again and again
  std::int64_t until = 0;
};
struct DadRetry { // another host has the address
  std::int64_t at = 0;
};
struct Theirs { // someone changed ours in place: theirs now, never touched
  std::string why;
};
struct Failed { // a change of ours failed: tried again at until
  std::int64_t until = 0;
};
} // namespace mode
using Mode =
    std::variant<mode::InPlace, mode::Held, mode::Out, mode::BackingOff,
                 mode::DadRetry, mode::Theirs, mode::Failed>;
struct Renumbering { // the service's new values, going in beside ours
  Record candidate;  // recorded before its first change reaches the kernel
  bool begun = false;
  std::int64_t deadline = 0;
};
struct Kept {
  Mode mode;
  std::optional<Renumbering> renumbering;
};
using State = std::variant<Starting, Asking, Retrying, Trying, Kept>;

struct Memory {
  // As written to the record: ours in place, and a candidate (a try's or a
  // renumbering's values) from before its first change reaches the kernel.
  Recorded recorded;
  State state = Starting{};
  Manager manager = Manager::none; // who had the link at the last pass
  Backoff fight;
  int tries = 0;
  std::int64_t deadline = 0; // the last try starts before this
  std::int64_t delay = 500;  // the next retry's upper bound
  bool soon = false;         // the last failure cost the service nothing
  std::int64_t refresh_at = rules::never, last_asked = 0;
  std::int64_t dad_delay = 2000;
  bool carrier = true;
  bool complete = false; // ours was whole at the last pass
  // The manager's word for the link at the last pass, and when it last
  // changed: a take-away beside that is its own.
  std::string manager_word;
  std::int64_t manager_moved = -rules::own - 1; // long before now
  // Takes excused as the manager's for its signal alone, and whether the
  // one being put back is the manager's.
  std::vector<std::int64_t> excused;
  bool own_take = false;
  bool handed = false; // the earlier release's files were handed back
};

// The actions, carried out in order; a failed Change, Lock or Write stops
// the rest and comes back as Observed::failed.
struct Change {
  Step step;
  bool best_effort = false; // a take-back: its failure stops nothing
};
struct Lock { // take it without waiting, or let it go
  bool hold = true;
};
struct Write { // the record, whole; neither ours nor a candidate: removed
  Recorded recorded;
};
struct AskService {};
struct Notify {
  std::string state; // "READY=1\nSTATUS=...", "STATUS=..."
};
struct Say {
  std::string text;
  bool out = false; // standard output (the result of --once)
};
struct ForgetEarlier {};
// The earlier release's runtime files for networkd out, and networkd asked
// to reload: it takes back what it set from them.
struct HandOver {};
struct End {
  int status = 0;
  int signal = 0; // end by this signal, so that the unit sees a stop
};
using Action = std::variant<Change, Lock, Write, AskService, Notify, Say,
                            ForgetEarlier, HandOver, End>;

struct Decision {
  std::vector<Action> actions;
  Memory memory;
  std::int64_t wake = rules::never; // absolute ms
};

Decision decide(const Observed &observed, const Memory &memory,
                std::int64_t now);

// The link the keeper watches now, and ours on it: by its index while that
// lives, by its name once it is re-created. Nothing before any values.
std::optional<Record> watched(const Memory &memory, const Kernel &kernel);

// What --remove takes away: what the record names (ours and a candidate)
// and, the record gone, what the kernel marks as ours (routes of our
// protocol and metric, addresses of our protocol).
std::vector<Step> removal(const Kernel &kernel, const Recorded &recorded);
