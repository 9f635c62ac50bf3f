#pragma once

#include <iosfwd>
#include <string>

// The values of the first subnet with an `ipv6` key, as YAML gives them.
struct Ipv6Subnet {
  std::string interface;
  std::string address;
  std::string gateway;
};

// What the walk found: the subnet, or (found false) the one report that
// says why not: "config not found: " and the document, or "YAML error: "
// and why the document cannot be read.
struct Walk {
  bool found = false;
  Ipv6Subnet subnet;
  std::string report;
};

// Walks a network configuration document for its first IPv6 subnet.
Walk first_ipv6_subnet(const std::string &document);

// Writes "interface address gateway", or the report, to out. Returns the
// exit status, 0 or 1.
int print_first_ipv6_subnet(const std::string &document, std::ostream &out);
