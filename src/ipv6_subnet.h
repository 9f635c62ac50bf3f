#pragma once

#include <iosfwd>
#include <string>

// Finds the first subnet with an `ipv6` key in a network configuration
// document and writes "interface address gateway" to out. Otherwise writes
// one report: "config not found: " and the document, or "YAML error: " and
// why the document cannot be read. Returns the exit status, 0 or 1.
int print_first_ipv6_subnet(const std::string &document, std::ostream &out);
