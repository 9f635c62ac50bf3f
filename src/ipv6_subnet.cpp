#include "ipv6_subnet.h"

#include <algorithm>
#include <ostream>

#include <yaml-cpp/yaml.h>

int print_first_ipv6_subnet(const std::string &document, std::ostream &out) {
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
        // Read both before writing, so a bad value never leaves half a line.
        const auto address = subnet["address"].as<std::string>();
        const auto gateway = subnet["gateway"].as<std::string>();
        out << name << ' ' << address << ' ' << gateway << '\n';
        return 0;
      }
    }
  } catch (const std::exception &e) {
    // yaml-cpp's errors, and running out of memory on a huge document.
    std::string why = e.what();
    std::replace_if(
        why.begin(), why.end(), [](char c) { return c == '\n' || c == '\r'; },
        ' ');
    out << "YAML error: " << why << '\n';
    return 1;
  }
  out << "config not found: " << document << '\n';
  return 1;
}
