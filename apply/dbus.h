#pragma once
// Just enough of the D-Bus system bus to ask the link managers about a link
// and to hear that they changed something: no library, so that the static
// binary stays as it is. Every byte read is checked before it is believed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

enum : std::uint8_t {
  method_call = 1,
  method_return = 2,
  error = 3,
  signal = 4,
};
enum : std::uint8_t { no_auto_start = 2 }; // a flag

// Ours are far smaller; the protocol allows 128 MiB.
constexpr std::size_t max_message = 16 << 20;

struct Message {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;
  std::string path, interface, member, error_name, destination, sender;
  std::string signature;
  std::vector<Value> body;
};

// The length of the whole message that starts with these 16 bytes, or 0
// when they cannot start one (or it would be larger than max_message).
std::size_t message_length(const std::uint8_t *head);

// Reads one whole message. On failure, false and why; the header's fields
// are then filled as far as they were read. Without body, the body is
// not read (only its signature checked).
bool parse_message(std::string_view bytes, Message &message, std::string &why,
                   bool body = true);

// A method call's bytes, little-endian; arguments of basic types only
// (empty if one is not).
std::string marshal_call(std::uint32_t serial, std::uint8_t flags,
                         const std::string &destination,
                         const std::string &path, const std::string &interface,
                         const std::string &member,
                         const std::vector<Value> &args);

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
  bool connected() const { return fd_ >= 0 && !broken_; }
  // The connection was lost: connect again to go on.
  bool broken() const { return broken_; }
  // For poll(): readable when drain() has something to read; -1 when not
  // connected.
  int fd() const { return fd_; }

  // A method call that never starts a service by activation, and its
  // answer within timeout_ms. Signals that come meanwhile count for drain().
  dbus::Reply call(const std::string &destination, const std::string &path,
                   const std::string &interface, const std::string &member,
                   const std::vector<dbus::Value> &args = {},
                   int timeout_ms = 2000);

  // Asks for the managers' signals, and for their names' owners changing.
  bool subscribe(std::string &why);

  // Reads what has come, without waiting. True if any of the signals asked
  // for came since the last drain(), here or during calls; false when
  // none did, or the connection was lost (then broken()).
  bool drain();

private:
  bool send(const std::string &bytes, std::int64_t deadline, std::string &why);
  // Reads what the socket has: 1 some, 0 nothing yet, -1 the connection is
  // lost.
  int receive(std::string &why);
  bool wait(short events, std::int64_t deadline, std::string &why);
  bool read_line(std::string &line, std::int64_t deadline, std::string &why);
  // Takes the first whole message off the input: 1 read, 2 malformed (its
  // header as far as it was read), 0 none yet, -1 the stream cannot be read
  // on.
  int next(dbus::Message &message, std::string &why);
  void note(const dbus::Message &message);
  void lose(std::string &why, const std::string &what);

  int fd_ = -1;
  bool broken_ = false;
  bool changed_ = false;
  std::uint32_t serial_ = 0;
  std::string in_;
};
