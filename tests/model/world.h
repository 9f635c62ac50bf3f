#pragma once
// The rest of the keeper's world, simulated: networkd and NetworkManager
// as their bus answers show them, the metadata service, and the record
// in /run/metadata-ipv6.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ask.h"
#include "kernel_sim.h"
#include "managers.h"
#include "ours.h"

// systemd-networkd: an AdministrativeState per link, by index.
struct SimNetworkd {
  bool running = true;
  bool answering = true; // false: stopped (SIGSTOP), every call times out
  // Links whose name a .network file matches.
  std::string matches = "eth0";
  std::map<int, std::string> state; // "pending" ... "linger"
  std::map<int, std::int64_t> configured_at;

  ManagerState ask(int index) const;
  // A new link appears: pending, then configuring, then configured.
  void link_added(int index, const std::string &name, std::int64_t now);
  // networkctl reconfigure: what it did not make on the link goes (its
  // KeepConfiguration=no and ManageForeignRoutes=yes), then it configures
  // the link again.
  void reconfigure(SimKernel &k, int index, std::int64_t now);
  void fail(int index) { state[index] = "failed"; }
  void advance(std::int64_t now);
};

// NetworkManager: a device per name, with its state and applied settings.
struct SimNetworkManager {
  bool running = false;
  bool answering = true;
  bool starting = false; // its Startup property
  struct Device {
    std::uint32_t state = 30; // NMDeviceState
    bool external = false;
    std::string connection = "Wired connection 1";
    std::string method = "manual";
    bool never_default = false;
    std::string gateway;
    std::int64_t activated_at = -1;
  };
  std::map<std::string, Device> devices;

  ManagerState ask(const std::string &name) const;
  // A reapply takes the link's addresses that are not its own away (what
  // the boot rows see: ours back within seconds of it). A deactivation
  // flushes the device's addresses; activating again takes a while.
  void reapply(SimKernel &k, const std::string &name);
  void deactivate(SimKernel &k, const std::string &name);
  void activate(const std::string &name, std::int64_t now);
  void advance(std::int64_t now);
};

// The metadata service, as one answer a request gets after a delay.
struct SimService {
  enum class Mode { answer, not_found, unavailable, silent, refused };
  Mode mode = Mode::answer;
  std::int64_t delay = 100; // how long an answer takes
  Values values;
  // The answer to a request made at `asked`, if it has come by `now`.
  std::optional<Asked> answer(std::int64_t asked, std::int64_t now) const;
};

// What is written in the runtime directory.
struct SimRecord {
  std::optional<Record> record;
  std::optional<Record> candidate; // a renumbering under way
  bool present() const { return record.has_value(); }
};

Values values(const std::string &interface, const char *address, int length,
              const char *gateway);
