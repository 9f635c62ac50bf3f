#pragma once
// The kernel, through rtnetlink: what it has, its changes as they come, and
// our own changes, each named with every attribute that makes it ours.

#include <cstdint>
#include <string>

#include "kernel.h"

struct nlmsghdr;

class Netlink {
public:
  Netlink() = default;
  Netlink(const Netlink &) = delete;
  Netlink &operator=(const Netlink &) = delete;
  ~Netlink();

  // Opens the request socket and, with events, the one that hears links',
  // IPv6 addresses', routes' and nexthops' changes. Returns an errno.
  int open(bool events);
  int event_fd() const { return events_; }

  // Reads what the event socket holds, without waiting. Returns whether any
  // of it may concern ifindex or the address: a link's change, an event of
  // that link, a copy of the address anywhere, any default route. Sets
  // lost when the kernel dropped events (ENOBUFS) or one was malformed:
  // then only a full read tells what is there (others' are dropped). Other
  // links' route events, but for default routes, the kernel drops for us
  // (follow); a new ifindex sets the filter for it, and lost.
  bool drain(int ifindex, const In6 &address, bool &lost);
  // Sets the event socket's filter for ifindex; whether it changed. The old
  // one dropped the new link's events until then: read all after it.
  bool follow(int ifindex);

  // The whole state; a dump interrupted by a change is read again.
  int read(Kernel &kernel);

  int set_up(int ifindex, bool up);
  // Ours; in place: an address already there (an earlier release's) made
  // ours without deleting it.
  int add_address(int ifindex, const In6 &address, int prefix_length,
                  bool in_place = false);
  int del_address(int ifindex, const In6 &address, int prefix_length);
  // Ours: table main, our protocol and metric. replace swaps our route of
  // the same destination for this one in one step.
  int add_route(int ifindex, const In6 &dst, int dst_length, const In6 *gateway,
                bool onlink, bool replace);
  int del_route(int ifindex, const In6 &dst, int dst_length,
                const In6 *gateway);

private:
  int request(nlmsghdr *h);
  template <class Visit> int exchange(nlmsghdr *request, Visit visit);

  int fd_ = -1;
  int events_ = -1;
  unsigned seq_ = 0;
  std::uint32_t port_ = 0; // the request socket's, on the kernel's answers
  int filtered_ = -1;      // the event filter's link; -1: none yet
};
