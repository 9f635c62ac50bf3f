#pragma once
// One GET of the network configuration from the metadata service, for the
// tool and for the companion alike.

#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

inline constexpr const char *metadata_service = "http://169.254.169.254";
inline constexpr const char *network_config_path =
    "/hetzner/v1/metadata/network-config";

struct Answer {
  // A whole response came; otherwise error holds the client's reason.
  bool responded = false;
  httplib::Error error = httplib::Error::Unknown;
  int status = 0;
  std::string body;
  // The body was longer than the bound it was read with, and not kept.
  bool too_large = false;
};

// Asks once, with the client's settings. progress may cancel the transfer.
Answer get_network_config(httplib::Client &client,
                          httplib::Progress progress = httplib::Progress());
// Asks once, keeping at most limit bytes of the body: a longer one is given up
// on as soon as it is known (its Content-Length, or its bytes so far), before
// it takes memory. go() false cancels the transfer.
Answer get_network_config(httplib::Client &client, std::uint64_t limit,
                          const std::function<bool()> &go);
