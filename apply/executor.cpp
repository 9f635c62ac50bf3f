/*
 * Runs the decide-and-act loop and the removal against a Port, which does every kernel, bus, lock
 * and record operation. execute opens the port and takes the keeper lock; each pass then reads the
 * kernel (and the record, only on the first pass) and asks the managers when a link is watched.
 * decide turns that Observed and the Memory into a Decision, whose actions are carried out until
 * an End. Observed carries what a wait or a failure saw into the next pass, and locked tracks the
 * change lock across passes. remove takes both locks, carries out the removal steps and clears the
 * record.
 */
#include "port.h"

#include <cerrno>
#include <cstring>

namespace {

bool is_del(const Step &s) {
  return s.kind == StepKind::del_address || s.kind == StepKind::del_route;
}

// One change; already gone is what a removal wants.
int carry_out(Port &port, const Step &s) {
  const int e = port.change(s);
  // Only for removals, these errors mean the address or route is already absent and count as
  // success, so repeating a removal still returns 0; for every other kind they pass through.
  if (is_del(s) && (e == ESRCH || e == EADDRNOTAVAIL || e == ENOENT))
    return 0;
  return e;
}

struct Ended {
  bool ended = false;
  End end;
};

// The decision's actions in order, until one fails (then only an end is
// carried out) or the run ends.
Ended carry_out(Port &port, const Decision &d, bool &locked, Observed &next) {
  // ended starts false, so a decision without an End returns to the loop.
  Ended result;
  for (const Action &a : d.actions) {
    // After the first failure every later action but End is skipped, so only the first failure is
    // kept and a decision can still finish the run.
    if (next.failed && !std::holds_alternative<End>(a))
      continue;
    if (const auto *c = std::get_if<Change>(&a)) {
      // A best_effort change ignores its error.
      if (const int e = carry_out(port, c->step); e && !c->best_effort) {
        next.failed = Failure{Failure::change, c->step, e, {}};
      }
    } else if (const auto *l = std::get_if<Lock>(&a)) {
      // A take is tried only when not already held; if it is refused, the continue skips the
      // assignment below, so locked stays false.
      if (l->hold && !locked && !port.lock(true)) {
        next.failed = Failure{Failure::lock, {}, EWOULDBLOCK, {}};
        continue;
      }
      // Released only when held, so a release with nothing held does nothing.
      if (!l->hold && locked)
        port.lock(false);
      locked = l->hold;
    } else if (const auto *w = std::get_if<Write>(&a)) {
      std::string why;
      if (!port.write_record(w->recorded, why)) {
        next.failed = Failure{Failure::record, {}, 0, why};
      }
    } else if (std::holds_alternative<AskService>(a)) {
      port.ask();
    } else if (const auto *n = std::get_if<Notify>(&a)) {
      port.notify(n->state);
    } else if (const auto *s = std::get_if<Say>(&a)) {
      port.say(s->text, s->out);
    } else if (std::holds_alternative<ForgetEarlier>(a)) {
      port.forget_earlier();
    } else if (std::holds_alternative<HandOver>(a)) {
      port.hand_over();
    } else if (const auto *e = std::get_if<End>(&a)) {
      // The first End stops the loop; no action after it is carried out.
      result = {true, *e};
      break;
    }
  }
  return result;
}

// A run that must not go beside the keeper says so, and what to do.
int keeper_runs(Port &port) {
  port.say("metadata-ipv6.service keeps ours in place", false);
  port.say("Stop it first: systemctl stop metadata-ipv6.service", false);
  return 1;
}

// The keeper lock: a keeper goes alone and waits 30 s for a --once run to
// end its try; --once runs share, beside no keeper.
int keeper_lock(Port &port, bool once) {
  // --once takes the keeper lock shared and without waiting: it is refused only while a keeper
  // holds it exclusively, so several --once runs go together but none beside a keeper.
  if (once) {
    if (port.keeper_lock(false))
      return 0;
    return keeper_runs(port);
  }
  // The keeper retries every 500 ms on the steady clock; a shared holder still there after 30 000
  // ms makes it give up with status 1.
  const std::int64_t give_up = port.now() + 30000;
  while (!port.keeper_lock(true)) {
    if (port.now() >= give_up) {
      port.say("another metadata-ipv6-apply keeps ours in place already",
               false);
      return 1;
    }
    Observed o;
    port.wait(port.now() + 500, std::nullopt, o);
    // A stop while waiting ends the run by that signal before anything was changed.
    if (o.woke == Woke::signal) {
      port.say("stopped; nothing changed", false);
      port.end_by(o.signal);
      return 0;
    }
  }
  return 0;
}

} // namespace

int execute(Port &port, const Settings &settings, bool once) {
  std::string why;
  if (!port.open(why)) {
    port.say(why, false);
    return 1;
  }
  if (const int status = keeper_lock(port, once))
    return status;
  Memory memory;
  Observed o;
  // start marks the first pass, the only one that reads the record.
  o.woke = Woke::start;
  bool locked = false;
  for (;;) {
    o.settings = settings;
    o.once = once;
    o.locked = locked;
    // Reset on every pass so a failed read leaves an empty snapshot rather than the last one; the
    // error reaches decide through kernel_error.
    o.kernel = Kernel{};
    o.kernel_error = port.read(o.kernel);
    if (o.woke == Woke::start && !port.read_record(o.kernel, o.recorded, why))
      o.record_error = why;
    o.earlier = port.earlier();
    o.earlier_files = o.earlier && port.earlier_files();
    // At the start, the managers are asked about the recorded link.
    Memory seen = memory;
    // Only on the first pass, a copy of memory gets the record just read, so watched can name the
    // recorded link before decide has stored it.
    if (o.woke == Woke::start)
      seen.recorded = o.recorded;
    const auto w = watched(seen, o.kernel);
    // No asking while memory is in Asking or Retrying, never when the setting is none, and only
    // when watched names a link.
    const bool asks = !std::holds_alternative<Asking>(memory.state) &&
                      !std::holds_alternative<Retrying>(memory.state);
    if (w && asks && !(settings.manager && *settings.manager == Manager::none))
      port.managers(settings, *w, o.networkd, o.networkmanager);
    o.draw = port.draw();
    const Decision d = decide(o, memory, port.now());
    memory = d.memory;
    Observed next;
    // Carried over because a failed change skips the wait, which otherwise sets it.
    next.manager_signal = o.manager_signal;
    const Ended ended = carry_out(port, d, locked, next);
    if (ended.ended) {
      // The change lock is released before the run ends.
      if (locked)
        port.lock(false);
      if (ended.end.signal)
        port.end_by(ended.end.signal);
      return ended.end.status;
    }
    // A failed change is decided on at once, from a new read.
    if (!next.failed)
      port.wait(d.wake, watched(memory, o.kernel), next);
    else
      next.woke = Woke::timer;
    // next becomes the next pass's input: its wake reason, failure and answers are what decide
    // sees, while settings, kernel and record are filled in again above.
    o = std::move(next);
  }
}

int remove(Port &port) {
  std::string why;
  if (!port.open(why)) {
    port.say(why, false);
    return 1;
  }
  // Exclusive and without waiting, so removal is refused while a keeper or any --once run holds
  // the keeper lock.
  if (!port.keeper_lock(true)) {
    return keeper_runs(port);
  }
  // A --once run's change under way ends within its try.
  const std::int64_t give_up = port.now() + 30000;
  // The change lock is polled every 100 ms for up to 30 000 ms.
  while (!port.lock(true)) {
    if (port.now() >= give_up) {
      port.say("another metadata-ipv6-apply changes ours; try again", false);
      return 1;
    }
    Observed o;
    port.wait(port.now() + 100, std::nullopt, o);
  }
  Kernel k;
  if (const int e = port.read(k)) {
    port.say(std::string("cannot read the kernel's links, addresses and "
                         "routes: ") +
                 std::strerror(e),
             false);
    return 1;
  }
  Recorded r;
  if (!port.read_record(k, r, why)) {
    port.say(why, false);
    return 1;
  }
  const std::vector<Step> steps = removal(k, r);
  // With nothing recorded and nothing to remove, the run succeeds and says so on the out channel.
  if (r.empty() && steps.empty()) {
    port.say("nothing of ours is configured", true);
    return 0;
  }
  std::string text;
  // Steps run in removal's order; the first hard error ends with status 1 and leaves the record
  // untouched, so a later run can try again.
  for (const Step &s : steps) {
    if (const int e = carry_out(port, s)) {
      port.say("cannot take away our " + s.text(k) + ": " + std::strerror(e),
               false);
      return 1;
    }
    const std::string g = s.text(k);
    // Each step's text is cut at its last " on ", dropping the link part; text with no " on " is
    // kept whole.
    text += (text.empty() ? "" : ", ") + g.substr(0, g.rfind(" on "));
  }
  // The record is cleared only after every step succeeded.
  if (!port.write_record({}, why)) {
    port.say(why, false);
    return 1;
  }
  const std::optional<Record> &shown = r.ours ? r.ours : r.candidate;
  if (!shown) {
    // With no record entry, the link is named from the first step's index, or as "if" and the
    // index when the kernel no longer has it.
    const Link *l = k.link(steps[0].index);
    port.say((l ? l->name : "if" + std::to_string(steps[0].index)) +
                 ": took away our " + text,
             true);
    return 0;
  }
  const std::string &name = shown->values.interface;
  // Empty text means the record named ours but the kernel had none of it left.
  if (text.empty())
    port.say(name + ": nothing of ours was left to take away (" +
                 shown->values.address_text() + " via " +
                 shown->values.gateway.text() + ")",
             true);
  else
    port.say(name + ": took away our " + text, true);
  return 0;
}
