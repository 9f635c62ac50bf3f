// The rtnetlink reader over messages as the kernel sends them, and over
// broken ones: a short or overlong attribute, a bad length, a partial
// datagram is malformed, never a value.

#include "rtnl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

// One message: the header, the family's own, then attributes as given.
struct Builder {
  // The message built so far, header first. nlmsg_len stays 0 here and is written only by done().
  std::vector<unsigned char> bytes;

  // The nlmsghdr is zeroed apart from its type. The family header follows, such as rtmsg,
  // ifaddrmsg, ifinfomsg or nhmsg, padded so attributes start aligned.
  template <class Body> Builder(int type, const Body &body) {
    nlmsghdr h{};
    h.nlmsg_type = static_cast<std::uint16_t>(type);
    append(&h, sizeof h);
    append(&body, sizeof body);
    pad();
  }
  // Skips the copy for zero bytes, so an empty payload only grows nothing.
  void append(const void *data, std::size_t size) {
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    if (size)
      std::memcpy(bytes.data() + at, data, size);
  }
  // Rounds up to a multiple of NLMSG_ALIGN's 4 bytes. For example, "eth0" with its NUL makes 4
  // header + 5 = 9 bytes, padded to 12.
  void pad() { bytes.resize(NLMSG_ALIGN(bytes.size())); }
  // An attribute of this payload; length overrides rta_len.
  Builder &attr(int type, const void *data, std::size_t size, int length = -1) {
    // rta_len is normally RTA_LENGTH(size), 4 + size. An override can claim 40 or 2 while 4 bytes
    // are written, and padding still follows the bytes actually written.
    rtattr a{};
    a.rta_type = static_cast<std::uint16_t>(type);
    a.rta_len =
        static_cast<std::uint16_t>(length >= 0 ? length : RTA_LENGTH(size));
    append(&a, sizeof a);
    append(data, size);
    pad();
    return *this;
  }
  Builder &u32(int type, std::uint32_t v) { return attr(type, &v, sizeof v); }
  // Writes the 16 raw address bytes. The literal must parse, since the optional is dereferenced
  // unchecked.
  Builder &in6(int type, const char *text) {
    const In6 a = *parse_in6(text);
    return attr(type, a.bytes.data(), 16);
  }
  // The datagram, its length set (or cut to size).
  std::vector<unsigned char> done(std::size_t size = 0) {
    // Works on a copy, so a Builder can be finished more than once. The full length goes into the
    // first four bytes, nlmsg_len, before any cut, so a cut datagram claims more than it holds.
    auto out = bytes;
    const std::uint32_t length = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &length, sizeof length);
    if (size)
      out.resize(size);
    return out;
  }
};

// A main-table unicast route header whose family and destination length the malformed cases vary.
rtmsg route_header(int dst_len = 64, int family = AF_INET6) {
  rtmsg m{};
  m.rtm_family = static_cast<unsigned char>(family);
  m.rtm_dst_len = static_cast<unsigned char>(dst_len);
  m.rtm_table = RT_TABLE_MAIN;
  m.rtm_protocol = 166;
  m.rtm_type = RTN_UNICAST;
  return m;
}

// dst_len 0 leaves out RTA_DST, giving a default route. The malformed cases start from route(0)
// and then append one bad attribute after the well-formed ones.
Builder route(int dst_len = 64) {
  Builder b(RTM_NEWROUTE, route_header(dst_len));
  b.u32(RTA_TABLE, 254);
  if (dst_len)
    b.in6(RTA_DST, "2001:db8:4f1:a7::");
  b.u32(RTA_PRIORITY, 1023).u32(RTA_OIF, 2);
  return b;
}

Builder address() {
  ifaddrmsg m{};
  m.ifa_family = AF_INET6;
  m.ifa_prefixlen = 64;
  m.ifa_index = 2;
  Builder b(RTM_NEWADDR, m);
  b.in6(IFA_ADDRESS, "2001:db8:4f1:a7::1");
  return b;
}

Builder link() {
  ifinfomsg m{};
  m.ifi_index = 2;
  Builder b(RTM_NEWLINK, m);
  // Five bytes, so the name carries its terminating NUL.
  b.attr(IFLA_IFNAME, "eth0", 5);
  return b;
}

Builder nexthop() {
  nhmsg m{};
  m.nh_family = AF_INET6;
  Builder b(RTM_NEWNEXTHOP, m);
  b.u32(NHA_ID, 7).u32(NHA_OIF, 2);
  return b;
}

rtnl::Batch parse(const std::vector<unsigned char> &bytes) {
  // Copies into a zeroed uint32_t buffer so the reader gets 4-byte-aligned headers. The byte count
  // passed on is the true size, not the rounded one.
  std::vector<std::uint32_t> aligned((bytes.size() + 3) / 4);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return rtnl::parse(aligned.data(), bytes.size());
}

TEST(Rtnl, WellFormedMessagesAreRead) {
  auto r = parse(route().done());
  ASSERT_EQ(r.kernel.routes.size(), 1u);
  EXPECT_EQ(r.kernel.routes[0].metric, 1023u);
  EXPECT_EQ(r.kernel.routes[0].dst_length, 64);
  ASSERT_EQ(r.kernel.routes[0].hops.size(), 1u);
  EXPECT_EQ(r.kernel.routes[0].hops[0].index, 2);
  auto a = parse(address().done());
  ASSERT_EQ(a.kernel.addresses.size(), 1u);
  EXPECT_EQ(a.kernel.addresses[0].local, *parse_in6("2001:db8:4f1:a7::1"));
  auto l = parse(link().done());
  ASSERT_EQ(l.kernel.links.size(), 1u);
  EXPECT_EQ(l.kernel.links[0].name, "eth0");
  auto n = parse(nexthop().done());
  ASSERT_EQ(n.nexthops.size(), 1u);
  EXPECT_EQ(n.nexthops[0].hop.index, 2);
  // Two in one datagram, as a dump sends them.
  auto two = route().done();
  const auto more = address().done();
  two.insert(two.end(), more.begin(), more.end());
  auto both = parse(two);
  EXPECT_EQ(both.kernel.routes.size() + both.kernel.addresses.size(), 2u);
  EXPECT_EQ(both.malformed, 0);
  EXPECT_FALSE(both.partial);
  // Another family is no value and no fault.
  auto v4 = parse(Builder(RTM_NEWROUTE, route_header(24, AF_INET)).done());
  EXPECT_TRUE(v4.kernel.routes.empty());
  EXPECT_EQ(v4.malformed, 0);
}

std::vector<unsigned char> seed(const char *name) {
  // Reads the named file under RTNL_SEEDS. A missing file yields an empty vector.
  std::ifstream f(std::string(RTNL_SEEDS) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The fuzz target's seeds: dumps from a kernel with two links, an
// altname, a peer address, multipath, a nexthop group and a blackhole.
TEST(Rtnl, AKernelsDumpsAreReadWhole) {
  for (const char *name : {"links", "addresses", "routes", "nexthops"}) {
    const auto b = parse(seed(name));
    EXPECT_EQ(b.malformed, 0) << name;
    EXPECT_FALSE(b.partial) << name;
  }
  const auto links = parse(seed("links")).kernel;
  // link_named finds the link by its altname uplink0 and returns the one whose name is eth0.
  ASSERT_NE(links.link_named("uplink0"), nullptr);
  EXPECT_EQ(links.link_named("uplink0")->name, "eth0");
  const auto addresses = parse(seed("addresses")).kernel.addresses;
  int peers = 0;
  for (const auto &a : addresses)
    peers += a.has_peer && a.valid == 3000 && a.preferred == 2000;
  EXPECT_EQ(peers, 1);
  const auto routes = parse(seed("routes")).kernel.routes;
  int defaults = 0, multipath = 0;
  for (const auto &r : routes) {
    // Exactly one single-hop default with a gateway, metric 1023 and protocol 166 must appear, and
    // exactly one route with two hops.
    defaults += r.dst_length == 0 && r.metric == 1023 && r.protocol == 166 &&
                r.hops.size() == 1 && r.hops[0].has_gateway;
    multipath += r.hops.size() == 2;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(multipath, 1);
  const auto nexthops = parse(seed("nexthops")).nexthops;
  int groups = 0, blackholes = 0;
  for (const auto &n : nexthops) {
    groups += n.group.size() == 2;
    blackholes += n.blackhole;
  }
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(blackholes, 1);
}

TEST(Rtnl, MalformedMessagesAreNoValues) {
  // The names give the byte width each case passes. The values themselves only fill those bytes.
  const std::uint16_t two = 1023;
  const std::uint8_t one = 1;
  const std::uint32_t four = 2;
  const std::uint64_t eight = 0;
  nexthop_grp group[2]{};
  ifa_cacheinfo cache{};
  const struct {
    const char *name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"a 2-byte RTA_PRIORITY", route(0).attr(RTA_PRIORITY, &two, 2).done()},
      {"an 8-byte RTA_PRIORITY", route(0).attr(RTA_PRIORITY, &eight, 8).done()},
      {"a 1-byte RTA_OIF", route(0).attr(RTA_OIF, &one, 1).done()},
      {"a 4-byte RTA_DST", route(0).attr(RTA_DST, &four, 4).done()},
      {"a 4-byte RTA_GATEWAY", route(0).attr(RTA_GATEWAY, &four, 4).done()},
      {"a 2-byte RTA_TABLE", route(0).attr(RTA_TABLE, &two, 2).done()},
      {"a 2-byte RTA_PREF", route(0).attr(RTA_PREF, &two, 2).done()},
      {"a 2-byte RTA_NH_ID", route(0).attr(RTA_NH_ID, &two, 2).done()},
      {"a destination length without RTA_DST",
       Builder(RTM_NEWROUTE, route_header(64)).u32(RTA_OIF, 2).done()},
      {"a destination length over 128",
       Builder(RTM_NEWROUTE, route_header(129)).done()},
      {"a short rtnexthop", route(0).attr(RTA_MULTIPATH, &four, 4).done()},
      {"an attribute longer than its message",
       route(0).attr(RTA_OIF, &four, 4, 40).done()},
      {"an attribute shorter than its header",
       route(0).attr(RTA_OIF, &four, 4, 2).done()},
      {"a message shorter than rtmsg", Builder(RTM_NEWROUTE, four).done()},
      {"a 4-byte IFA_ADDRESS", address().attr(IFA_LOCAL, &four, 4).done()},
      {"a 2-byte IFA_FLAGS", address().attr(IFA_FLAGS, &two, 2).done()},
      {"a 2-byte IFA_PROTO", address().attr(IFA_PROTO, &two, 2).done()},
      {"a short IFA_CACHEINFO",
       address().attr(IFA_CACHEINFO, &cache, sizeof cache - 4).done()},
      {"an address without one",
       [] {
         ifaddrmsg m{};
         m.ifa_family = AF_INET6;
         m.ifa_index = 2;
         return Builder(RTM_NEWADDR, m).done();
       }()},
      {"a link without a name",
       [] {
         ifinfomsg m{};
         m.ifi_index = 2;
         return Builder(RTM_NEWLINK, m).done();
       }()},
      {"a 2-byte IFLA_MASTER", link().attr(IFLA_MASTER, &two, 2).done()},
      {"an empty IFLA_IFNAME", link().attr(IFLA_IFNAME, "", 0).done()},
      {"a nexthop group of 12 bytes",
       nexthop().attr(NHA_GROUP, group, 12).done()},
      {"a 2-byte NHA_ID", nexthop().attr(NHA_ID, &two, 2).done()},
      {"a nexthop without an id",
       [] {
         nhmsg m{};
         return Builder(RTM_NEWNEXTHOP, m).u32(NHA_OIF, 2).done();
       }()},
  };
  // Each case counts exactly one malformed message and stores nothing, not even from the
  // well-formed attributes that came before the bad one.
  for (const auto &c : cases) {
    const auto b = parse(c.bytes);
    EXPECT_EQ(b.malformed, 1) << c.name;
    EXPECT_TRUE(b.kernel.routes.empty() && b.kernel.addresses.empty() &&
                b.kernel.links.empty() && b.nexthops.empty())
        << c.name;
  }
}

TEST(Rtnl, PartialDatagramsAreSaidSo) {
  const auto whole = route().done();
  // The cuts fall inside the header, one byte short of it, exactly at its end, and one byte short
  // of the message. In each, nlmsg_len claims more than is there.
  for (std::size_t cut : {std::size_t{1}, sizeof(nlmsghdr) - 1,
                          sizeof(nlmsghdr), whole.size() - 1}) {
    const auto b = parse(route().done(cut));
    EXPECT_TRUE(b.partial) << cut;
    EXPECT_TRUE(b.kernel.routes.empty()) << cut;
  }
  // Three zero bytes after a whole message, fewer than a header: the datagram is partial, but the
  // route already read is kept.
  auto trailing = whole;
  trailing.resize(whole.size() + 3);
  const auto b = parse(trailing);
  EXPECT_TRUE(b.partial);
  EXPECT_EQ(b.kernel.routes.size(), 1u); // what came before it stands
}

} // namespace
