#pragma once
// The link managers, asked over the system bus and never edited: who has
// taken up a link, in what state it has it, and what NetworkManager applied.

#include <string>

class Bus;

enum class Manager { none, networkd, networkmanager };

struct ManagerState {
  // Asking failed (the manager's name is on the bus but a call failed or
  // timed out): what failed, in `why`. Nothing else below is meaningful.
  bool error = false;
  std::string why;
  // The manager runs (its name has an owner on the bus).
  bool running = false;
  // The manager has looked at the link and made up its mind about it:
  // networkd past "pending"/"initialized"; NetworkManager past start-up,
  // or the device no longer "unmanaged"/"unknown".
  bool settled = false;
  // The manager takes the link up: networkd with a .network of its own
  // ("configuring", "configured", "failed"; not "unmanaged", "linger");
  // NetworkManager with the device managed (state above "unmanaged").
  bool claims = false;
  // The manager has the link configured as the administrator set it up:
  // networkd "configuring" or "configured"; NetworkManager "activated" (100)
  // with a connection that is not one it generated for external
  // configuration.
  bool configured = false;
  // NetworkManager activated the device with a connection it generated for
  // what it found on the link (NM_SETTINGS_CONNECTION_FLAG_EXTERNAL).
  bool external = false;
  // The manager's own word for the link's state, for reports:
  // networkd's AdministrativeState ("configured"), NetworkManager's device
  // state as nmcli names it ("disconnected", "connected", "connected
  // (externally)", "connection failed", ...).
  std::string state;
  // NetworkManager only, once activated: the settings it applied to the
  // device (GetAppliedConnection), which may differ from the saved profile.
  std::string connection;  // connection.id
  std::string ipv6_method; // ipv6.method ("" when not set)
  bool ipv6_never_default = false;
  std::string
      ipv6_gateway; // ipv6.gateway as NetworkManager gives it ("" when not set)
};

// networkd's view of the link with this kernel index.
ManagerState ask_networkd(Bus &bus, int ifindex);
// NetworkManager's view of the link with this kernel name.
ManagerState ask_networkmanager(Bus &bus, const std::string &ifname);
