#pragma once
// One GET of the network configuration from the metadata service, for the
// tool and for the companion alike.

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
};

// Asks once, with the client's settings. progress may cancel the transfer.
Answer get_network_config(httplib::Client &client,
                          httplib::Progress progress = httplib::Progress());
