#include "record.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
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

bool earlier_release() { return access(earlier_path.c_str(), F_OK) == 0; }
void forget_earlier_release() { unlink(earlier_path.c_str()); }

int open_lock(const char *name) {
  std::string why;
  if (!make_run_dir(why))
    return -1;
  const std::string path = std::string(run_dir) + "/" + name;
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}
