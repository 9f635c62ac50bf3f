#pragma once
// The companion's run: configure ours from the metadata service's values,
// and then keep it, reconciling the kernel with what ours should be at
// every event, after any lost event and on a timer.

#include <cstdint>
#include <optional>

#include "managers.h"

struct Settings {
  std::optional<Manager> manager; // METADATA_IPV6_MANAGER, if set
  std::int64_t retry_ms = 120000;
  std::int64_t refresh_ms = 3600000;
};

// Configures and ends there (once), or configures and keeps. Returns the
// exit status; a stop ends the process by its signal.
int configure_and_keep(const Settings &settings, bool once);
// Takes ours away, exactly. Returns the exit status.
int remove_ours();
