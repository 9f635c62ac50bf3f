// libFuzzer target: any bytes as a message off the bus. What libdbus-1 takes
// for a message must convert to values, or be refused with a reason, and the
// managers' look-ups on the values must hold; never a crash.
#include "dbus.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <dbus/dbus.h>

namespace {

// What ask_networkd and ask_networkmanager do with an answer.
void look(const dbus::Value &v, int depth) {
  (void)v.as_string();
  (void)v.as_bool();
  (void)v.as_u32();
  if (const dbus::Value *g = v.get("ipv6"))
    (void)g->get("method");
  if (&v.unwrapped() != &v && v.unwrapped().type == 'v')
    std::abort(); // unwrapped() must look through every variant
  if (depth < 8)
    for (const dbus::Value &item : v.items)
      look(item, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  DBusError e;
  dbus_error_init(&e);
  DBusMessage *m = dbus_message_demarshal(reinterpret_cast<const char *>(data),
                                          static_cast<int>(size), &e);
  dbus_error_free(&e);
  if (!m)
    return 0;
  std::vector<dbus::Value> body;
  std::string why;
  if (dbus::read_body(m, body, why)) {
    for (const dbus::Value &v : body)
      look(v, 0);
  } else if (why.empty()) {
    std::abort(); // a refusal says why
  }
  dbus_message_unref(m);
  return 0;
}
