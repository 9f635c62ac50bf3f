/*
 * Checks print_first_ipv6_subnet against fixed YAML documents by comparing both the status it
 * returns and the exact text it writes to the stream. Two tables drive two tests. cases pairs each
 * document with its whole expected output and status. not_found lists documents whose only
 * expected output is the "config not found: " line echoing them, with status 1. The expectations
 * show that status 0 prints name, address and gateway separated by single spaces, and that status
 * 1 prints either that echo or one "YAML error: " line carrying the parser's message.
 */
#include "ipv6_subnet.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;

// One row of expectations. name only labels failure messages, output must match the stream's text
// in full, and status is the expected return value.
struct Case {
  const char *name;
  std::string document;
  std::string output;
  int status;
};

// Bodies whose every outcome is the not-found report repeating them.
const std::string not_found[] = {
    "",
    "\n\n# only a comment\n",
    "---\n",
    "~\n",
    "version: 1\n",
    "- config\n- name\n",
    "config:\n",
    "config: []\n",
    "config: {}\n",
    "config: eth0\n",
    "config: 'eth0'\n",
    "config:\n  - name: eth0\n  - name: eth1\n    subnets: []\n"
    "  - name: eth2\n    subnets: ~\n  - name: eth3\n    subnets: 'x'\n",
    "config:\n  - name: eth0\n    subnets:\n      - type: dhcp\n        ipv4: "
    "true\n      - ~\n      - [ipv6]\n      - {IPv6: true}\n",
    "config: []\n# a NUL\0byte\n"s,
};

// Outputs are compared whole, so the yaml-cpp messages must match to the character, including
// their positions, such as column 61 for the gateway mapping. "too deep" expects 3000 nested
// brackets to give an error line rather than a crash. "name is read even when no subnet matches"
// shows that a missing name fails conversion before the empty subnets list is looked at.
const Case cases[] = {
    {"first ipv6 subnet of the first interface that has one",
     R"(config:
  - name: eth0
    subnets:
      - {type: dhcp, ipv4: true}
  - name: eth1
    subnets:
      - {address: "2001:db8::1/64", gateway: "fe80::1", ipv6: true}
      - {address: "2001:db8::2/64", gateway: "fe80::2", ipv6: true}
  - name: eth2
    subnets:
      - {address: "2001:db8::3/64", gateway: "fe80::3", ipv6: true}
)",
     "eth1 2001:db8::1/64 fe80::1\n", 0},
    {"interfaces without subnets are skipped",
     "config:\n  - name: eth0\n  - name: eth1\n    subnets: []\n"
     "  - name: eth2\n    subnets: [{ipv6: 1, address: a, gateway: g}]\n",
     "eth2 a g\n", 0},
    {"the ipv6 key's value is never read",
     "config: [{name: n, subnets: [{ipv6: false, address: a, gateway: g}]}]",
     "n a g\n", 0},
    {"an empty ipv6 value still counts",
     "config: [{name: n, subnets: [{ipv6: , address: a, gateway: g}]}]",
     "n a g\n", 0},
    {"nulls print as null",
     "config:\n- name:\n  subnets:\n  - ipv6: ~\n    address: NULL\n    "
     "gateway:\n",
     "null null null\n", 0},
    {"quoted empty values print empty",
     "config: [{name: '', subnets: [{ipv6: x, address: \"\", gateway: ''}]}]",
     "  \n", 0},
    {"the first of a repeated key wins",
     "config:\n- name: first\n  name: second\n  subnets:\n  - ipv6: true\n    "
     "address: a1\n    address: a2\n    gateway: g\n",
     "first a1 g\n", 0},
    {"scalars print as written, unvalidated",
     "config: [{name: 0x1F, subnets: [{ipv6: 1, address: 'not an address', "
     "gateway: \"tab\\there\"}]}]",
     "0x1F not an address tab\there\n", 0},
    {"only the first document is read",
     "config: []\n---\nconfig: [{name: n, subnets: [{ipv6: 1, address: a, "
     "gateway: g}]}]\n",
     "config not found: config: []\n---\nconfig: [{name: n, subnets: [{ipv6: "
     "1, address: a, gateway: g}]}]\n\n",
     1},
    {"name is read even when no subnet matches", "config:\n  - subnets: []\n",
     "YAML error: bad conversion\n", 1},
    {"invalid YAML", "config: [\n",
     "YAML error: yaml-cpp: error at line 2, column 1: end of sequence flow "
     "not found\n",
     1},
    {"too deep", std::string(3000, '[') + std::string(3000, ']'),
     "YAML error: yaml-cpp: error at line 1, column 1: bad file\n", 1},
    {"top level scalar", "eth0",
     "YAML error: yaml-cpp: error at line 1, column 1: operator[] call on a "
     "scalar (key: \"config\")\n",
     1},
    {"config is a mapping", "config: {name: eth0}\n",
     "YAML error: invalid node; this may result from using a map iterator as "
     "a sequence iterator, or vice-versa\n",
     1},
    {"subnets is a mapping", "config: [{name: n, subnets: {ipv6: 1}}]\n",
     "YAML error: invalid node; this may result from using a map iterator as "
     "a sequence iterator, or vice-versa\n",
     1},
    {"interface entry is a scalar", "config: [eth0]\n",
     "YAML error: yaml-cpp: error at line 1, column 10: operator[] call on a "
     "scalar (key: \"name\")\n",
     1},
    {"interface entry is null", "config: [~]\n", "YAML error: bad conversion\n",
     1},
    {"name is a sequence",
     "config: [{name: [a], subnets: [{ipv6: 1, address: a, gateway: g}]}]\n",
     "YAML error: yaml-cpp: error at line 1, column 17: bad conversion\n", 1},
    {"gateway is a mapping",
     "config: [{name: n, subnets: [{ipv6: 1, address: a, gateway: {}}]}]\n",
     "YAML error: yaml-cpp: error at line 1, column 61: bad conversion\n", 1},
    {"matching subnet without gateway",
     "config: [{name: n, subnets: [{ipv6: 1, address: a}]}]\n",
     "YAML error: bad conversion\n", 1},
    {"subnet entry is a scalar", "config: [{name: n, subnets: [dhcp]}]\n",
     "YAML error: yaml-cpp: error at line 1, column 30: operator[] call on a "
     "scalar (key: \"ipv6\")\n",
     1},
};

// Each case gets a fresh stream so outputs never run together, and EXPECT_EQ lets the loop
// continue past a failing case, tagging each failure with its name.
TEST(PrintFirstIpv6Subnet, Outcomes) {
  for (const auto &c : cases) {
    std::ostringstream out;
    EXPECT_EQ(print_first_ipv6_subnet(c.document, out), c.status) << c.name;
    EXPECT_EQ(out.str(), c.output) << c.name;
  }
}

// The echo must repeat the body byte for byte. This includes the entry with a NUL, which the s
// suffix keeps whole in the std::string instead of cutting it at the NUL.
TEST(PrintFirstIpv6Subnet, NotFoundRepeatsTheBody) {
  for (const auto &document : not_found) {
    std::ostringstream out;
    EXPECT_EQ(print_first_ipv6_subnet(document, out), 1) << document;
    EXPECT_EQ(out.str(), "config not found: " + document + "\n");
  }
}

} // namespace
