#pragma once
// What is ours, and what to do about it: plain functions of what the kernel
// has, what the manager says, what we recorded and the values we want. No
// system call here; the keeper carries out what these decide.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel.h"
#include "managers.h"
#include "values.h"

// When an earlier release, whose address carried no mark of ours, last ran
// this boot: from and to on the clock of Address::created. What it added
// was added then; an address made before, such as an administrator's own
// copy, is not its.
struct Earlier {
  std::uint32_t from = 1, to = 0; // none, unless told
};

// What we put in, this boot: the values and the link they went on.
struct Record {
  int index = 0;
  Values values; // interface: the kernel's name of the link then
  bool operator==(const Record &o) const {
    return index == o.index && values == o.values;
  }
  bool operator!=(const Record &o) const { return !(*this == o); }
};

// The record: ours in place, and other values of ours that may be in the
// kernel: on their way in (a first try's or a renumbering's, written before
// their first change reaches the kernel), or ours of before on their way out.
struct Recorded {
  std::optional<Record> ours, candidate;
  bool empty() const { return !ours && !candidate; }
  bool operator==(const Recorded &o) const {
    return ours == o.ours && candidate == o.candidate;
  }
};

// Ours by identity. An address is ours only where the record names it (or,
// the record gone, the kernel keeps our protocol on it) and it carries
// exactly what we set: the prefix length, noprefixroute, permanent
// lifetimes, no peer, no other flag but duplicate address detection's own.
bool our_address(const Address &a, const Record &r);
bool our_default_route(const Route &route, const Record &r);
bool our_prefix_route(const Route &route, const Record &r);
// An equal on-link prefix route of someone else's serves as well as ours.
bool others_prefix_route(const Route &route, const Record &r);

enum class StepKind {
  add_address,
  own_address, // an earlier release's address, made ours in place
  del_address,
  add_route,
  replace_route, // our default route, to a new gateway, in one step
  del_route,
  set_up, // the link, by index
  set_down,
};
struct Step {
  StepKind kind;
  int index = 0;
  In6 address; // or the route's destination
  int length = 0;
  bool has_gateway = false;
  In6 gateway;
  bool onlink = false;
  bool operator==(const Step &o) const;
  std::string text(const Kernel &k) const; // "address 2001:db8::1/64" ...
};

// The steps that take the kernel from what it has to exactly `want` (none:
// nothing of ours), given `old`, ours of before. What both share stays;
// the new parts go in before the old ones come out.
// An earlier release's address is made ours in place where `earlier` says so.
std::vector<Step> converge(const Kernel &k, const std::optional<Record> &want,
                           const std::optional<Record> &old,
                           const std::optional<Earlier> &earlier);

struct Refusal {
  std::string why;
  std::string hint;  // what to do about it, or empty
  bool copy = false; // a copy of the address
};

// What of others' stands against `want`: a copy of the address that is not
// ours (an earlier release's, where `earlier` says so, excepted), a default
// route that would win over ours or that ours would override.
std::optional<Refusal> in_the_way(const Kernel &k, const Record &want,
                                  const std::optional<Record> &old,
                                  const std::optional<Earlier> &earlier);

// Whether NetworkManager's applied settings bar ours.
std::optional<Refusal> nm_bars(const ManagerState &nm, const Record &want);

// Whether ours is usable: the address out of duplicate address detection
// on a link with carrier, and our default route in place.
enum class Usable { yes, not_yet, dad_failed };
Usable usable(const Kernel &k, const Record &want, std::string &detail);

// Which manager has the link, and what it says ours should do.
enum class Lead {
  go,   // the manager has the link configured: ours in, or back
  hold, // not settled yet, or not running now: change nothing
  out,  // the manager has let the link go: ours out
};
struct Verdict {
  Manager manager = Manager::none;
  Lead lead = Lead::go;
  std::string why;  // for hold and out: what we wait for
  std::string hint; // what to do, if anything
};
// `chosen` is METADATA_IPV6_MANAGER, if set; networkd's and
// NetworkManager's views are ignored where the manager is not theirs.
Verdict follow(const std::optional<Manager> &chosen,
               const ManagerState &networkd, const ManagerState &nm,
               const Link *link, const std::string &name);

// Never a fight: something that takes ours away again and again gets the
// link to itself for a while, longer each time; a quiet spell forgives.
class Backoff {
public:
  // Ours went missing at now (after being complete).
  void taken(std::int64_t now);
  // Whether ours may be put back at now; when not, until when not.
  bool may_put_back(std::int64_t now, std::int64_t &until);
  std::int64_t hold() const { return hold_; }

  // A manager's reconfigure takes ours once; a fight takes it as soon as
  // it is back, many times within seconds.
  static constexpr std::int64_t window = 10000, fights = 5, first = 30000,
                                longest = 600000, quiet = 45000;

private:
  std::vector<std::int64_t> puts_;
  std::int64_t hold_ = first;
  std::int64_t resume_ = 0;
  std::int64_t last_taken_ = -quiet;
};

// A default route as ip prints it, for reports.
std::string route_text(const Kernel &k, const Route &r);
// A name quoted for a POSIX shell, for advice to paste.
std::string shell_quote(const std::string &s);
