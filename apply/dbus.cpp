#include "dbus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dbus {
namespace {

constexpr std::uint64_t max_array = 64 << 20;
// The protocol's: 32 arrays and 32 structs deep, variants included.
constexpr int max_depth = 64;
// A small message of tiny values would otherwise take far more memory as a
// tree than as bytes; ours hold a few hundred.
constexpr int max_values = 1 << 16;

bool basic(char c) { return c != 0 && std::strchr("ybnqiuxtdsogh", c); }

std::size_t alignment(char c) {
  switch (c) {
  case 'y':
  case 'g':
  case 'v':
    return 1;
  case 'n':
  case 'q':
    return 2;
  case 'x':
  case 't':
  case 'd':
  case '(':
  case '{':
    return 8;
  default:
    return 4;
  }
}

// Steps over the one complete type at sig[i].
bool skip_type(std::string_view sig, std::size_t &i, int arrays, int structs) {
  if (i >= sig.size())
    return false;
  char c = sig[i++];
  if (basic(c) || c == 'v')
    return true;
  if (c == 'a') {
    if (++arrays > 32)
      return false;
    if (i < sig.size() && sig[i] == '{') {
      if (++structs > 32 || ++i >= sig.size() || !basic(sig[i++]))
        return false;
      if (!skip_type(sig, i, arrays, structs))
        return false;
      return i < sig.size() && sig[i++] == '}';
    }
    return skip_type(sig, i, arrays, structs);
  }
  if (c == '(') {
    if (++structs > 32 || (i < sig.size() && sig[i] == ')'))
      return false;
    while (i < sig.size() && sig[i] != ')')
      if (!skip_type(sig, i, arrays, structs))
        return false;
    return i++ < sig.size();
  }
  return false;
}

bool valid_signature(std::string_view sig) {
  if (sig.size() > 255)
    return false;
  for (std::size_t i = 0; i < sig.size();)
    if (!skip_type(sig, i, 0, 0))
      return false;
  return true;
}

bool single_type(std::string_view sig) {
  std::size_t i = 0;
  return skip_type(sig, i, 0, 0) && i == sig.size();
}

bool valid_path(std::string_view p) {
  if (p.empty() || p[0] != '/')
    return false;
  if (p.size() == 1)
    return true;
  if (p.back() == '/')
    return false;
  for (std::size_t k = 1; k < p.size(); ++k) {
    char c = p[k];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '_';
    if (!word && (c != '/' || p[k - 1] == '/'))
      return false;
  }
  return true;
}

// The bus drops a connection that sends a string that is not UTF-8.
bool valid_utf8(std::string_view s) {
  for (std::size_t k = 0; k < s.size();) {
    unsigned char c = s[k];
    if (c < 0x80) {
      if (c == 0)
        return false;
      ++k;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, least = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (s.size() - k <= n)
      return false;
    for (std::size_t j = 1; j <= n; ++j) {
      unsigned char d = s[k + j];
      if ((d & 0xc0) != 0x80)
        return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    k += n + 1;
  }
  return true;
}

class Reader {
public:
  Reader(std::string_view data, bool big) : data_(data), big_(big) {}

  std::size_t pos = 0;
  std::string why;

  bool fail(const char *what) {
    if (why.empty())
      why = what;
    return false;
  }

  bool align(std::size_t a) {
    std::size_t to = (pos + a - 1) / a * a;
    if (to > data_.size())
      return fail("truncated");
    for (; pos < to; ++pos)
      if (data_[pos] != 0)
        return fail("padding not zero");
    return true;
  }

  bool uint(std::size_t size, std::uint64_t &out) {
    if (!align(size) || data_.size() - pos < size)
      return fail("truncated");
    out = 0;
    for (std::size_t k = 0; k < size; ++k) {
      std::uint64_t b = static_cast<unsigned char>(data_[pos + k]);
      out |= big_ ? b << 8 * (size - 1 - k) : b << 8 * k;
    }
    pos += size;
    return true;
  }

  bool text(std::uint64_t n, std::string &out) {
    if (n >= data_.size() - pos)
      return fail("truncated");
    const char *p = data_.data() + pos;
    if (std::memchr(p, 0, n) || p[n] != 0)
      return fail("string not ended by its one nul");
    out.assign(p, n);
    pos += n + 1;
    return true;
  }

  bool value(std::string_view sig, std::size_t &i, int depth, Value &v);

private:
  bool array(std::string_view sig, std::size_t &i, int depth, Value &v);

  std::string_view data_;
  bool big_;
  int budget_ = max_values;
};

bool Reader::value(std::string_view sig, std::size_t &i, int depth, Value &v) {
  if (depth > max_depth)
    return fail("nested too deeply");
  if (--budget_ < 0)
    return fail("too many values");
  if (i >= sig.size())
    return fail("bad signature");
  v.type = sig[i++];
  std::uint64_t n = 0;
  switch (v.type) {
  case 'y':
    return uint(1, v.number);
  case 'b':
    return uint(4, v.number) && (v.number <= 1 || fail("boolean not 0 or 1"));
  case 'n':
    if (!uint(2, v.number))
      return false;
    v.number = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int16_t>(v.number)));
    return true;
  case 'i':
    if (!uint(4, v.number))
      return false;
    v.number = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(v.number)));
    return true;
  case 'q':
    return uint(2, v.number);
  case 'u':
  case 'h':
    return uint(4, v.number);
  case 'x':
  case 't':
  case 'd':
    return uint(8, v.number);
  case 's':
  case 'o':
    if (!uint(4, n) || !text(n, v.text))
      return false;
    return v.type == 's' || valid_path(v.text) || fail("bad object path");
  case 'g':
    return uint(1, n) && text(n, v.text) &&
           (valid_signature(v.text) || fail("bad signature"));
  case 'v': {
    std::string inner;
    if (!uint(1, n) || !text(n, inner))
      return false;
    if (!single_type(inner))
      return fail("bad variant signature");
    v.items.resize(1);
    std::size_t j = 0;
    return value(inner, j, depth + 1, v.items[0]);
  }
  case 'a':
    return array(sig, i, depth, v);
  case '(':
  case '{':
    if (!align(8))
      return false;
    while (i < sig.size() && sig[i] != ')' && sig[i] != '}') {
      v.items.emplace_back();
      if (!value(sig, i, depth + 1, v.items.back()))
        return false;
    }
    if (i >= sig.size() || (v.type == '{' && v.items.size() != 2))
      return fail("bad signature");
    ++i;
    return true;
  }
  return fail("bad signature");
}

bool Reader::array(std::string_view sig, std::size_t &i, int depth, Value &v) {
  std::uint64_t n = 0;
  if (!uint(4, n))
    return false;
  if (n > max_array)
    return fail("array too long");
  // The element's type, past the 'a' that value() took.
  std::size_t element = i, after = i - 1;
  if (!skip_type(sig, after, 0, 0))
    return fail("bad signature");
  i = after;
  // Padding to the first element is there even when there is none.
  if (!align(alignment(sig[element])))
    return false;
  if (n > data_.size() - pos)
    return fail("truncated");
  std::size_t end = pos + n;
  if (sig[element] == 'y') {
    v.text.assign(data_.data() + pos, n);
    pos = end;
    return true;
  }
  // Every element takes at least one byte, so this ends.
  while (pos < end) {
    v.items.emplace_back();
    std::size_t j = element;
    if (!value(sig, j, depth + 1, v.items.back()))
      return false;
  }
  return pos == end || fail("array length does not match its elements");
}

std::uint32_t get_u32(const std::uint8_t *p, bool big) {
  return big ? std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
             : std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

struct Writer {
  std::string out;

  void pad(std::size_t a) {
    while (out.size() % a)
      out += '\0';
  }
  void uint(std::size_t size, std::uint64_t n) {
    pad(size);
    for (std::size_t k = 0; k < size; ++k)
      out += static_cast<char>((n >> 8 * k) & 0xff);
  }
  void text(const std::string &s) {
    uint(4, s.size());
    out += s;
    out += '\0';
  }
  void signature(const std::string &s) {
    uint(1, s.size());
    out += s;
    out += '\0';
  }
  void field(std::uint8_t code, char type, const std::string &s) {
    pad(8);
    uint(1, code);
    signature(std::string(1, type));
    if (type == 'g')
      signature(s);
    else
      text(s);
  }
  void patch(std::size_t at, std::uint32_t n) {
    for (std::size_t k = 0; k < 4; ++k)
      out[at + k] = static_cast<char>((n >> 8 * k) & 0xff);
  }
};

bool valid_name(const std::string &s) {
  return !s.empty() && s.size() <= 255 && valid_utf8(s);
}

} // namespace

Value Value::string(std::string s) {
  Value v;
  v.type = 's';
  v.text = std::move(s);
  return v;
}

Value Value::path(std::string o) {
  Value v = string(std::move(o));
  v.type = 'o';
  return v;
}

Value Value::u32(std::uint32_t n) {
  Value v;
  v.type = 'u';
  v.number = n;
  return v;
}

Value Value::i32(std::int32_t n) {
  Value v;
  v.type = 'i';
  v.number = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.type = 'b';
  v.number = b;
  return v;
}

const Value &Value::unwrapped() const {
  const Value *v = this;
  while (v->type == 'v' && v->items.size() == 1)
    v = &v->items[0];
  return *v;
}

std::optional<std::string> Value::as_string() const {
  const Value &v = unwrapped();
  if (v.type == 's' || v.type == 'o' || v.type == 'g')
    return v.text;
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  const Value &v = unwrapped();
  if (v.type == 'b')
    return v.number != 0;
  return std::nullopt;
}

std::optional<std::uint32_t> Value::as_u32() const {
  const Value &v = unwrapped();
  if (v.type == 'u')
    return static_cast<std::uint32_t>(v.number);
  return std::nullopt;
}

const Value *Value::get(std::string_view key) const {
  const Value &v = unwrapped();
  if (v.type != 'a')
    return nullptr;
  for (const Value &entry : v.items)
    if (entry.type == '{' && entry.items.size() == 2 &&
        entry.items[0].as_string() == key)
      return &entry.items[1].unwrapped();
  return nullptr;
}

std::size_t message_length(const std::uint8_t *head) {
  if ((head[0] != 'l' && head[0] != 'B') || head[3] != 1)
    return 0;
  bool big = head[0] == 'B';
  std::uint64_t body = get_u32(head + 4, big);
  std::uint64_t fields = get_u32(head + 12, big);
  if (fields > max_array)
    return 0;
  std::uint64_t total = 16 + (fields + 7) / 8 * 8 + body;
  return total > max_message ? 0 : static_cast<std::size_t>(total);
}

bool parse_message(std::string_view bytes, Message &m, std::string &why,
                   bool body) {
  m = Message();
  const auto *head = reinterpret_cast<const std::uint8_t *>(bytes.data());
  if (bytes.size() < 16) {
    why = "truncated";
    return false;
  }
  if (head[0] != 'l' && head[0] != 'B') {
    why = "unknown byte order";
    return false;
  }
  if (head[3] != 1) {
    why = "unknown protocol version";
    return false;
  }
  if (message_length(head) != bytes.size()) {
    why = "length does not match the header's";
    return false;
  }
  bool big = head[0] == 'B';
  m.type = head[1];
  m.flags = head[2];
  m.serial = get_u32(head + 8, big);
  if (m.type == 0 || m.serial == 0) {
    why = m.type == 0 ? "message type 0" : "serial 0";
    return false;
  }

  Reader r(bytes, big);
  r.pos = 12;
  Value fields;
  std::size_t i = 0;
  if (!r.value("a(yv)", i, 0, fields)) {
    why = "header fields: " + r.why;
    return false;
  }
  // Each known field once, of its own type.
  static const char types[] = "\0osssussgu";
  unsigned seen = 0;
  for (const Value &f : fields.items) {
    auto code = f.items[0].number;
    const Value &x = f.items[1].items[0];
    if (code == 0 ||
        (code < 10 && (x.type != types[code] || (seen >> code & 1)))) {
      why = "bad header field " + std::to_string(code);
      return false;
    }
    seen |= code < 10 ? 1u << code : 0;
    switch (code) {
    case 1:
      m.path = x.text;
      break;
    case 2:
      m.interface = x.text;
      break;
    case 3:
      m.member = x.text;
      break;
    case 4:
      m.error_name = x.text;
      break;
    case 5:
      m.reply_serial = static_cast<std::uint32_t>(x.number);
      break;
    case 6:
      m.destination = x.text;
      break;
    case 7:
      m.sender = x.text;
      break;
    case 8:
      m.signature = x.text;
      break;
    }
  }
  // Path, interface, member, error name, reply serial.
  static const unsigned required[] = {0, 0x0a, 0x20, 0x30, 0x0e};
  if (m.type < 5 && (seen & required[m.type]) != required[m.type]) {
    why = "header field missing";
    return false;
  }
  if (!r.align(8) || bytes.size() - r.pos != get_u32(head + 4, big)) {
    why = "body length does not match the header's";
    return false;
  }
  if (r.pos < bytes.size() && m.signature.empty()) {
    why = "body without a signature";
    return false;
  }
  if (!body)
    return true;
  for (i = 0; i < m.signature.size();) {
    m.body.emplace_back();
    if (!r.value(m.signature, i, 0, m.body.back())) {
      why = "body: " + r.why;
      return false;
    }
  }
  if (r.pos != bytes.size()) {
    why = "body longer than its values";
    return false;
  }
  return true;
}

std::string marshal_call(std::uint32_t serial, std::uint8_t flags,
                         const std::string &destination,
                         const std::string &path, const std::string &interface,
                         const std::string &member,
                         const std::vector<Value> &args) {
  std::string signature;
  for (const Value &a : args) {
    if (!basic(a.type) || a.type == 'h')
      return {};
    if ((a.type == 's' && !valid_utf8(a.text)) ||
        (a.type == 'o' && !valid_path(a.text)) ||
        (a.type == 'g' && !valid_signature(a.text)))
      return {};
    signature += a.type;
  }
  if (!valid_path(path) || !valid_name(member) ||
      (!interface.empty() && !valid_name(interface)) ||
      (!destination.empty() && !valid_name(destination)) ||
      signature.size() > 255)
    return {};

  Writer w;
  w.out = {'l', static_cast<char>(method_call), static_cast<char>(flags), 1};
  w.uint(4, 0); // body length, below
  w.uint(4, serial);
  w.uint(4, 0); // header fields' length, below
  w.field(1, 'o', path);
  if (!interface.empty())
    w.field(2, 's', interface);
  w.field(3, 's', member);
  if (!destination.empty())
    w.field(6, 's', destination);
  if (!signature.empty())
    w.field(8, 'g', signature);
  w.patch(12, static_cast<std::uint32_t>(w.out.size() - 16));
  w.pad(8);
  std::size_t start = w.out.size();
  for (const Value &a : args) {
    switch (a.type) {
    case 's':
    case 'o':
      w.text(a.text);
      break;
    case 'g':
      w.signature(a.text);
      break;
    case 'y':
      w.uint(1, a.number);
      break;
    case 'n':
    case 'q':
      w.uint(2, a.number);
      break;
    case 'x':
    case 't':
    case 'd':
      w.uint(8, a.number);
      break;
    default: // b i u
      w.uint(4, a.number);
    }
  }
  w.patch(4, static_cast<std::uint32_t>(w.out.size() - start));
  return w.out;
}

} // namespace dbus

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The socket of the first unix:path= address in DBUS_SYSTEM_BUS_ADDRESS,
// else the standard one. Other transports (abstract sockets, tcp) are not
// what a system bus has.
std::string system_bus_path() {
  const char *env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string_view all = env ? env : "";
  while (!all.empty()) {
    std::string_view address = all.substr(0, all.find(';'));
    all.remove_prefix(std::min(all.size(), address.size() + 1));
    if (address.substr(0, 5) != "unix:")
      continue;
    address.remove_prefix(5);
    while (!address.empty()) {
      std::string_view pair = address.substr(0, address.find(','));
      address.remove_prefix(std::min(address.size(), pair.size() + 1));
      if (pair.substr(0, 5) != "path=")
        continue;
      std::string path;
      for (std::size_t k = 5; k < pair.size(); ++k) {
        if (pair[k] != '%') {
          path += pair[k];
          continue;
        }
        int h = k + 2 < pair.size() ? hex(pair[k + 1]) : -1;
        int l = h >= 0 ? hex(pair[k + 2]) : -1;
        if (l < 0) {
          path.clear();
          break;
        }
        path += static_cast<char>(h << 4 | l);
        k += 2;
      }
      if (!path.empty() && path.find('\0') == std::string::npos)
        return path;
    }
  }
  return "/run/dbus/system_bus_socket";
}

const char bus_name[] = "org.freedesktop.DBus";
const char bus_path[] = "/org/freedesktop/DBus";

} // namespace

Bus::~Bus() { close(); }

void Bus::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  broken_ = false;
  changed_ = false;
  in_.clear();
}

void Bus::lose(std::string &why, const std::string &what) {
  why = what;
  broken_ = true;
  // Nothing more to read from it: out of the caller's poll() too.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool Bus::connect(std::string &why) {
  close();
  std::string path = system_bus_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    why = "system bus socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  std::int64_t deadline = now_ms() + 2000;
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) <
      0) {
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) {
      socklen_t size = sizeof e;
      if (!wait(POLLOUT, deadline, why) ||
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &size) < 0)
        e = broken_ ? ECONNRESET : ETIMEDOUT;
    }
    if (e != 0) {
      close();
      why =
          (e == ENOENT || e == ECONNREFUSED ? "no system bus at "
                                            : "cannot connect to the bus at ") +
          path + ": " + std::strerror(e);
      return false;
    }
  }

  // EXTERNAL: the bus knows our uid from the socket; we name it in hex.
  std::string uid = std::to_string(::geteuid()), auth("\0AUTH EXTERNAL ", 15);
  for (char c : uid) {
    static const char digits[] = "0123456789abcdef";
    auth += digits[(c >> 4) & 0xf];
    auth += digits[c & 0xf];
  }
  std::string line;
  if (!send(auth + "\r\n", deadline, why) || !read_line(line, deadline, why)) {
    close();
    why = "authenticating to the bus: " + why;
    return false;
  }
  if (line.compare(0, 3, "OK ") != 0) {
    close();
    why = "the bus refused us: " + line.substr(0, 80);
    return false;
  }
  if (!send("BEGIN\r\n", deadline, why)) {
    close();
    return false;
  }
  dbus::Reply hello = call(bus_name, bus_path, bus_name, "Hello");
  if (!hello.ok) {
    close();
    why = "Hello: " + hello.why;
    return false;
  }
  changed_ = false;
  return true;
}

bool Bus::wait(short events, std::int64_t deadline, std::string &why) {
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      why = "timed out";
      return false;
    }
    pollfd p{fd_, events, 0};
    int n =
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (n > 0)
      return true; // errors and hang-ups show in the read or write
    if (n < 0 && errno != EINTR) {
      lose(why, std::string("poll: ") + std::strerror(errno));
      return false;
    }
  }
}

bool Bus::send(const std::string &bytes, std::int64_t deadline,
               std::string &why) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLOUT, deadline, why)) {
        // Half a message leaves the stream unusable.
        if (done > 0 && !broken_)
          lose(why, "timed out writing to the bus");
        return false;
      }
    } else if (errno != EINTR) {
      lose(why, std::string("writing to the bus: ") + std::strerror(errno));
      return false;
    }
  }
  return true;
}

int Bus::receive(std::string &why) {
  constexpr std::size_t chunk = 64 << 10;
  std::size_t had = in_.size();
  in_.resize(had + chunk);
  ssize_t n;
  do
    n = ::recv(fd_, &in_[had], chunk, 0);
  while (n < 0 && errno == EINTR);
  in_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n > 0)
    return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return 0;
  lose(why, n == 0
                ? "the bus closed the connection"
                : std::string("reading from the bus: ") + std::strerror(errno));
  return -1;
}

bool Bus::read_line(std::string &line, std::int64_t deadline,
                    std::string &why) {
  for (;;) {
    std::size_t end = in_.find("\r\n");
    if (end != std::string::npos) {
      line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return true;
    }
    if (in_.size() > 1024) {
      why = "answer too long";
      return false;
    }
    if (!wait(POLLIN, deadline, why) || receive(why) < 0)
      return false;
  }
}

int Bus::next(dbus::Message &message, std::string &why) {
  if (in_.size() < 16)
    return 0;
  std::size_t length =
      dbus::message_length(reinterpret_cast<const std::uint8_t *>(in_.data()));
  if (length == 0) {
    // No telling where the next message would start.
    lose(why, "the bus sent what is not a message, or one too large");
    return -1;
  }
  if (in_.size() < length)
    return 0;
  std::string_view bytes(in_.data(), length);
  bool whole = dbus::parse_message(bytes, message, why);
  if (!whole) {
    std::string ignored;
    if (!dbus::parse_message(bytes, message, ignored, false))
      message = dbus::Message();
  }
  in_.erase(0, length);
  return whole ? 1 : 2;
}

void Bus::note(const dbus::Message &message) {
  // Broadcasts reach us only through our match rules, which name the
  // managers and the bus; signals sent to us alone (NameAcquired, or anyone
  // else's) do not count.
  if (message.type == dbus::signal && message.destination.empty())
    changed_ = true;
}

dbus::Reply Bus::call(const std::string &destination, const std::string &path,
                      const std::string &interface, const std::string &member,
                      const std::vector<dbus::Value> &args, int timeout_ms) {
  dbus::Reply reply;
  if (fd_ < 0 || broken_) {
    reply.why = "not connected to the bus";
    return reply;
  }
  if (++serial_ == 0)
    ++serial_;
  std::uint32_t serial = serial_;
  std::string bytes = dbus::marshal_call(
      serial, dbus::no_auto_start, destination, path, interface, member, args);
  if (bytes.empty()) {
    reply.why = member + ": arguments not fit to send";
    return reply;
  }
  std::int64_t deadline = now_ms() + timeout_ms;
  if (!send(bytes, deadline, reply.why))
    return reply;
  for (;;) {
    dbus::Message m;
    std::string bad;
    int got = next(m, bad);
    if (got < 0) {
      reply.why = bad;
      return reply;
    }
    if (got == 0) {
      if (!wait(POLLIN, deadline, reply.why) || receive(reply.why) < 0) {
        if (!broken_)
          reply.why = "no answer within " + std::to_string(timeout_ms) + " ms";
        return reply;
      }
      continue;
    }
    if ((m.type != dbus::method_return && m.type != dbus::error) ||
        m.reply_serial != serial) {
      note(m);
      continue;
    }
    // What came behind the answer counts as having come during the call.
    dbus::Message later;
    std::string ignored;
    for (int more; (more = next(later, ignored)) > 0;)
      note(later);
    reply.error = m.error_name;
    if (got == 2) {
      reply.why = "malformed answer: " + bad;
    } else if (m.type == dbus::error) {
      auto text = m.body.empty() ? std::nullopt : m.body[0].as_string();
      reply.why = text ? *text : m.error_name;
    } else {
      reply.ok = true;
      reply.body = std::move(m.body);
    }
    return reply;
  }
}

bool Bus::subscribe(std::string &why) {
  static const char *const rules[] = {
      "type='signal',sender='org.freedesktop.NetworkManager'",
      "type='signal',sender='org.freedesktop.network1'",
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.NetworkManager'",
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.network1'",
  };
  for (const char *rule : rules) {
    dbus::Reply r = call(bus_name, bus_path, bus_name, "AddMatch",
                         {dbus::Value::string(rule)});
    if (!r.ok) {
      why = "AddMatch: " + r.why;
      return false;
    }
  }
  return true;
}

bool Bus::drain() {
  if (fd_ < 0 || broken_)
    return false;
  std::string why;
  // A bounded share per call: a flood waits for the next poll().
  for (int round = 0; round < 64; ++round) {
    int got = receive(why);
    if (got < 0)
      return false;
    dbus::Message m;
    int n;
    while ((n = next(m, why)) > 0)
      note(m);
    if (n < 0)
      return false;
    if (got == 0)
      break;
  }
  bool changed = changed_;
  changed_ = false;
  return changed;
}
