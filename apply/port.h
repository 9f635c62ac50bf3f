#pragma once
// The executor: it waits, reads, calls decide and carries out its actions,
// through Port, the rest of the system. The real Port is keeper.cpp's; a
// simulated one drives the same executor in the tests.

#include <cstdint>
#include <optional>
#include <string>

#include "decide.h"

struct Port {
  virtual ~Port() = default;
  virtual std::int64_t now() = 0; // ms, a clock that never steps
  // Opens what the run needs; false with why.
  virtual bool open(std::string &why) = 0;
  // The keeper lock: a keeper holds it alone, --once runs share it.
  virtual bool keeper_lock(bool exclusive) = 0;
  // Waits until something happens or until (absolute ms), watching the
  // events that may concern ours. Sets woke, signal, asked and asking.
  virtual void wait(std::int64_t until, const std::optional<Record> &watched,
                    Observed &o) = 0;
  virtual int read(Kernel &k) = 0; // an errno
  // Each manager's view of the link, as last answered: asked again where a
  // signal said it changed, or when the link asked for is another.
  virtual void managers(const Settings &s, const Record &link,
                        ManagerState &networkd, ManagerState &nm) = 0;
  virtual int change(const Step &s) = 0; // an errno
  virtual bool lock(bool hold) = 0;      // the change lock, never waiting
  virtual bool read_record(const Kernel &k, Recorded &r, std::string &why) = 0;
  virtual bool write_record(const Recorded &r, std::string &why) = 0;
  virtual std::optional<Earlier> earlier() = 0;
  virtual void forget_earlier() = 0;
  // Whether the earlier release's runtime files for networkd are there;
  // hand_over() removes them and asks networkd to reload.
  virtual bool earlier_files() = 0;
  virtual void hand_over() = 0;
  virtual void ask() = 0; // starts a request to the service
  virtual void say(const std::string &text, bool out) = 0;
  virtual void notify(const std::string &state) = 0;
  virtual std::uint64_t draw() = 0;
  // Ends the run by the signal, as a stop that the unit asked for. The real
  // one does not return.
  virtual void end_by(int signal) = 0;
};

// The run: configure and end there (once) or configure and keep. Returns
// the exit status.
int execute(Port &port, const Settings &settings, bool once);
// --remove: takes ours away, exactly. Returns the exit status.
int remove(Port &port);
