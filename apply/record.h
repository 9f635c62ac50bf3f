#pragma once
// What ours is, kept in the runtime directory for a later run and for
// --remove, and the locks that keep runs apart.

#include <optional>
#include <string>
#include <vector>

#include "ours.h"

inline constexpr const char *run_dir = "/run/metadata-ipv6";

// Reads the record: nothing when there is none; false, with why, when it
// cannot be read or makes no sense. The links in k resolve an older
// release's record, which named the link only.
bool read_record(const Kernel &k, Recorded &recorded, std::string &why);
// Writes it whole or not at all (new files renamed over the old); an empty
// one is removed.
bool write_record(const Recorded &recorded, std::string &why);
bool remove_record(std::string &why);

// Whether a release before 1.4.0 ran this boot, and when: its package's
// upgrade leaves word of its last run's start and end on systemd's
// monotonic clock. A word that cannot be read tells of no time.
std::optional<Earlier> earlier_release();
void forget_earlier_release();
// That release handed ours to networkd in runtime files of its own: the
// ones there now. Removing them takes each .d directory left empty too;
// false, with why, when one cannot be removed.
std::vector<std::string> earlier_networkd_files();
bool remove_earlier_networkd_files(std::string &why);

// flock(2) on a file in the runtime directory; -1 with errno on failure.
int open_lock(const char *name);
