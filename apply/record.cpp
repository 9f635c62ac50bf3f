#include "record.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

namespace {

const std::string record_path = std::string(run_dir) + "/ours";
const std::string earlier_path = std::string(run_dir) + "/earlier";
constexpr const char *magic = "metadata-ipv6-ours 2";

bool make_run_dir(std::string &why) {
  const mode_t old = umask(022);
  const int r = mkdir(run_dir, 0755);
  umask(old);
  if (r < 0 && errno != EEXIST) {
    why = std::string("cannot make ") + run_dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string error_text(const std::string &path) {
  return path + ": " + std::strerror(errno);
}

} // namespace

bool read_record(const Kernel &k, std::optional<Record> &record,
                 std::string &why) {
  record.reset();
  const int fd = open(record_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT)
      return true;
    why = "cannot read what is ours: " + error_text(record_path);
    return false;
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
    text.append(buf, static_cast<std::size_t>(n));
  const int e = errno;
  close(fd);
  if (n < 0) {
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
  std::string bad;
  const auto values =
      ok ? check_values(name, address, gateway, nullptr, bad) : std::nullopt;
  if (!values) {
    why = "what is ours makes no sense: " + record_path +
          " (remove it, then take ours away by hand if need be)";
    return false;
  }
  r.values = *values;
  record = r;
  return true;
}

bool write_record(const Record &r, std::string &why) {
  if (!make_run_dir(why))
    return false;
  const std::string next = record_path + ".new";
  std::ostringstream text;
  text << magic << '\n'
       << r.index << ' ' << r.values.interface << ' ' << r.values.address_text()
       << ' ' << r.values.gateway.text() << '\n';
  const std::string s = text.str();
  const int fd =
      open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
           0644);
  bool ok = fd >= 0 &&
            write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  if (fd >= 0)
    ok = close(fd) == 0 && ok;
  ok = ok && rename(next.c_str(), record_path.c_str()) == 0;
  if (!ok) {
    why = "cannot record what is ours: " + error_text(record_path);
    unlink(next.c_str());
  }
  return ok;
}

bool remove_record(std::string &why) {
  if (unlink(record_path.c_str()) < 0 && errno != ENOENT) {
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

int open_lock(const char *name) {
  std::string why;
  if (!make_run_dir(why))
    return -1;
  const std::string path = std::string(run_dir) + "/" + name;
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}
