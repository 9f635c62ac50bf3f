// Stand-in for the executor until apply/ has one: the loop the sketch
// describes, over Port.
#include <variant>

#include "port.h"

// Runs the keeper until an End action, rebuilding its Observed view each round. Before the loop it
// reads the kernel once and loads the record and any earlier release. In each round it rereads the
// kernel, asks the managers about the watched link, draws, calls decide and keeps its memory.
// Actions run in order; End returns its status, or ends by its signal first.
int execute(Port &port, const Settings &settings, bool once) {
  Memory memory;
  Observed o;
  o.settings = settings;
  o.once = once;
  o.woke = Woke::start;
  Kernel k;
  port.read(k);
  std::string why;
  port.read_record(k, o.recorded, why);
  o.earlier = port.earlier();
  for (;;) {
    o.kernel_error = port.read(o.kernel);
    if (auto w = watched(memory, o.kernel))
      port.managers(settings, *w, o.networkd, o.networkmanager);
    o.draw = port.draw();
    Decision d = decide(o, memory, port.now());
    memory = d.memory;
    o.failed.reset();
    for (const Action &a : d.actions) {
      if (auto *c = std::get_if<Change>(&a)) {
        // The first failing change is kept in o.failed, and the rest of this round's actions are
        // dropped.
        if (int e = port.change(c->step)) {
          o.failed = Failure{Failure::change, c->step, e, {}};
          break;
        }
      } else if (auto *w = std::get_if<Write>(&a)) {
        port.write_record(w->recorded, why);
      } else if (std::holds_alternative<AskService>(a)) {
        port.ask();
      } else if (auto *n = std::get_if<Notify>(&a)) {
        port.notify(n->state);
      } else if (auto *s = std::get_if<Say>(&a)) {
        port.say(s->text, s->out);
      } else if (auto *e = std::get_if<End>(&a)) {
        if (e->signal)
          port.end_by(e->signal);
        return e->status;
      }
    }
    // After a failure the round skips wait, so the next decide sees the failure at once; o.failed
    // is cleared before each round's actions.
    if (o.failed)
      continue;
    port.wait(d.wake, watched(memory, o.kernel), o);
    if (o.woke == Woke::signal)
      port.end_by(o.signal);
  }
}

// Applies every removal step with its errno ignored, writes an empty record and always returns 0.
int remove(Port &port) {
  Kernel k;
  port.read(k);
  Recorded r;
  std::string why;
  port.read_record(k, r, why);
  for (const Step &s : removal(k, r))
    port.change(s);
  port.write_record({}, why);
  return 0;
}
