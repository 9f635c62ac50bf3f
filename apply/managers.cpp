/*
 * Asks systemd-networkd and NetworkManager over the system bus whether they run and what they do
 * with one link, and turns the answers into a ManagerState. Each ask starts with NameHasOwner, so
 * no call starts a manager, then follows that manager's own objects: for networkd the link's path
 * and its AdministrativeState; for NetworkManager its start-up flag, the device and its
 * properties, the active connection, its flags and the applied settings. running, settled, claims
 * and configured are set as the calls go, so an early return keeps what was learned. A manager
 * that leaves the bus mid-way gives an empty state; an unexpected answer gives an error naming
 * who, what and why.
 */
#include "managers.h"

#include "dbus.h"

#include <iterator>

namespace {

const char networkd[] = "org.freedesktop.network1";
const char nm[] = "org.freedesktop.NetworkManager";
const char nm_path[] = "/org/freedesktop/NetworkManager";
const char properties[] = "org.freedesktop.DBus.Properties";

// The bus's word on whether name has an owner; nothing (and why) when
// it would not say.
std::optional<bool> owned(Bus &bus, const char *name, std::string &why) {
  dbus::Reply r = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner",
                           {dbus::Value::string(name)});
  // nullopt when the call failed, the body is empty or its first value is not a boolean; why then
  // tells which.
  auto yes = r.ok && !r.body.empty() ? r.body[0].as_bool() : std::nullopt;
  if (!yes)
    why = r.ok ? "unexpected answer" : r.why;
  return yes;
}

// The manager left the bus between two calls: it does not run. Calls never
// start it by activation.
bool gone(const dbus::Reply &r) {
  return r.error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         r.error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

dbus::Reply property(Bus &bus, const char *name, const std::string &path,
                     const char *interface, const char *property) {
  return bus.call(
      name, path, properties, "Get",
      {dbus::Value::string(interface), dbus::Value::string(property)});
}

// Fields already set, such as running, are kept, so an error does not hide that the manager runs.
ManagerState failed(ManagerState state, const char *who, const char *what,
                    const std::string &why) {
  state.error = true;
  state.why = std::string(who) + ": " + what + ": " + why;
  return state;
}

// nmcli's words for NMDeviceState.
std::string device_state(std::uint32_t state) {
  static const char *const names[] = {
      "unknown",
      "unmanaged",
      "unavailable",
      "disconnected",
      "connecting (prepare)",
      "connecting (configuring)",
      "connecting (need authentication)",
      "connecting (getting IP configuration)",
      "connecting (checking IP connectivity)",
      "connecting (starting secondary connections)",
      "connected",
      "deactivating",
      "connection failed",
  };
  // Only multiples of ten have names: 30 gives index 3, "disconnected", while 35 or 130 come back
  // as numbers.
  if (state % 10 || state / 10 >= std::size(names))
    return std::to_string(state);
  return names[state / 10];
}

} // namespace

ManagerState ask_networkd(Bus &bus, int ifindex) {
  ManagerState s;
  std::string why;
  auto running = owned(bus, networkd, why);
  if (!running)
    return failed(s, "networkd", "NameHasOwner", why);
  if (!*running)
    return s;
  s.running = true;

  dbus::Reply link = bus.call(networkd, "/org/freedesktop/network1",
                              "org.freedesktop.network1.Manager",
                              "GetLinkByIndex", {dbus::Value::i32(ifindex)});
  // It left the bus after NameHasOwner: an empty state, as if not running.
  if (gone(link))
    return ManagerState();
  // Not seen yet, or gone again before we asked for its state: nothing
  // decided about it either way. networkd names the error as resolved
  // does (org.freedesktop.resolve1.NoSuchLink, from the errors they share).
  auto unseen = [&s](const dbus::Reply &r) {
    const std::string suffix = ".NoSuchLink";
    // The size check keeps a bare ".NoSuchLink" from matching.
    bool no_such_link = r.error.size() > suffix.size() &&
                        r.error.compare(r.error.size() - suffix.size(),
                                        suffix.size(), suffix) == 0;
    if (!no_such_link && r.error != "org.freedesktop.DBus.Error.UnknownObject")
      return false;
    s.state = "pending";
    return true;
  };
  if (unseen(link))
    return s;
  // The reply must hold exactly two values, the second being the link's object path.
  auto path = link.ok && link.body.size() == 2 ? link.body[1].as_string()
                                               : std::nullopt;
  if (!path)
    return failed(s, "networkd", "GetLinkByIndex",
                  link.ok ? "unexpected answer" : link.why);

  dbus::Reply admin =
      property(bus, networkd, *path, "org.freedesktop.network1.Link",
               "AdministrativeState");
  if (gone(admin))
    return ManagerState();
  if (unseen(admin))
    return s;
  auto state = admin.ok && admin.body.size() == 1 ? admin.body[0].as_string()
                                                  : std::nullopt;
  if (!state)
    return failed(s, "networkd", "AdministrativeState",
                  admin.ok ? "unexpected answer" : admin.why);
  s.state = *state;
  // networkd has not yet decided about the link: neither settled nor claimed.
  if (s.state == "pending" || s.state == "initialized")
    return s;
  s.settled = true;
  // Settled, but left alone by networkd.
  if (s.state == "unmanaged" || s.state == "linger")
    return s;
  // Any state but these three is an error, with settled already true.
  if (s.state != "configuring" && s.state != "configured" &&
      s.state != "failed")
    return failed(s, "networkd", "AdministrativeState",
                  "unknown state " + s.state);
  s.claims = true;
  // failed still claims the link, but does not count as configured.
  s.configured = s.state != "failed";
  return s;
}

ManagerState ask_networkmanager(Bus &bus, const std::string &ifname) {
  const char *who = "NetworkManager";
  ManagerState s;
  std::string why;
  auto running = owned(bus, nm, why);
  if (!running)
    return failed(s, who, "NameHasOwner", why);
  if (!*running)
    return s;
  s.running = true;

  dbus::Reply startup = property(bus, nm, nm_path, nm, "Startup");
  if (gone(startup))
    return ManagerState();
  // Its name comes on the bus a moment before its objects do (GLib names
  // the error UnknownMethod, newer ones UnknownObject): still starting.
  if (startup.error == "org.freedesktop.DBus.Error.UnknownMethod" ||
      startup.error == "org.freedesktop.DBus.Error.UnknownObject" ||
      startup.error == "org.freedesktop.DBus.Error.UnknownInterface")
    return s;
  auto starting = startup.ok && startup.body.size() == 1
                      ? startup.body[0].as_bool()
                      : std::nullopt;
  if (!starting)
    return failed(s, who, "Startup",
                  startup.ok ? "unexpected answer" : startup.why);

  dbus::Reply device = bus.call(nm, nm_path, nm, "GetDeviceByIpIface",
                                {dbus::Value::string(ifname)});
  if (gone(device))
    return ManagerState();
  // A device it does not know is not claimed; that is settled only once start-up is over.
  if (device.error == "org.freedesktop.NetworkManager.UnknownDevice") {
    // Past start-up, one it has not taken up is one it leaves alone.
    s.settled = !*starting;
    return s;
  }
  auto path = device.ok && device.body.size() == 1 ? device.body[0].as_string()
                                                   : std::nullopt;
  if (!path)
    return failed(s, who, "GetDeviceByIpIface",
                  device.ok ? "unexpected answer" : device.why);

  dbus::Reply all =
      bus.call(nm, *path, properties, "GetAll",
               {dbus::Value::string("org.freedesktop.NetworkManager.Device")});
  if (gone(all))
    return ManagerState();
  // GetAll returns one dictionary; both State and ActiveConnection must be present, or it is an
  // error.
  const dbus::Value *state =
      all.ok && all.body.size() == 1 ? all.body[0].get("State") : nullptr;
  const dbus::Value *active =
      state ? all.body[0].get("ActiveConnection") : nullptr;
  auto number = state ? state->as_u32() : std::nullopt;
  auto active_path = active ? active->as_string() : std::nullopt;
  if (!number || !active_path)
    return failed(s, who, "device properties",
                  all.ok ? "unexpected answer" : all.why);
  s.state = device_state(*number);
  // 0 (unknown) and 10 (unmanaged) leave the link unclaimed, settled only after start-up.
  if (*number == 0 || *number == 10) {
    s.settled = !*starting;
    return s;
  }
  // Every other state claims; only 100 (connected) with an active connection path other than "/"
  // goes on to the profile checks.
  s.settled = s.claims = true;
  if (*number != 100 || *active_path == "/")
    return s;

  dbus::Reply connection = property(
      bus, nm, *active_path, "org.freedesktop.NetworkManager.Connection.Active",
      "Connection");
  if (gone(connection))
    return ManagerState();
  auto settings = connection.ok && connection.body.size() == 1
                      ? connection.body[0].as_string()
                      : std::nullopt;
  if (!settings)
    return failed(s, who, "active connection",
                  connection.ok ? "unexpected answer" : connection.why);
  dbus::Reply flags =
      property(bus, nm, *settings,
               "org.freedesktop.NetworkManager.Settings.Connection", "Flags");
  if (gone(flags))
    return ManagerState();
  auto bits = flags.ok && flags.body.size() == 1 ? flags.body[0].as_u32()
                                                 : std::nullopt;
  if (!bits)
    return failed(s, who, "connection flags",
                  flags.ok ? "unexpected answer" : flags.why);
  // NM_SETTINGS_CONNECTION_FLAG_EXTERNAL: a profile it made up for what it
  // found on the link, not the administrator's.
  s.external = *bits & 0x8;
  // An external profile claims the link but leaves configured false.
  if (s.external) {
    s.state += " (externally)";
    return s;
  }
  s.configured = true;

  dbus::Reply applied =
      bus.call(nm, *path, "org.freedesktop.NetworkManager.Device",
               "GetAppliedConnection", {dbus::Value::u32(0)});
  if (gone(applied))
    return ManagerState();
  if (!applied.ok || applied.body.size() != 2)
    return failed(s, who, "GetAppliedConnection",
                  applied.ok ? "unexpected answer" : applied.why);
  const dbus::Value &setting = applied.body[0];
  // An absent group or key, or a value that is not a string, gives "".
  auto text = [&setting](const char *group, const char *key) {
    const dbus::Value *g = setting.get(group);
    const dbus::Value *v = g ? g->get(key) : nullptr;
    return v ? v->as_string().value_or("") : std::string();
  };
  s.connection = text("connection", "id");
  s.ipv6_method = text("ipv6", "method");
  s.ipv6_gateway = text("ipv6", "gateway");
  const dbus::Value *ipv6 = setting.get("ipv6");
  const dbus::Value *never = ipv6 ? ipv6->get("never-default") : nullptr;
  // False unless never-default is present and true.
  s.ipv6_never_default = never && never->as_bool().value_or(false);
  return s;
}
