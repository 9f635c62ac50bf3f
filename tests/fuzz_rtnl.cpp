// libFuzzer target: any bytes as a datagram from the kernel's rtnetlink.
// Whatever they are, the reader must end, and every value it gives must be
// one the kernel could have meant.
#include "rtnl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // Aligned, as a receive buffer is.
  std::vector<std::uint32_t> buf(size / 4 + 1);
  std::memcpy(buf.data(), data, size);
  const rtnl::Batch b = rtnl::parse(buf.data(), size);
  const std::size_t messages = size / sizeof(nlmsghdr);
  const std::size_t values = b.kernel.links.size() + b.kernel.addresses.size() +
                             b.kernel.routes.size() + b.nexthops.size();
  bool sane = values + static_cast<std::size_t>(b.malformed) <= messages;
  for (const auto &l : b.kernel.links)
    sane = sane && l.index > 0 && !l.name.empty() && l.master >= 0;
  for (const auto &a : b.kernel.addresses)
    sane = sane && a.index > 0 && a.prefix_length <= 128;
  for (const auto &r : b.kernel.routes) {
    sane = sane && r.dst_length >= 0 && r.dst_length <= 128;
    for (const auto &h : r.hops)
      sane = sane && h.index >= 0;
  }
  for (const auto &n : b.nexthops)
    sane = sane && n.id != 0 && n.hop.index >= 0;
  if (!sane)
    std::abort();
  return 0;
}
