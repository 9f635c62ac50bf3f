#pragma once
// Just enough of the D-Bus system bus to ask the link managers about a link
// and to hear that they changed something, through libdbus-1, which checks
// every message it reads against the protocol.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace dbus {

// One value of a message, as a tree.
struct Value {
  // The type code: one of "ybnqiuxtdsogh", 'a' (array), '(' (struct),
  // '{' (dict entry) or 'v' (variant).
  char type = 0;
  // Integers (signed ones sign-extended), booleans, unix fd indexes, and a
  // double's bits.
  std::uint64_t number = 0;
  // s, o and g; and an array of bytes ("ay"), whose bytes go here rather
  // than one value each.
  std::string text;
  // An array's elements, a struct's fields, a dict entry's key and value,
  // a variant's one value.
  std::vector<Value> items;

  // Method call arguments.
  static Value string(std::string s);
  static Value path(std::string o);
  static Value u32(std::uint32_t n);
  static Value i32(std::int32_t n);
  static Value boolean(bool b);

  // These look through variants, which properties always come in.
  const Value &unwrapped() const;
  std::optional<std::string> as_string() const; // s, o or g
  std::optional<bool> as_bool() const;
  std::optional<std::uint32_t> as_u32() const;
  // In an array of dict entries (a{sv}, a{sa{sv}}), the value under key,
  // unwrapped; nullptr if there is none.
  const Value *get(std::string_view key) const;
};

// The most a message to us may be: ours are far smaller (a profile with
// thousands of routes is a few MiB); the protocol allows 128 MiB. libdbus
// drops the connection on a larger one.
constexpr std::size_t max_message = 16 << 20;

// DBUS_SYSTEM_BUS_ADDRESS's first unix:path= socket, else the standard one.
// Other transports (abstract sockets, tcp) are not what a system bus has.
std::string system_bus_path();

// A message's arguments as values: false, with why, when one cannot be read
// (libdbus validated the message already; this is what it cannot tell). What
// it takes is bounded by the message's size, which libdbus bounds.
bool read_body(DBusMessage *message, std::vector<Value> &body,
               std::string &why);

struct Reply {
  bool ok = false;
  // The error's name, when the callee answered with one; empty when no
  // answer came (the bus went away, the time ran out).
  std::string error;
  // The error's message, or why no answer came.
  std::string why;
  std::vector<Value> body;
};

} // namespace dbus

class Bus {
public:
  Bus() = default;
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;
  ~Bus();

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS if it is a
  // unix:path= address) and says Hello; a connection before is closed
  // first. False, with why, when there is no bus or it does not take us.
  bool connect(std::string &why);
  void close();
  bool connected() const { return connection_ && !broken_; }
  // The connection was lost: connect again to go on.
  bool broken() const { return broken_; }
  // For poll(): readable when drain() has something to read; -1 when not
  // connected.
  int fd() const;

  // A method call that never starts a service by activation, and its
  // answer within timeout_ms. Signals that come meanwhile count for drain().
  dbus::Reply call(const std::string &destination, const std::string &path,
                   const std::string &interface, const std::string &member,
                   const std::vector<dbus::Value> &args = {},
                   int timeout_ms = 2000);

  // The same call without waiting: its answer comes with answer(). 0 when
  // it could not be sent (then answer(0) says why).
  std::uint32_t start(const std::string &destination, const std::string &path,
                      const std::string &interface, const std::string &member,
                      const std::vector<dbus::Value> &args = {},
                      int timeout_ms = 2000);
  // The answer to a started call once it came, its time ran out or the
  // connection was lost; nothing while it is awaited (drain() reads it, and
  // until() says by when to look again). Each answer is taken once.
  std::optional<dbus::Reply> answer(std::uint32_t call);
  // The earliest time, in steady-clock milliseconds, at which a started
  // call's time runs out; -1 when none is awaited.
  std::int64_t until() const;

  // Asks for the managers' signals, and for their names' owners changing.
  bool subscribe(std::string &why);

  // Reads what has come, without waiting. True if any of the signals asked
  // for came since the last drain(), here or during calls; false when
  // none did, or the connection was lost (then broken()).
  bool drain();

private:
  // Takes what libdbus has read: signals count for drain(), the rest is
  // dropped.
  void take_queued();

  // A message to send: why not, when it cannot be.
  DBusMessage *message(const std::string &destination, const std::string &path,
                       const std::string &interface, const std::string &member,
                       const std::vector<dbus::Value> &args, std::string &why);

  struct Started {
    std::uint32_t serial;
    std::int64_t deadline;
    int timeout_ms;
    std::optional<dbus::Reply> reply;
  };
  std::vector<Started> started_;
  std::string not_started_;
  DBusConnection *connection_ = nullptr;
  bool broken_ = false;
  bool changed_ = false;
};
