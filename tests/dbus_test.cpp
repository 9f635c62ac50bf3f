/*
 * Tests the dbus reader and the Bus client. Messages built with libdbus are marshalled to bytes
 * and demarshalled again, so dbus::read_body sees them as they would come off the wire. show()
 * renders the resulting Value trees as compact text for comparison. Address parsing is checked
 * against values of DBUS_SYSTEM_BUS_ADDRESS, and a failed connect is checked to leave each Bus
 * operation failing. The DbusDaemon fixture starts a private dbus-daemon with an open policy and
 * points the variable at it, so each fixture test's Bus connects there, with other() and done()
 * adding and removing second clients.
 */
#include "dbus.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Values as text: numbers, "strings", [arrays], (structs), key:value,
// <variants>.
std::string show(const dbus::Value &v) {
  // Shared by the container cases, which join members with commas; the first member gets no
  // leading comma because out is still empty then.
  std::string out;
  switch (v.type) {
  case 'b':
    // Booleans print as words, and the signed integer codes go through an int64 cast so that
    // values such as -2 come out signed; unsigned codes such as 'y', 'q', 'u' and 't' fall to the
    // last line.
    return v.number ? "true" : "false";
  case 'n':
  case 'i':
  case 'x':
    return std::to_string(static_cast<std::int64_t>(v.number));
  case 's':
  case 'o':
  case 'g':
    return '"' + v.text + '"';
  case 'a':
    // A byte array keeps its bytes in text (see ReadsBytesAsText), each printed here as a decimal
    // number, while other arrays keep members in items; both loops run, and whichever source is
    // empty adds nothing.
    for (unsigned char c : v.text)
      out += (out.empty() ? "" : ",") + std::to_string(c);
    for (const auto &item : v.items)
      out += (out.empty() ? "" : ",") + show(item);
    return '[' + out + ']';
  case '(':
    for (const auto &item : v.items)
      out += (out.empty() ? "" : ",") + show(item);
    return '(' + out + ')';
  case '{':
    // Assumes the reader gave a dict entry exactly two items, key then value; the indexes are not
    // checked.
    return show(v.items[0]) + ':' + show(v.items[1]);
  case 'v':
    return '<' + show(v.items[0]) + '>';
  }
  // Reached by the unsigned codes and by any code not listed above.
  return std::to_string(v.number);
}

// A whole body as its arguments separated by single spaces, e.g. the NameHasOwner reply's one
// boolean gives "false".
std::string show(const std::vector<dbus::Value> &body) {
  std::string out;
  for (const auto &v : body)
    out += (out.empty() ? "" : " ") + show(v);
  return out;
}

// A signal used only as a carrier for arguments; the path, interface and member just have to be
// valid names.
DBusMessage *signal_message() {
  return dbus_message_new_signal("/a", "a.b", "C");
}

// The message as the bus would hand it over: its bytes, read back.
std::vector<dbus::Value> through_wire(DBusMessage *m) {
  char *bytes = nullptr;
  int n = 0;
  // Marshalling needs a serial on the message.
  dbus_message_set_serial(m, 1);
  EXPECT_TRUE(dbus_message_marshal(m, &bytes, &n));
  // Takes over the caller's reference: m is unreferenced here and must not be used after the call.
  dbus_message_unref(m);
  DBusError e;
  dbus_error_init(&e);
  DBusMessage *back = dbus_message_demarshal(bytes, n, &e);
  dbus_free(bytes);
  // EXPECT rather than ASSERT because this helper returns a value; on failure the body comes back
  // empty, which the callers' size checks then catch.
  EXPECT_NE(back, nullptr) << (e.message ? e.message : "");
  dbus_error_free(&e);
  std::vector<dbus::Value> body;
  std::string why;
  // read_body fills body in argument order and on failure explains in why; back may be null here,
  // hence the guard.
  EXPECT_TRUE(back && dbus::read_body(back, body, why)) << why;
  if (back)
    dbus_message_unref(back);
  return body;
}

// An ASSERT failure here returns only from this helper, not from the calling test.
void add(DBusMessageIter &it, int type, const void *value) {
  ASSERT_TRUE(dbus_message_iter_append_basic(&it, type, value));
}

// key: <value> into an a{sv}.
template <typename T>
void entry(DBusMessageIter &dict, const char *key, int type, T value) {
  // The variant's signature is the value's single type code as a string, e.g. DBUS_TYPE_STRING
  // gives "s".
  DBusMessageIter e, v;
  const char sig[] = {static_cast<char>(type), 0};
  dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  add(e, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, sig, &v);
  // The value is passed by address, so for strings T is const char * and libdbus gets a pointer to
  // that pointer, as append_basic requires.
  add(v, type, &value);
  dbus_message_iter_close_container(&e, &v);
  dbus_message_iter_close_container(&dict, &e);
}

TEST(Dbus, ReadsEveryBasicType) {
  DBusMessage *m = signal_message();
  unsigned char y = 200;
  dbus_bool_t b = TRUE;
  dbus_int16_t n = -2;
  dbus_uint16_t q = 3;
  dbus_int32_t i = -4;
  dbus_uint32_t u = 5;
  dbus_int64_t x = -6;
  dbus_uint64_t t = 7;
  const char *s = "eth0", *o = "/org/x", *g = "a{sv}";
  ASSERT_TRUE(dbus_message_append_args(
      m, DBUS_TYPE_BYTE, &y, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INT16, &n,
      DBUS_TYPE_UINT16, &q, DBUS_TYPE_INT32, &i, DBUS_TYPE_UINT32, &u,
      DBUS_TYPE_INT64, &x, DBUS_TYPE_UINT64, &t, DBUS_TYPE_STRING, &s,
      DBUS_TYPE_OBJECT_PATH, &o, DBUS_TYPE_SIGNATURE, &g, DBUS_TYPE_INVALID));
  // Eleven basic types in one body, read back in order and shown space-separated.
  std::vector<dbus::Value> body = through_wire(m);
  EXPECT_EQ(show(body),
            "200 true -2 3 -4 5 -6 7 \"eth0\" \"/org/x\" \"a{sv}\"");
  ASSERT_EQ(body.size(), 11u);
  EXPECT_EQ(body[1].as_bool(), true);
  EXPECT_EQ(body[5].as_u32(), 5u);
  EXPECT_EQ(body[4].as_u32(), std::nullopt); // an i is not a u
  EXPECT_EQ(body[9].as_string(), "/org/x");
  // as_string accepts the object path at index 9 but gives nothing for the byte at index 0.
  EXPECT_EQ(body[0].as_string(), std::nullopt);
}

// GetAppliedConnection's a{sa{sv}}u with a profile of 6,000 routes: far more
// values than the hand-written reader took, all read.
TEST(Dbus, ReadsALargeProfile) {
  DBusMessage *m = signal_message();
  DBusMessageIter it, groups, group, settings, variant, routes, route;
  dbus_message_iter_init_append(m, &it);
  // Each container is opened on its parent and must be closed on that parent in reverse order,
  // which the run of closes after the loop does.
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sa{sv}}", &groups);
  dbus_message_iter_open_container(&groups, DBUS_TYPE_DICT_ENTRY, nullptr,
                                   &group);
  const char *ipv6 = "ipv6";
  add(group, DBUS_TYPE_STRING, &ipv6);
  dbus_message_iter_open_container(&group, DBUS_TYPE_ARRAY, "{sv}", &settings);
  entry(settings, "method", DBUS_TYPE_STRING, "manual");
  entry(settings, "never-default", DBUS_TYPE_BOOLEAN, dbus_bool_t{TRUE});
  // route-data: aa{sv}
  DBusMessageIter key_value;
  dbus_message_iter_open_container(&settings, DBUS_TYPE_DICT_ENTRY, nullptr,
                                   &key_value);
  const char *name = "route-data";
  add(key_value, DBUS_TYPE_STRING, &name);
  dbus_message_iter_open_container(&key_value, DBUS_TYPE_VARIANT, "aa{sv}",
                                   &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "a{sv}", &routes);
  // Each route is its own a{sv} of four entries: dest, prefix, next-hop and metric, so 24,000 dict
  // entries in all.
  for (int k = 0; k < 6000; ++k) {
    std::string dest = "2001:db8:" + std::to_string(k) + "::";
    dbus_message_iter_open_container(&routes, DBUS_TYPE_ARRAY, "{sv}", &route);
    entry(route, "dest", DBUS_TYPE_STRING, dest.c_str());
    entry(route, "prefix", DBUS_TYPE_UINT32, dbus_uint32_t{64});
    entry(route, "next-hop", DBUS_TYPE_STRING, "fe80::1");
    entry(route, "metric", DBUS_TYPE_UINT32, dbus_uint32_t{1024});
    dbus_message_iter_close_container(&routes, &route);
  }
  dbus_message_iter_close_container(&variant, &routes);
  dbus_message_iter_close_container(&key_value, &variant);
  dbus_message_iter_close_container(&settings, &key_value);
  dbus_message_iter_close_container(&group, &settings);
  dbus_message_iter_close_container(&groups, &group);
  dbus_message_iter_close_container(&it, &groups);
  // The u64 after the dictionary makes the body two arguments.
  dbus_uint64_t version = 3;
  add(it, DBUS_TYPE_UINT64, &version);

  std::vector<dbus::Value> body = through_wire(m);
  ASSERT_EQ(body.size(), 2u);

  // get looks a key up in a dictionary value and gives nullptr when it is absent, as the gateway
  // and ipv4 checks expect.
  const dbus::Value *settings6 = body[0].get("ipv6");
  ASSERT_NE(settings6, nullptr);
  EXPECT_EQ(settings6->get("method")->as_string(), "manual");
  EXPECT_EQ(settings6->get("method")->as_bool(), std::nullopt);
  EXPECT_EQ(settings6->get("never-default")->as_bool(), true);
  EXPECT_EQ(settings6->get("gateway"), nullptr);
  EXPECT_EQ(body[0].get("ipv4"), nullptr);
  // The value found for route-data carries the routes directly in items, 6000 of them, even though
  // it was sent inside a variant.
  const dbus::Value *all = settings6->get("route-data");
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->items.size(), 6000u);
  EXPECT_EQ(all->items[5999].get("dest")->as_string(), "2001:db8:5999::");
  EXPECT_EQ(all->items[5999].get("metric")->as_u32(), 1024u);
}

TEST(Dbus, ReadsBytesAsText) {
  DBusMessage *m = signal_message();
  const unsigned char address[] = {0x20, 0x01, 0x0d, 0xb8};
  const unsigned char *p = address;
  ASSERT_TRUE(dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p,
                                       4, DBUS_TYPE_INVALID));
  std::vector<dbus::Value> body = through_wire(m);
  ASSERT_EQ(body.size(), 1u);
  // The bytes land in text as a std::string of explicit length 4, and items stays empty.
  EXPECT_EQ(body[0].text, std::string("\x20\x01\x0d\xb8", 4));
  EXPECT_TRUE(body[0].items.empty());
}

TEST(Dbus, TakesOnlyAUnixPath) {
  struct Case {
    const char *address; // nullptr: unset
    const char *path;
  };
  // The path expected whenever the variable is unset, empty, or yields no usable unix path.
  const char standard[] = "/run/dbus/system_bus_socket";
  const Case cases[] = {
      {nullptr, standard},
      {"", standard},
      {"unix:path=/run/x", "/run/x"},
      {"unix:path=/run/dbus%2dtest,guid=0", "/run/dbus-test"},
      {"tcp:host=127.0.0.1,port=1;unix:path=/run/second", "/run/second"},
      {"unix:abstract=x", standard},
      {"tcp:host=127.0.0.1,port=1", standard},
      {"unix:path=/run/%zz", standard}, // not an address
      {"nonsense", standard},
  };
  // Each case sets or clears the variable before asking, so no case inherits the last one's value;
  // the unsetenv after the loop leaves the process as later tests expect.
  for (const Case &c : cases) {
    if (c.address)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address, 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(dbus::system_bus_path(), c.path)
        << (c.address ? c.address : "(unset)");
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Dbus, NoBus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
           "unix:path=/nonexistent/dbus%2dtest,guid=0", 1);
  // After a failed connect, the test expects each operation to fail without a connection: call not
  // ok, drain false, fd -1.
  Bus bus;
  std::string why;
  EXPECT_FALSE(bus.connect(why));
  // rfind(prefix, 0) == 0 is a starts-with test; the decoded path appears in the message and some
  // reason follows the colon.
  EXPECT_EQ(why.rfind("no system bus at /nonexistent/dbus-test: ", 0), 0u)
      << why;
  EXPECT_FALSE(bus.call("a.b", "/", "a.b", "M").ok);
  EXPECT_FALSE(bus.drain());
  EXPECT_EQ(bus.fd(), -1);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A bus daemon of our own, whose policy lets anyone send anything, as the
// system bus lets anyone send a signal.
class DbusDaemon : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp gives a fresh directory for the socket and config; the config listens there, uses
    // EXTERNAL auth, allows messages up to 67108864 bytes and lets anyone send, own and receive.
    char dir_template[] = "/tmp/dbus-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << socket
        << "</listen><auth>EXTERNAL</auth>"
           "<limit name=\"max_message_size\">67108864</limit>"
           "<limit name=\"max_incoming_bytes\">1000000000</limit>"
           "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
           "<policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy>"
           "</busconfig>";
    // The child execs dbus-daemon in the foreground so that pid_ is the daemon itself and TearDown
    // can stop it; 127 is the exit status if exec fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
               ("--config-file=" + dir_ + "/bus.conf").c_str(), nullptr);
      ::_exit(127);
    }
    address_ = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // Polls for the socket up to 200 times, 10 ms apart (about 2 s), since the daemon creates it
    // some time after the fork.
    for (int k = 0; k < 200 && ::access(socket.c_str(), F_OK) != 0; ++k)
      ::usleep(10000);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << "no dbus-daemon";
  }
  void TearDown() override {
    // SIGTERM then waitpid reaps the daemon before its files are removed; rmdir only succeeds once
    // both files are gone.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const char *f : {"/bus", "/bus.conf"})
      ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Another client, which owns a name and never answers.
  DBusConnection *other(const char *name) {
    DBusError e;
    dbus_error_init(&e);
    // A private connection, which done() must close itself before dropping the last reference.
    DBusConnection *c = dbus_connection_open_private(address_.c_str(), &e);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(dbus_bus_register(c, &e));
    if (name)
      dbus_bus_request_name(c, name, 0, &e);
    EXPECT_FALSE(dbus_error_is_set(&e)) << e.message;
    dbus_error_free(&e);
    return c;
  }
  static void done(DBusConnection *c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }

  // address_ is what other() connects to; pid_ stays -1 when fork was never reached, so TearDown
  // kills nothing.
  std::string dir_, address_;
  pid_t pid_ = -1;
};

std::int64_t now_ms() {
  // Milliseconds from the steady clock, unaffected by changes to the wall clock, for deadlines and
  // elapsed times.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// VmRSS, or VmHWM (the peak).
long rss_kb(const std::string &what = "VmRSS:") {
  // Returns the number after the first line starting with what, in kB as /proc reports it, or -1
  // when no line matches.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(what, 0) == 0)
      return std::stol(line.substr(what.size()));
  return -1;
}

TEST_F(DbusDaemon, CallsAreBounded) {
  Bus bus;
  std::string why;
  ASSERT_TRUE(bus.connect(why)) << why;
  ASSERT_TRUE(bus.subscribe(why)) << why;
  EXPECT_GE(bus.fd(), 0);
  EXPECT_FALSE(bus.drain()); // NameAcquired is ours alone

  // An ordinary method call to the daemon itself, whose reply body is one boolean.
  dbus::Reply has = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner",
                             {dbus::Value::string("org.example.Silent")});
  ASSERT_TRUE(has.ok) << has.why;
  EXPECT_EQ(show(has.body), "false");

  // Nobody there, and no activation tried.
  dbus::Reply none =
      bus.call("org.example.Silent", "/", "org.example.Silent", "M");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "org.freedesktop.DBus.Error.NameHasNoOwner");

  // The name now has an owner that never replies, so only the 300 ms timeout ends the call; 290 to
  // 1500 ms leaves room for scheduling.
  DBusConnection *silent = other("org.example.Silent");
  std::int64_t start = now_ms();
  dbus::Reply r = bus.call("org.example.Silent", "/", "org.example.Silent", "M",
                           {dbus::Value::u32(1)}, 300);
  std::int64_t took = now_ms() - start;
  EXPECT_FALSE(r.ok);
  // A timeout leaves error empty and explains in why, unlike the error name the daemon gave above.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.why, "no answer within 300 ms");
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
  // A call that timed out must not cost the connection.
  EXPECT_TRUE(bus.connected());

  // Not sent: libdbus would abort on it.
  dbus::Reply bad = bus.call("org.example.Silent", "/", "org.example.Silent",
                             "M", {dbus::Value::string("\xff")});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.why, "M: arguments not fit to send");
  done(silent);
}

// Started calls, answered or not, while the caller goes on.
TEST_F(DbusDaemon, StartedCallsAreAnswered) {
  Bus bus;
  std::string why;
  ASSERT_TRUE(bus.connect(why)) << why;
  // until() is -1 while no started call is pending, and otherwise a deadline on now_ms's clock.
  EXPECT_EQ(bus.until(), -1);
  DBusConnection *silent = other("org.example.Silent");
  std::uint32_t quiet =
      bus.start("org.example.Silent", "/", "org.example.Silent", "M", {}, 300);
  std::uint32_t has = bus.start("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameHasOwner",
                                {dbus::Value::string("org.example.Silent")});
  std::uint32_t gone =
      bus.start("org.example.Gone", "/", "org.example.Gone", "M", {}, 300);
  ASSERT_NE(quiet, 0u);
  ASSERT_NE(has, 0u);
  EXPECT_GT(bus.until(), now_ms());
  // answer gives nullopt while the call is still waiting and within its timeout.
  EXPECT_EQ(bus.answer(quiet), std::nullopt);
  // A blocking call meanwhile leaves the others' answers to be taken.
  EXPECT_TRUE(bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "GetId")
                  .ok);
  std::optional<dbus::Reply> a, b, c;
  // Up to 2 s: wait 50 ms for the bus fd, drain what arrived, then take each answer not yet taken;
  // the two 300 ms timeouts expire inside this loop.
  for (std::int64_t end = now_ms() + 2000; now_ms() < end && !(a && b && c);) {
    pollfd p{bus.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    bus.drain();
    if (!a)
      a = bus.answer(quiet);
    if (!b)
      b = bus.answer(has);
    if (!c)
      c = bus.answer(gone);
  }
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->why, "no answer within 300 ms");
  EXPECT_TRUE(b->ok) << b->why;
  EXPECT_EQ(show(b->body), "true");
  EXPECT_EQ(c->error, "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_EQ(bus.answer(has)->why, "no such call"); // taken once
  // With all three answers taken, no call is pending again.
  EXPECT_EQ(bus.until(), -1);
  // An invalid object path ("x") cannot be sent, so its answer is ready at once, with why naming
  // the method.
  EXPECT_EQ(bus.answer(bus.start("a.b", "x", "a.b", "M"))->why,
            "M: not a call to send");
  // Lost with the connection.
  std::uint32_t lost =
      bus.start("org.example.Silent", "/", "org.example.Silent", "M");
  // close() turns each pending call into an answer that says the connection is gone.
  bus.close();
  EXPECT_EQ(bus.answer(lost)->why, "the bus closed the connection");
  done(silent);
}

TEST_F(DbusDaemon, SignalsCountAsBefore) {
  Bus bus;
  std::string why;
  ASSERT_TRUE(bus.connect(why)) << why;
  ASSERT_TRUE(bus.subscribe(why)) << why;
  EXPECT_FALSE(bus.drain());
  // A manager's name coming: a broadcast that our rules ask for, heard
  // during a call as well as at drain().
  DBusConnection *manager = other("org.freedesktop.network1");
  // The broadcast for the new name may arrive while this call waits; the test expects the next
  // drain() to report it anyway.
  bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "GetId");
  EXPECT_TRUE(bus.drain());
  // A second drain with nothing new reports false.
  EXPECT_FALSE(bus.drain());
  // The manager's name going is another broadcast; the loop gives drain up to 1 s to see it.
  done(manager);
  for (int k = 0; k < 100 && !bus.drain(); ++k)
    ::usleep(10000);
  EXPECT_FALSE(bus.drain());
}

// A local user's unicast signals, just under the cap and over it: at most a
// reconnect, and the memory back as it was.
TEST_F(DbusDaemon, OversizedSignalsCostNothingLasting) {
  Bus bus;
  std::string why;
  ASSERT_TRUE(bus.connect(why)) << why;
  ASSERT_TRUE(bus.subscribe(why)) << why;
  // Checks that this connection holds the unique name :1.0, to which the signals below are sent.
  dbus::Reply id = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixUser",
                            {dbus::Value::string(":1.0")});
  // Our unique name is the first the daemon gave.
  ASSERT_TRUE(id.ok) << id.why;
  // Resident memory in kB before any big signal, the baseline for the growth checks at the end.
  long before = rss_kb();

  DBusConnection *user = other(nullptr);
  // Sends a unicast byte-array signal of the given size from the other client to :1.0, flushing so
  // it is on the socket before returning.
  auto send = [user](std::size_t size) {
    DBusMessage *m = dbus_message_new_signal("/", "org.example.X", "Big");
    dbus_message_set_destination(m, ":1.0");
    std::string payload(size, 'x');
    const char *p = payload.data();
    dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p,
                             static_cast<int>(size), DBUS_TYPE_INVALID);
    dbus_connection_send(user, m, nullptr);
    dbus_connection_flush(user);
    dbus_message_unref(m);
  };
  // The daemon hands ours on after the signal sent before it.
  auto settle = [&bus] {
    return bus
        .call("org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus", "GetId")
        .ok;
  };
  // Eight signals each 4096 bytes under dbus::max_message: each is read and dropped, drain ignores
  // it, and the connection stays up.
  for (int k = 0; k < 8; ++k) {
    send(dbus::max_message - 4096);
    EXPECT_TRUE(settle());
    EXPECT_FALSE(bus.drain()); // a unicast signal is not the managers'
    EXPECT_TRUE(bus.connected());
  }
  long during = rss_kb();
  // 4096 bytes over the cap: within 3 s the connection is expected to break rather than hold the
  // message, after which a reconnect must work.
  send(dbus::max_message + 4096);
  for (std::int64_t end = now_ms() + 3000; now_ms() < end && bus.connected();)
    bus.drain();
  EXPECT_TRUE(bus.broken());
  ASSERT_TRUE(bus.connect(why)) << why;
  EXPECT_TRUE(bus.connected());
  done(user);
  long after = rss_kb();

  long peak = rss_kb("VmHWM:");
  std::printf("RSS: %ld kB before, %ld kB after 8 signals of 16 MiB, %ld kB "
              "after one over the cap and a reconnect (peak %ld kB)\n",
              before, during, after, peak);
  // Growth of the peak by more than 16 MiB (16 * 1024 kB) shows that the big signals were really
  // read into memory.
  EXPECT_GT(peak - before, 16 * 1024); // they were read
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer holds freed memory back";
#endif
#endif
  // What stays after the oversized signal and the reconnect must be under 8 MiB above the
  // baseline.
  EXPECT_LT(after - before, 8 * 1024);
}

} // namespace
