#pragma once
// The values the companion configures, checked: nothing of them reaches the
// kernel unless it is what it claims to be.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct In6 {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const In6 &o) const { return bytes == o.bytes; }
  bool operator!=(const In6 &o) const { return bytes != o.bytes; }
  // The one form that ip and the managers print: RFC 5952.
  std::string text() const;
  bool link_local() const {
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  }
  // Global unicast (2000::/3) or unique local (fc00::/7): where a server can
  // be reached, unlike loopback, link-local, multicast or mapped IPv4.
  bool routable() const {
    return (bytes[0] & 0xe0) == 0x20 || (bytes[0] & 0xfe) == 0xfc;
  }
  // The first prefix_length bits, the rest zero.
  In6 network(int prefix_length) const;
};

// An IPv6 address in text form ("2001:db8::1", "64:ff9b::192.0.2.1"), or
// nothing. Scopes, prefixes and blanks are refused.
std::optional<In6> parse_in6(const std::string &text);

struct Values {
  std::string interface; // as the document or METADATA_IPV6_INTERFACE names it
  In6 address;
  int prefix_length = 0;
  In6 gateway;
  bool operator==(const Values &o) const {
    return interface == o.interface && address == o.address &&
           prefix_length == o.prefix_length && gateway == o.gateway;
  }
  std::string address_text() const {
    return address.text() + '/' + std::to_string(prefix_length);
  }
  // The on-link prefix, unless the address is a /128.
  bool has_prefix() const { return prefix_length < 128; }
  // The gateway is a neighbour without help: link-local, or in the prefix.
  bool gateway_on_link() const {
    return gateway.link_local() ||
           (has_prefix() &&
            gateway.network(prefix_length) == address.network(prefix_length));
  }
};

// Checks the three values the walk found. Returns the values, or sets why
// to the refusal. interface_override is METADATA_IPV6_INTERFACE, if set.
std::optional<Values> check_values(const std::string &interface,
                                   const std::string &address,
                                   const std::string &gateway,
                                   const char *interface_override,
                                   std::string &why);

// A name the kernel could give a link: 1 to 15 bytes, no blank, control
// character, '/' or ':', not "." or "..", not an option.
bool valid_ifname(const std::string &name);
