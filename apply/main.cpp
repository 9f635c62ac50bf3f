// metadata-ipv6-apply: configures the IPv6 address and default route that the
// cloud's metadata service names, in the kernel beside whatever manages the
// link, and keeps them there.
//
// Usage: metadata-ipv6-apply [--once | --remove]

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keeper.h"
#include "report.h"
#include "values.h"

namespace {

// A whole number of seconds, decimal whatever its leading zeros, in ms.
bool seconds(const char *name, std::int64_t fallback, std::int64_t &ms) {
  const char *v = std::getenv(name);
  std::string s = v ? v : std::to_string(fallback);
  while (s.size() > 1 && s[0] == '0')
    s.erase(0, 1);
  if (s.empty() || s.size() > 5 ||
      s.find_first_not_of("0123456789") != std::string::npos) {
    say(std::string(name) + " must be a whole number of seconds");
    return false;
  }
  ms = std::stoll(s) * 1000;
  return true;
}

bool manager(std::optional<Manager> &m) {
  const char *v = std::getenv("METADATA_IPV6_MANAGER");
  const std::string s = v ? v : "";
  if (s == "networkd")
    m = Manager::networkd;
  else if (s == "networkmanager")
    m = Manager::networkmanager;
  else if (s == "none")
    m = Manager::none;
  else if (!s.empty()) {
    say("METADATA_IPV6_MANAGER must be networkd, networkmanager or none, not "
        "'" +
        s + "'");
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // A closed journal stream or bus socket must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc > 2 || !(mode.empty() || mode == "--once" || mode == "--remove")) {
    say("unknown argument '" +
        std::string(argc > 2 && mode.size() ? argv[2] : argv[1]) + "'");
    say("Usage: metadata-ipv6-apply [--once | --remove]");
    return 1;
  }
  if (mode == "--remove")
    return remove_ours();
  Settings settings;
  if (!seconds("METADATA_IPV6_RETRY_SECONDS", 120, settings.retry_ms) ||
      !seconds("METADATA_IPV6_REFRESH_SECONDS", 3600, settings.refresh_ms) ||
      !manager(settings.manager))
    return 1;
  if (settings.refresh_ms == 0) {
    say("METADATA_IPV6_REFRESH_SECONDS must be at least 1");
    return 1;
  }
  if (const char *i = std::getenv("METADATA_IPV6_INTERFACE"); i && *i) {
    if (!valid_ifname(i)) {
      say(std::string("refusing METADATA_IPV6_INTERFACE '") + i + "'");
      return 1;
    }
  }
  return configure_and_keep(settings, mode == "--once");
}
