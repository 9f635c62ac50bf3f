/*
 * Simulates networkd, NetworkManager and the metadata service as the keeper queries them. Each
 * manager turns its per-link or per-device state into a ManagerState in ask(), and its timed
 * transitions fire in advance(), which World::advance calls. Reconfigure, reapply and deactivate
 * remove foreign configuration through drop_foreign as Who::other, so SimKernel can log whatever
 * of the keeper's they touch. The service's answer depends only on its mode and the time since the
 * request.
 */
#include "world.h"

#include <algorithm>

namespace {

// Fixed delays on the simulated clock: networkd configures a link this long after it appears or is
// reconfigured, and NetworkManager activates after the other.
constexpr std::int64_t networkd_settles = 300, nm_activates = 800;

ManagerState timed_out(const char *who, const char *what) {
  ManagerState s;
  s.error = true;
  s.why = std::string(who) + ": " + what +
          ": Connection timed out (no answer within the bound)";
  return s;
}

// What a manager takes away: every address and route of the link that is
// not its own; here it has none of its own but the kernel's.
void drop_foreign(SimKernel &k, int index, bool routes) {
  // Iterates over copies because deleting from the kernel changes addrs and routes mid-loop.
  // Link-local addresses stay.
  std::vector<SimKernel::Addr> addrs = k.addrs;
  for (const auto &a : addrs)
    if (a.a.index == index && !a.a.local.link_local())
      k.del_address(Who::other, index, a.a.local, a.a.prefix_length);
  if (!routes)
    return;
  std::vector<SimKernel::Rt> rts = k.routes;
  for (const auto &r : rts)
    if (r.r.protocol != 2 && !r.r.hops.empty() && r.r.hops[0].index == index &&
        r.r.nexthop_id == 0)
      k.del_route(Who::other, r.r.table, r.r.dst, r.r.dst_length, r.r.metric,
                  r.r.protocol, index, nullptr);
}

} // namespace

// Unmanaged and linger states count as settled without a claim. Any later state claims the link
// and is configured unless failed; for example "configuring" gives settled and claims but not
// configured.
ManagerState SimNetworkd::ask(int index) const {
  if (!running)
    return {};
  if (!answering)
    return timed_out("networkd", "link");
  ManagerState s;
  s.running = true;
  auto it = state.find(index);
  s.state = it == state.end() ? "pending" : it->second;
  if (s.state == "pending" || s.state == "initialized")
    return s;
  s.settled = true;
  if (s.state == "unmanaged" || s.state == "linger")
    return s;
  s.claims = true;
  s.configured = s.state != "failed";
  return s;
}

void SimNetworkd::link_added(int index, const std::string &name,
                             std::int64_t now) {
  // Only the matching name is managed and given a timer; any other is unmanaged for good.
  state[index] = name == matches ? "configuring" : "unmanaged";
  if (name == matches)
    configured_at[index] = now + networkd_settles;
}

void SimNetworkd::reconfigure(SimKernel &k, int index, std::int64_t now) {
  // A link that is unknown or unmanaged is left alone, along with its addresses.
  if (!running || !state.count(index) || state[index] == "unmanaged")
    return;
  drop_foreign(k, index, true);
  state[index] = "configuring";
  configured_at[index] = now + networkd_settles;
}

void SimNetworkd::advance(std::int64_t now) {
  // Each due timer fires once and is set to -1; a link marked failed in the meantime stays failed.
  for (auto &[index, at] : configured_at)
    if (at >= 0 && at <= now) {
      if (state[index] == "configuring")
        state[index] = "configured";
      at = -1;
    }
}

ManagerState SimNetworkManager::ask(const std::string &name) const {
  if (!running)
    return {};
  if (!answering)
    return timed_out("NetworkManager", "device properties");
  ManagerState s;
  s.running = true;
  auto it = devices.find(name);
  // A device that is absent or in state 10 reads as unmanaged, and it is settled unless
  // NetworkManager is starting.
  if (it == devices.end() || it->second.state == 10) {
    s.state = "unmanaged";
    s.settled = !starting;
    return s;
  }
  const Device &d = it->second;
  s.settled = s.claims = true;
  static const std::map<std::uint32_t, const char *> words = {
      {20, "unavailable"},
      {30, "disconnected"},
      {70, "connecting (getting IP configuration)"},
      {110, "deactivating"},
      {120, "connection failed"}};
  auto word = words.find(d.state);
  s.state = word == words.end() ? std::to_string(d.state) : word->second;
  // Only state 100 is connected; an external connection reports no applied settings and is not
  // configured.
  if (d.state != 100)
    return s;
  s.state = "connected";
  s.external = d.external;
  if (d.external) {
    s.state += " (externally)";
    return s;
  }
  s.configured = true;
  s.connection = d.connection;
  s.ipv6_method = d.method;
  s.ipv6_never_default = d.never_default;
  s.ipv6_gateway = d.gateway;
  return s;
}

void SimNetworkManager::reapply(SimKernel &k, const std::string &name) {
  auto it = devices.find(name);
  SimKernel::Dev *d = k.dev_named(name);
  // Only a connected device on an existing link is reapplied, and its routes stay.
  if (running && it != devices.end() && it->second.state == 100 && d)
    drop_foreign(k, d->link.index, false);
}

void SimNetworkManager::deactivate(SimKernel &k, const std::string &name) {
  auto it = devices.find(name);
  if (!running || it == devices.end() || it->second.state == 10)
    return;
  it->second.state = 30;
  it->second.activated_at = -1;
  if (SimKernel::Dev *d = k.dev_named(name))
    drop_foreign(k, d->link.index, true);
}

void SimNetworkManager::activate(const std::string &name, std::int64_t now) {
  auto it = devices.find(name);
  if (!running || it == devices.end() || it->second.state == 10)
    return;
  it->second.state = 70;
  it->second.activated_at = now + nm_activates;
}

void SimNetworkManager::advance(std::int64_t now) {
  for (auto &[name, d] : devices)
    if (d.activated_at >= 0 && d.activated_at <= now) {
      d.state = 100;
      d.activated_at = -1;
    }
}

// A refused request answers at once with soon set. A silent service gives nothing until
// Ask::limit, then an answer with its default outcome. Otherwise nothing comes before the delay:
// asked at 0 with delay 100, it is nullopt at 99 and an answer at 100.
std::optional<Asked> SimService::answer(std::int64_t asked,
                                        std::int64_t now) const {
  Asked a;
  switch (mode) {
  case Mode::refused:
    a.soon = true;
    a.why = "Connection refused";
    return a;
  case Mode::silent:
    if (now - asked < Ask::limit)
      return std::nullopt;
    a.why = "no answer within 15 s";
    return a;
  default:
    break;
  }
  if (now - asked < delay)
    return std::nullopt;
  if (mode == Mode::not_found) {
    a.outcome = Outcome::permanent;
    a.why = "the metadata service answered 404";
  } else if (mode == Mode::unavailable) {
    a.why = "the metadata service answered 503";
  } else {
    a.outcome = Outcome::ok;
    a.values = values;
  }
  return a;
}

Values values(const std::string &interface, const char *address, int length,
              const char *gateway) {
  Values v;
  v.interface = interface;
  // parse_in6 is dereferenced unchecked, so both strings must parse.
  v.address = *parse_in6(address);
  v.prefix_length = length;
  v.gateway = *parse_in6(gateway);
  return v;
}
