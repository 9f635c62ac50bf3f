/*
 * Wraps libdbus for the link-manager queries: read_value and read_body turn a received message
 * into a Value tree, while append and Bus::message build outgoing calls only from arguments
 * libdbus will accept. Bus owns one private connection, opened by connect. Calls either block
 * (call) or are started and later collected (start, then answer). take_queued is the one place
 * messages leave libdbus's queue: it matches returns to started calls by reply serial and flags
 * broadcast signals for drain. close() or a lost connection gives every still-pending call an
 * error reply instead of leaving it to wait.
 */
#include "dbus.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <dbus/dbus.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

namespace dbus {
namespace {

// One complete value at the iterator. libdbus checked the message against
// its signature, depths included, so the recursion is at most 64 deep.
bool read_value(DBusMessageIter &it, Value &v, std::string &why) {
  int type = dbus_message_iter_get_arg_type(&it);
  // libdbus names structs and dict entries 'r' and 'e'; their signatures,
  // and ours, '(' and '{'.
  v.type = type == DBUS_TYPE_STRUCT       ? '('
           : type == DBUS_TYPE_DICT_ENTRY ? '{'
                                          : static_cast<char>(type);
  switch (type) {
  case DBUS_TYPE_ARRAY:
  case DBUS_TYPE_STRUCT:
  case DBUS_TYPE_DICT_ENTRY:
  case DBUS_TYPE_VARIANT: {
    DBusMessageIter sub;
    dbus_message_iter_recurse(&it, &sub);
    // For "ay", get_fixed_array on the sub-iterator yields the whole run at once: three bytes
    // become a text of length 3 with no items.
    if (type == DBUS_TYPE_ARRAY &&
        dbus_message_iter_get_element_type(&it) == DBUS_TYPE_BYTE) {
      // A byte array stays bytes rather than one value each.
      const char *bytes = nullptr;
      int n = 0;
      dbus_message_iter_get_fixed_array(&sub, &bytes, &n);
      v.text.assign(bytes ? bytes : "", static_cast<std::size_t>(n));
      return true;
    }
    // Each element, field or variant content becomes one item, read recursively; an empty array
    // keeps type 'a' with no items.
    for (int t; (t = dbus_message_iter_get_arg_type(&sub)) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(&sub)) {
      v.items.emplace_back();
      if (!read_value(sub, v.items.back(), why))
        return false;
    }
    return true;
  }
  case DBUS_TYPE_STRING:
  case DBUS_TYPE_OBJECT_PATH:
  case DBUS_TYPE_SIGNATURE: {
    const char *text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    v.text = text ? text : "";
    return true;
  }
  case DBUS_TYPE_UNIX_FD:
    // Reading one would give us a copy of the descriptor; we use none.
    return true;
  case DBUS_TYPE_BYTE:
  case DBUS_TYPE_BOOLEAN:
  case DBUS_TYPE_INT16:
  case DBUS_TYPE_UINT16:
  case DBUS_TYPE_INT32:
  case DBUS_TYPE_UINT32:
  case DBUS_TYPE_INT64:
  case DBUS_TYPE_UINT64:
  case DBUS_TYPE_DOUBLE: {
    // DBusBasicValue is a union, zeroed first so that reading a narrow member leaves no stray high
    // bits. Signed types go through int64 to sign-extend: an int16 of -1 becomes all 64 bits set.
    // Booleans are read through u32 because dbus_bool_t is 32 bits wide.
    DBusBasicValue basic{};
    dbus_message_iter_get_basic(&it, &basic);
    if (type == DBUS_TYPE_BYTE)
      v.number = basic.byt;
    else if (type == DBUS_TYPE_INT16)
      v.number = static_cast<std::uint64_t>(std::int64_t{basic.i16});
    else if (type == DBUS_TYPE_UINT16)
      v.number = basic.u16;
    else if (type == DBUS_TYPE_INT32)
      v.number = static_cast<std::uint64_t>(std::int64_t{basic.i32});
    else if (type == DBUS_TYPE_BOOLEAN || type == DBUS_TYPE_UINT32)
      v.number = basic.u32;
    else // x t d: their 64 bits as they are
      v.number = basic.u64;
    return true;
  }
  }
  // Reached only for a type code that no case above handles.
  why = std::string("unknown type '") + static_cast<char>(type) + "'";
  return false;
}

// Only s, o, u, i and b can be sent; any other type makes append fail. A string with an embedded
// NUL is refused because c_str() would cut it short.
bool valid_argument(const Value &a) {
  switch (a.type) {
  case 's':
    return a.text.find('\0') == std::string::npos &&
           dbus_validate_utf8(a.text.c_str(), nullptr);
  case 'o':
    return dbus_validate_path(a.text.c_str(), nullptr);
  case 'u':
  case 'i':
  case 'b':
    return true;
  }
  return false;
}

// libdbus aborts the process on an argument it finds wrong: what it would
// refuse is not handed to it.
bool append(DBusMessage *m, const std::vector<Value> &args) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  for (const Value &a : args) {
    if (!valid_argument(a))
      return false;
    // i32 shares the u32 slot: Value::i32(-1) holds all ones, and the cast keeps 0xFFFFFFFF, which
    // are the bits of -1 as an int32.
    DBusBasicValue basic{};
    if (a.type == 's' || a.type == 'o')
      basic.str = const_cast<char *>(a.text.c_str());
    else if (a.type == 'b')
      basic.bool_val = a.number != 0;
    else
      basic.u32 = static_cast<dbus_uint32_t>(a.number);
    // On failure the message is half-built; message() unrefs it, so nothing partial is ever sent.
    if (!dbus_message_iter_append_basic(&it, a.type, &basic))
      return false;
  }
  return true;
}

// Owns a DBusError for one call. name() is empty while no error is set, and text() falls back to
// the name when there is no message.
struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  std::string name() const { return e.name ? e.name : ""; }
  std::string text() const { return e.message ? e.message : name(); }
};

} // namespace

// If a value cannot be read, body keeps the values read so far; reply_of clears them.
bool read_body(DBusMessage *message, std::vector<Value> &body,
               std::string &why) {
  body.clear();
  DBusMessageIter it;
  if (!dbus_message_iter_init(message, &it))
    return true; // no arguments
  do {
    body.emplace_back();
    if (!read_value(it, body.back(), why))
      return false;
  } while (dbus_message_iter_next(&it));
  return true;
}

// Takes the first entry whose method is unix and which has a path key:
// "unix:abstract=x;unix:path=/a" gives "/a". An unset or unparsable variable gives the standard
// socket.
std::string system_bus_path() {
  const char *env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  DBusAddressEntry **entries = nullptr;
  int n = 0;
  std::string path;
  if (env && dbus_parse_address(env, &entries, &n, nullptr)) {
    for (int k = 0; k < n && path.empty(); ++k) {
      const char *p = dbus_address_entry_get_value(entries[k], "path");
      if (std::strcmp(dbus_address_entry_get_method(entries[k]), "unix") == 0 &&
          p)
        path = p;
    }
    dbus_address_entries_free(entries);
  }
  return path.empty() ? "/run/dbus/system_bus_socket" : path;
}

Value Value::string(std::string s) { return {'s', 0, std::move(s), {}}; }
Value Value::path(std::string o) { return {'o', 0, std::move(o), {}}; }
Value Value::u32(std::uint32_t n) { return {'u', n, {}, {}}; }
// Sign-extended the same way read_value stores a received int32.
Value Value::i32(std::int32_t n) {
  return {'i', static_cast<std::uint64_t>(std::int64_t{n}), {}, {}};
}
Value Value::boolean(bool b) { return {'b', b, {}, {}}; }

// Follows only variants with exactly one item, so nested variants unwrap fully and other values
// come back as they are.
const Value &Value::unwrapped() const {
  const Value *v = this;
  while (v->type == 'v' && v->items.size() == 1)
    v = &v->items[0];
  return *v;
}

std::optional<std::string> Value::as_string() const {
  const Value &v = unwrapped();
  if (v.type != 's' && v.type != 'o' && v.type != 'g')
    return std::nullopt;
  return v.text;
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

// A linear search in which the first matching entry wins on duplicate keys. The key is compared
// through as_string, so an object-path key matches too. The returned pointer lives only as long as
// this Value.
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

} // namespace dbus

namespace {

const char bus_name[] = "org.freedesktop.DBus";
const char bus_path[] = "/org/freedesktop/DBus";

// Steady clock, so deadlines do not move when the wall clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An answer that came: a return, or the callee's error.
dbus::Reply reply_of(DBusMessage *m) {
  // The body is read first, so an error message with an unreadable body counts as malformed and
  // its error name stays empty. For a callee's error, why is its first string argument, else the
  // error's name.
  dbus::Reply reply;
  std::string why;
  if (!dbus::read_body(m, reply.body, why)) {
    reply.why = "malformed answer: " + why;
    reply.body.clear();
  } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR) {
    const char *name = dbus_message_get_error_name(m);
    reply.error = name ? name : "";
    auto text = reply.body.empty() ? std::nullopt : reply.body[0].as_string();
    reply.why = text ? *text : reply.error;
    reply.body.clear();
  } else {
    reply.ok = true;
  }
  return reply;
}

} // namespace

Bus::~Bus() { close(); }

int Bus::fd() const {
  int fd = -1;
  if (!connected() || !dbus_connection_get_unix_fd(connection_, &fd))
    return -1;
  return fd;
}

// Pending calls get their error here and stay in started_ until answer() takes them. broken_ is
// cleared because connected() is now false through the null connection.
void Bus::close() {
  for (Started &s : started_)
    if (!s.reply) {
      s.reply.emplace();
      s.reply->why = "the bus closed the connection";
    }
  if (connection_) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  connection_ = nullptr;
  broken_ = false;
  changed_ = false;
}

// close() first leaves connection_ null and broken_ false, so the Hello below passes call()'s
// connected() check. The path is escaped so that characters special in D-Bus addresses survive
// parsing.
bool Bus::connect(std::string &why) {
  close();
  std::string path = dbus::system_bus_path();
  char *escaped = dbus_address_escape_value(path.c_str());
  if (!escaped) {
    why = "out of memory";
    return false;
  }
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  dbus::Error e;
  // main() ignores SIGPIPE already; libdbus is not to touch signals.
  dbus_connection_set_change_sigpipe(FALSE);
  connection_ = dbus_connection_open_private(address.c_str(), &e.e);
  if (!connection_) {
    why = (e.name() == DBUS_ERROR_FILE_NOT_FOUND ||
                   e.name() == DBUS_ERROR_NO_SERVER
               ? "no system bus at "
               : "cannot connect to the bus at ") +
          path + ": " + e.text();
    return false;
  }
  // Without this, a lost bus could end the process; instead it shows up as broken_.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  // A large message's buffers go back to the system when it is dropped,
  // rather than stay in the heap for good (glibc's threshold would rise to
  // their size).
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // A message larger than 16 MiB makes libdbus drop the connection rather than buffer it.
  dbus_connection_set_max_message_size(connection_, dbus::max_message);
  // What libdbus holds of messages not taken yet: a flood of them waits in
  // the socket, not in our memory.
  dbus_connection_set_max_received_size(connection_, dbus::max_message);
  // Authentication happens within Hello's bound, not libdbus' default 25 s.
  dbus::Reply hello = call(bus_name, bus_path, bus_name, "Hello");
  if (!hello.ok) {
    close();
    why = "Hello: " + hello.why;
    return false;
  }
  // Anything taken while Hello was awaited does not count as a change.
  changed_ = false;
  return true;
}

// A reply that comes after its call's deadline, or a second reply to the same serial, is dropped,
// so answer() reports a time-out and never overwrites a reply. Serial 0 never matches, since
// start() never records it.
void Bus::take_queued() {
  // Broadcasts reach us only through our match rules, which name the
  // managers and the bus; signals sent to us alone (NameAcquired, or anyone
  // else's) do not count.
  while (DBusMessage *m = dbus_connection_pop_message(connection_)) {
    int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && !dbus_message_get_destination(m) &&
        !dbus_message_has_interface(m, DBUS_INTERFACE_LOCAL))
      changed_ = true;
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        type == DBUS_MESSAGE_TYPE_ERROR)
      for (Started &s : started_)
        if (s.serial == dbus_message_get_reply_serial(m) && !s.reply &&
            now_ms() < s.deadline)
          s.reply = reply_of(m);
    dbus_message_unref(m);
  }
}

DBusMessage *Bus::message(const std::string &destination,
                          const std::string &path, const std::string &interface,
                          const std::string &member,
                          const std::vector<dbus::Value> &args,
                          std::string &why) {
  // Names are checked here because libdbus would abort on invalid ones.
  if (!dbus_validate_bus_name(destination.c_str(), nullptr) ||
      !dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_interface(interface.c_str(), nullptr) ||
      !dbus_validate_member(member.c_str(), nullptr)) {
    why = member + ": not a call to send";
    return nullptr;
  }
  DBusMessage *m = dbus_message_new_method_call(
      destination.c_str(), path.c_str(), interface.c_str(), member.c_str());
  if (!m) {
    why = "out of memory";
    return nullptr;
  }
  // The bus then answers with an error rather than activate a service that is not running.
  dbus_message_set_auto_start(m, FALSE);
  if (!dbus::append(m, args)) {
    dbus_message_unref(m);
    why = member + ": arguments not fit to send";
    return nullptr;
  }
  return m;
}

std::uint32_t Bus::start(const std::string &destination,
                         const std::string &path, const std::string &interface,
                         const std::string &member,
                         const std::vector<dbus::Value> &args, int timeout_ms) {
  // Set before every attempt, so answer(0) reports why the latest start failed.
  not_started_ = "not connected to the bus";
  if (!connected())
    return 0;
  DBusMessage *m =
      message(destination, path, interface, member, args, not_started_);
  if (!m)
    return 0;
  dbus_uint32_t serial = 0;
  bool sent = dbus_connection_send(connection_, m, &serial);
  dbus_message_unref(m);
  if (!sent || serial == 0) {
    not_started_ = "out of memory";
    return 0;
  }
  // Out now if the socket takes it, else at the next drain().
  dbus_connection_read_write(connection_, 0);
  // With a timeout of 2000 and now at 1000, the deadline is 3000.
  started_.push_back({serial, now_ms() + timeout_ms, timeout_ms, {}});
  return serial;
}

std::optional<dbus::Reply> Bus::answer(std::uint32_t call) {
  if (call == 0) {
    dbus::Reply r;
    r.why = not_started_;
    return r;
  }
  // Queued replies are taken before the deadline check, so an answer already read wins over the
  // time-out.
  if (connected())
    take_queued();
  for (auto it = started_.begin(); it != started_.end(); ++it) {
    if (it->serial != call)
      continue;
    // A lost connection is reported in preference to a time-out.
    if (!it->reply && (broken_ || !connection_)) {
      it->reply.emplace();
      it->reply->why = "the bus closed the connection";
    } else if (!it->reply && now_ms() >= it->deadline) {
      it->reply.emplace();
      it->reply->why =
          "no answer within " + std::to_string(it->timeout_ms) + " ms";
    }
    if (!it->reply)
      return std::nullopt;
    std::optional<dbus::Reply> r = std::move(it->reply);
    // Each answer is handed out once; asking again for the same serial gives "no such call".
    started_.erase(it);
    return r;
  }
  dbus::Reply r;
  r.why = "no such call";
  return r;
}

// The earliest deadline among calls still awaiting a reply: deadlines 3000 and 2500 give 2500.
std::int64_t Bus::until() const {
  std::int64_t t = -1;
  for (const Started &s : started_)
    if (!s.reply && (t < 0 || s.deadline < t))
      t = s.deadline;
  return t;
}

dbus::Reply Bus::call(const std::string &destination, const std::string &path,
                      const std::string &interface, const std::string &member,
                      const std::vector<dbus::Value> &args, int timeout_ms) {
  dbus::Reply reply;
  if (!connected()) {
    reply.why = "not connected to the bus";
    return reply;
  }
  DBusMessage *m =
      message(destination, path, interface, member, args, reply.why);
  if (!m)
    return reply;
  dbus::Error e;
  DBusMessage *answer = dbus_connection_send_with_reply_and_block(
      connection_, m, timeout_ms, &e.e);
  dbus_message_unref(m);
  // The connection may drop during the blocking wait; then any answer is discarded and the Bus is
  // marked broken.
  if (!dbus_connection_get_is_connected(connection_)) {
    if (answer)
      dbus_message_unref(answer);
    reply.why = "the bus closed the connection";
    broken_ = true;
    return reply;
  }
  // What came meanwhile is taken now: nothing waits unseen behind a socket
  // that poll() no longer finds readable.
  take_queued();
  if (!answer) {
    // Time-outs and out-of-memory get our own wording; any other error keeps the callee's or bus's
    // name and message.
    if (e.name() == DBUS_ERROR_NO_REPLY || e.name() == DBUS_ERROR_TIMEOUT)
      reply.why = "no answer within " + std::to_string(timeout_ms) + " ms";
    else if (e.name() == DBUS_ERROR_NO_MEMORY)
      reply.why = "out of memory";
    else {
      reply.error = e.name();
      reply.why = e.text();
    }
    return reply;
  }
  reply = reply_of(answer);
  dbus_message_unref(answer);
  return reply;
}

bool Bus::subscribe(std::string &why) {
  // The NameOwnerChanged rules with arg0 make a manager's start or exit count as a change as well.
  static const char *const rules[] = {
      "type='signal',sender='org.freedesktop.NetworkManager'",
      "type='signal',sender='org.freedesktop.network1'",
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.NetworkManager'",
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.network1'",
  };
  // Each AddMatch blocks in turn; the first failure stops the rest, while rules already added
  // stay.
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

// Each round reads once if the socket is readable and then takes what libdbus has queued; the loop
// ends once poll finds nothing more, or after 1024 rounds.
bool Bus::drain() {
  if (!connected())
    return false;
  // A bounded share per call: a flood waits for the next poll().
  for (int round = 0; round < 1024; ++round) {
    int fd = -1;
    pollfd p{};
    if (dbus_connection_get_unix_fd(connection_, &fd)) {
      p.fd = fd;
      p.events = POLLIN;
    }
    // If no fd is available, nothing is read, but messages libdbus already buffered are still
    // taken below.
    bool more = fd >= 0 && ::poll(&p, 1, 0) > 0;
    if (more && !dbus_connection_read_write(connection_, 0))
      more = false;
    take_queued();
    if (!dbus_connection_get_is_connected(connection_)) {
      broken_ = true;
      return false;
    }
    if (!more)
      break;
  }
  // Reports and clears the signal flag, including signals taken during call() and answer() since
  // the last drain.
  bool changed = changed_;
  changed_ = false;
  return changed;
}
