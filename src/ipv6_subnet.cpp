#include "ipv6_subnet.h"

#include <algorithm>
#include <ostream>

#include <yaml-cpp/yaml.h>

Walk first_ipv6_subnet(const std::string &document) {
  Walk walk;
  try {
    // Subscripts stay on non-const nodes: a missing key, or a key looked up
    // in a null or a sequence, then gives an undefined node that iterates as
    // empty instead of an error.
    YAML::Node root = YAML::Load(document);
    for (YAML::Node entry : root["config"]) {
      const auto name = entry["name"].as<std::string>();
      for (YAML::Node subnet : entry["subnets"]) {
        if (!subnet["ipv6"])
          continue;
        // Both read before anything is returned: a bad value is an error,
        // never half a result.
        auto address = subnet["address"].as<std::string>();
        auto gateway = subnet["gateway"].as<std::string>();
        walk.found = true;
        walk.subnet = {name, std::move(address), std::move(gateway)};
        return walk;
      }
    }
  } catch (const std::exception &e) {
    // yaml-cpp's errors, and running out of memory on a huge document.
    std::string why = e.what();
    std::replace_if(
        why.begin(), why.end(), [](char c) { return c == '\n' || c == '\r'; },
        ' ');
    walk.report = "YAML error: " + why;
    return walk;
  }
  walk.report = "config not found: " + document;
  return walk;
}

int print_first_ipv6_subnet(const std::string &document, std::ostream &out) {
  const Walk walk = first_ipv6_subnet(document);
  if (!walk.found) {
    out << walk.report << '\n';
    return 1;
  }
  const Ipv6Subnet &s = walk.subnet;
  out << s.interface << ' ' << s.address << ' ' << s.gateway << '\n';
  return 0;
}
