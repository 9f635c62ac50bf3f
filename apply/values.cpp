#include "values.h"

#include <algorithm>

#include <arpa/inet.h>

std::string In6::text() const {
  char buf[INET6_ADDRSTRLEN];
  // glibc prints RFC 5952's form; only mapped and compatible IPv4
  // addresses come out dotted, and neither is routable or link-local.
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

In6 In6::network(int prefix_length) const {
  In6 n = *this;
  for (int i = 0; i < 16; ++i) {
    const int bits = prefix_length - 8 * i;
    if (bits >= 8)
      continue;
    n.bytes[i] &= bits <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - bits));
  }
  return n;
}

std::optional<In6> parse_in6(const std::string &text) {
  // inet_pton takes nothing but hex digits, colons and a dotted tail; say
  // so here too, so that no NUL byte cuts the text short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
    return std::nullopt;
  In6 a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1)
    return std::nullopt;
  return a;
}

bool valid_ifname(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." ||
      name[0] == '-')
    return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':')
      return false;
  return true;
}

namespace {

bool blank_or_break(const std::string &s) {
  return s.find_first_of(" \t\n\r") != std::string::npos;
}

// "2001:db8::1/64": a routable address with a prefix length from 48 to 128.
// A shorter on-link prefix would put other sites' addresses on this link;
// no provider hands one server more than a site's /48.
bool parse_address(const std::string &text, Values &v) {
  const auto slash = text.find('/');
  if (slash == std::string::npos)
    return false;
  const std::string length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 || length[0] == '0' ||
      length.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int n = std::stoi(length);
  const auto a = parse_in6(text.substr(0, slash));
  if (n < 48 || n > 128 || !a || !a->routable())
    return false;
  v.address = *a;
  v.prefix_length = n;
  return true;
}

} // namespace

std::optional<Values> check_values(const std::string &interface,
                                   const std::string &address,
                                   const std::string &gateway,
                                   const char *interface_override,
                                   std::string &why) {
  // Values from the network are data: refuse anything that a link manager
  // could read as an option, a keyword, a second value or a second line.
  const std::string line = interface + ' ' + address + ' ' + gateway;
  if (blank_or_break(interface) || blank_or_break(address) ||
      blank_or_break(gateway) || interface.empty() || address.empty() ||
      gateway.empty()) {
    why = "refusing a line that is not three fields: " + line;
    return std::nullopt;
  }
  if (std::any_of(line.begin(), line.end(),
                  [](unsigned char c) { return c < ' ' || c == 0x7f; })) {
    why = "refusing a line with a control character or NUL byte: " + line;
    return std::nullopt;
  }
  Values v;
  v.interface = interface;
  if (!valid_ifname(interface)) {
    why = "refusing interface name '" + interface + "'";
    return std::nullopt;
  }
  if (!parse_address(address, v)) {
    why = "refusing '" + address +
          "': not a global or unique local IPv6 address with a prefix length "
          "from 48 to 128";
    return std::nullopt;
  }
  const auto g = parse_in6(gateway);
  if (!g || !(g->routable() || g->link_local())) {
    why = "refusing gateway '" + gateway +
          "': not a link-local, global or unique local IPv6 address";
    return std::nullopt;
  }
  v.gateway = *g;
  if (v.gateway == v.address) {
    why = "refusing gateway " + g->text() + ": it is the address itself";
    return std::nullopt;
  }
  // Images that name their links differently say which one to use.
  if (interface_override) {
    v.interface = interface_override;
    if (!valid_ifname(v.interface)) {
      why = "refusing METADATA_IPV6_INTERFACE '" + v.interface + "'";
      return std::nullopt;
    }
  }
  return v;
}
