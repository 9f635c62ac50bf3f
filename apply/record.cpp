#include "record.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

namespace {

const std::string record_path = std::string(run_dir) + "/ours";
const std::string earlier_path = std::string(run_dir) + "/earlier";
constexpr const char *magic = "metadata-ipv6-ours 2";

bool make_run_dir(std::string &why) {
  // Only root's: the record and the locks, whatever the umask.
  if ((mkdir(run_dir, 0700) < 0 && errno != EEXIST) ||
      chmod(run_dir, 0700) < 0) {
    why = std::string("cannot make ") + run_dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string error_text(const std::string &path) {
  return path + ": " + std::strerror(errno);
}

} // namespace

namespace {

// ours: one line in 1.4.0's form, "name address/length gateway", which
// 1.4.0's and 1.5's readers read alike (1.5's also its own "magic 2" form).
// record, beside it: the link's index and a candidate, and a copy of ours'
// line, so that one left by a newer run is told from one that an older
// release rewrote since.
const std::string more_path = std::string(run_dir) + "/record";
constexpr const char *more_magic = "metadata-ipv6-record 3";

std::string slurp(const std::string &path, int &error) {
  error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return {};
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
    text.append(buf, static_cast<std::size_t>(n));
  if (n < 0)
    error = errno;
  close(fd);
  return text;
}

std::string line_of(const Record &r) {
  return r.values.interface + ' ' + r.values.address_text() + ' ' +
         r.values.gateway.text();
}

std::optional<Values> values_of(const std::string &name,
                                const std::string &address,
                                const std::string &gateway) {
  std::string bad;
  return check_values(name, address, gateway, nullptr, bad);
}

// "index name address gateway", or "-".
bool parse_more(std::istream &in, std::optional<Record> &r) {
  std::string first;
  if (!(in >> first))
    return false;
  if (first == "-")
    return true;
  std::string name, address, gateway;
  if (!(in >> name >> address >> gateway))
    return false;
  const int index = std::atoi(first.c_str());
  const auto v = values_of(name, address, gateway);
  if (index <= 0 || !v)
    return false;
  r = Record{index, *v};
  return true;
}

std::string more_text(const std::optional<Record> &r) {
  return r ? std::to_string(r->index) + ' ' + line_of(*r) : "-";
}

bool write_file(const std::string &path, const std::string &text) {
  const std::string next = path + ".new";
  const int fd =
      open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
           0600);
  bool ok =
      fd >= 0 && fchmod(fd, 0600) == 0 &&
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0)
    ok = close(fd) == 0 && ok;
  ok = ok && rename(next.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int e = errno;
    unlink(next.c_str());
    errno = e;
  }
  return ok;
}

} // namespace

bool read_record(const Kernel &k, Recorded &recorded, std::string &why) {
  recorded = {};
  int e = 0;
  const std::string text = slurp(record_path, e);
  if (e == ENOENT)
    return true;
  if (e) {
    errno = e;
    why = "cannot read what is ours: " + error_text(record_path);
    return false;
  }
  std::istringstream in(text);
  std::string first;
  std::getline(in, first);
  Record r;
  std::string name, address, gateway, rest;
  bool ok = false;
  if (first == magic) {
    int index = 0;
    ok = static_cast<bool>(in >> index >> name >> address >> gateway) &&
         !(in >> rest) && index > 0;
    r.index = index;
  } else {
    // 1.4.0's "name address gateway": this boot's, as /run is.
    std::istringstream old(first);
    ok = static_cast<bool>(old >> name >> address >> gateway) &&
         !(old >> rest) && !(in >> rest);
    const Link *l = ok ? k.link_named(name) : nullptr;
    ok = ok && l;
    if (l)
      r.index = l->index;
  }
  const auto values = ok ? values_of(name, address, gateway) : std::nullopt;
  if (!values) {
    why = "what is ours makes no sense: " + record_path +
          " (remove it, then take ours away by hand if need be)";
    return false;
  }
  r.values = *values;
  recorded.ours = r;
  // The index and a candidate, where the line beside is still ours'.
  std::istringstream more(slurp(more_path, e));
  std::string magic3, copy;
  Recorded full;
  if (!e && std::getline(more, magic3) && magic3 == more_magic &&
      std::getline(more, copy) && copy == first &&
      parse_more(more, full.ours) && parse_more(more, full.candidate) &&
      !full.empty()) {
    const Record &shown = full.ours ? *full.ours : *full.candidate;
    if (shown.values == r.values)
      recorded = full;
  }
  return true;
}

bool write_record(const Recorded &r, std::string &why) {
  if (r.empty())
    return remove_record(why);
  if (!make_run_dir(why))
    return false;
  // A release before this one reads ours' file only: it names ours, or the
  // candidate while there is no ours, so that its --remove takes that.
  const std::string line = line_of(r.ours ? *r.ours : *r.candidate);
  const std::string more = std::string(more_magic) + '\n' + line + '\n' +
                           more_text(r.ours) + '\n' + more_text(r.candidate) +
                           '\n';
  if (!write_file(more_path, more) || !write_file(record_path, line + '\n')) {
    why = "cannot record what is ours: " + error_text(record_path);
    return false;
  }
  return true;
}

bool remove_record(std::string &why) {
  if ((unlink(record_path.c_str()) < 0 && errno != ENOENT) ||
      (unlink(more_path.c_str()) < 0 && errno != ENOENT)) {
    why = "cannot forget what was ours: " + error_text(record_path);
    return false;
  }
  return true;
}

namespace {

// How far Address::created's clock trails CLOCK_MONOTONIC, in hundredths of
// a second. times(2) reads the same tick counter, which starts 300 s before
// boot wrapped to 32 bits: an offset that depends on the tick rate. The rate
// that puts it within seconds of CLOCK_MONOTONIC is the kernel's.
std::optional<std::int64_t> created_clock_behind() {
  tms unused;
  const auto ticks = static_cast<std::uint64_t>(times(&unused));
  timespec now{};
  if (sysconf(_SC_CLK_TCK) != 100 || clock_gettime(CLOCK_MONOTONIC, &now) < 0)
    return std::nullopt;
  const std::int64_t monotonic = now.tv_sec * 100 + now.tv_nsec / 10000000;
  for (const std::uint64_t hz : {100, 250, 300, 1000}) {
    const std::uint64_t start =
        ((std::uint64_t{1} << 32) - 300 * hz) * 100 / hz;
    const auto behind = monotonic - static_cast<std::int64_t>(ticks - start);
    if (behind > -200 && behind < 200)
      return behind;
  }
  return std::nullopt;
}

} // namespace

std::optional<Earlier> earlier_release() {
  std::ifstream in(earlier_path);
  if (!in)
    return std::nullopt;
  Earlier e; // none, unless the word and the clocks say when
  std::uint64_t start = 0, end = 0; // microseconds, systemd's monotonic clock
  const auto behind = created_clock_behind();
  if (in >> start >> end && start > 0 && end >= start && behind) {
    const auto on_created_clock = [&](std::uint64_t us) {
      return static_cast<std::int64_t>(us / 10000) - *behind;
    };
    // Both clocks read to a hundredth, and ticks come late: 30 ms of slack.
    const std::int64_t from = on_created_clock(start) - 3,
                       to = on_created_clock(end) + 3;
    if (from >= 0 && to <= std::int64_t{UINT32_MAX}) {
      e.from = static_cast<std::uint32_t>(from);
      e.to = static_cast<std::uint32_t>(to);
    }
  }
  return e;
}
void forget_earlier_release() { unlink(earlier_path.c_str()); }

std::vector<std::string> earlier_networkd_files() {
  std::vector<std::string> files;
  for (const char *pattern :
       {"/run/systemd/network/00-metadata-ipv6-*.network",
        "/run/systemd/network/*.network.d/60-metadata-ipv6.conf"}) {
    glob_t g{};
    if (glob(pattern, GLOB_NOSORT, nullptr, &g) == 0)
      files.insert(files.end(), g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
  }
  return files;
}

bool remove_earlier_networkd_files(std::string &why) {
  for (const std::string &f : earlier_networkd_files()) {
    if (unlink(f.c_str()) < 0 && errno != ENOENT) {
      why = "cannot remove " + error_text(f);
      return false;
    }
    // Its drop-in directory, if nothing else is in it.
    if (f.size() > 5 && f.compare(f.size() - 5, 5, ".conf") == 0)
      rmdir(f.substr(0, f.rfind('/')).c_str());
  }
  return true;
}

int open_lock(const char *name) {
  std::string why;
  if (!make_run_dir(why))
    return -1;
  const std::string path = std::string(run_dir) + "/" + name;
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && fchmod(fd, 0600) < 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
