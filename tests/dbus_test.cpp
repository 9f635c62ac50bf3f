#include "dbus.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Values as text: numbers, "strings", [arrays], (structs), key:value,
// <variants>.
std::string show(const dbus::Value &v) {
  std::string out;
  switch (v.type) {
  case 'b':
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
    return show(v.items[0]) + ':' + show(v.items[1]);
  case 'v':
    return '<' + show(v.items[0]) + '>';
  }
  return std::to_string(v.number);
}

std::string show(const std::vector<dbus::Value> &body) {
  std::string out;
  for (const auto &v : body)
    out += (out.empty() ? "" : " ") + show(v);
  return out;
}

std::string bytes(const std::string &hex) {
  std::string out;
  for (std::size_t k = 0; k + 1 < hex.size();) {
    if (hex[k] == ' ') {
      ++k;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    k += 2;
  }
  return out;
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  while (n-- > 0)
    out += s;
  return out;
}

struct Field {
  char code, type;
  std::string text;
};

const std::vector<Field> signal_fields = {
    {1, 'o', "/"}, {2, 's', "a.b"}, {3, 's', "c"}};

// A message of this type, header fields, body signature and body (hex),
// in this byte order.
std::string message(char type, std::vector<Field> fields,
                    const std::string &signature, const std::string &body_hex,
                    char order = 'l', std::uint32_t serial = 1) {
  auto u32 = [order](std::uint32_t n) {
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k)
      out[order == 'B' ? 3 - k : k] = static_cast<char>((n >> 8 * k) & 0xff);
    return out;
  };
  if (!signature.empty())
    fields.push_back({8, 'g', signature});
  std::string f;
  for (const auto &field : fields) {
    f.resize((f.size() + 7) / 8 * 8, '\0');
    f += std::string{field.code, 1, field.type, 0};
    if (field.type == 'g')
      f += static_cast<char>(field.text.size()) + field.text + '\0';
    else if (field.type == 'u')
      f += u32(std::stoul(field.text));
    else
      f += u32(field.text.size()) + field.text + '\0';
  }
  std::string body = bytes(body_hex);
  std::string m = std::string{order, type, 0, 1} + u32(body.size()) +
                  u32(serial) + u32(f.size()) + f;
  m.resize((m.size() + 7) / 8 * 8, '\0');
  return m + body;
}

std::string signal(const std::string &signature, const std::string &body_hex) {
  return message(4, signal_fields, signature, body_hex);
}

const std::optional<std::string> refused;

struct Case {
  const char *name;
  std::string bytes;
  std::optional<std::string> want; // the body as show() has it
};

const std::vector<Case> cases = {
    {"no body", signal("", ""), ""},
    {"basic types",
     signal("ybnqiux", "2a 000000 01000000 feff 0300 ffffffff 05000000 "
                       "00000000 0000000000000080"),
     "42 true -2 3 -1 5 -9223372036854775808"},
    {"t and h", signal("th", "ffffffffffffffff 07000000"),
     "18446744073709551615 7"},
    {"strings", signal("sog", "03000000 616263 00 01000000 2f 00 02 6173 00"),
     "\"abc\" \"/\" \"as\""},
    {"array of strings",
     signal("as", "0e000000 01000000 6100 0000 01000000 6200"),
     "[\"a\",\"b\"]"},
    {"bytes", signal("ay", "03000000 010203"), "[1,2,3]"},
    {"struct", signal("(yu)", "05 000000 09000000"), "(5,9)"},
    {"a{sv}",
     signal("a{sv}", "10000000 00000000 01000000 6b00 017500 000000 07000000"),
     "[\"k\":<7>]"},
    {"empty array, padded to its elements",
     signal("a(y)u", "00000000 00000000 07000000"), "[] 7"},
    {"empty array, not padded", signal("a(y)", "00000000"), refused},
    {"empty array, padding not zero", signal("ad", "00000000 01000000"),
     refused},
    {"64 variants deep", signal("v", repeat("017600", 63) + "017900 2a"),
     repeat("<", 64) + "42" + repeat(">", 64)},
    {"65 variants deep", signal("v", repeat("017600", 64) + "017900 2a"),
     refused},
    {"33 arrays deep", signal(repeat("a", 33) + "y", "00000000"), refused},
    {"empty struct", signal("()", ""), refused},
    {"dict entry outside an array", signal("{sv}", ""), refused},
    {"dict key not basic", signal("a{vs}", "00000000 00000000"), refused},
    {"unknown type code", signal("m", "00"), refused},
    {"boolean 2", signal("b", "02000000"), refused},
    {"string without its nul", signal("s", "01000000 61 01"), refused},
    {"nul inside a string", signal("s", "02000000 6100 00"), refused},
    {"object path //", signal("o", "02000000 2f2f 00"), refused},
    {"object path without /", signal("o", "01000000 61 00"), refused},
    {"array past the end", signal("ay", "ff000000 01"), refused},
    {"array ending inside an element", signal("au", "05000000 01000000 02"),
     refused},
    {"array over 64 MiB", signal("ay", "01000004"), refused},
    {"body longer than its values", signal("y", "2a 00"), refused},
    {"body shorter than its values", signal("u", "0100"), refused},
    {"variant of two types", signal("v", "02 7979 00 0102"), refused},
    {"variant of no type", signal("v", "00 00"), refused},
    {"body without a signature", signal("", "00"), refused},
    {"big-endian", message(4, signal_fields, "u", "00000007", 'B'), "7"},
    {"unknown byte order", message(4, signal_fields, "", "", 'x'), refused},
    {"serial 0", message(4, signal_fields, "", "", 'l', 0), refused},
    {"message type 0", message(0, signal_fields, "", ""), refused},
    {"unknown message type", message(9, {}, "", ""), ""},
    {"signal without a member",
     message(4, {{1, 'o', "/"}, {2, 's', "a.b"}}, "", ""), refused},
    {"error with its name and reply serial",
     message(3, {{4, 's', "a.b"}, {5, 'u', "7"}}, "s", "01000000 78 00"),
     "\"x\""},
    {"path field as a string",
     message(4, {{1, 's', "/"}, {2, 's', "a.b"}, {3, 's', "c"}}, "", ""),
     refused},
    {"field twice",
     message(4, {{1, 'o', "/"}, {1, 'o', "/"}, {2, 's', "a.b"}, {3, 's', "c"}},
             "", ""),
     refused},
    {"field code 0",
     message(4, {{0, 's', "x"}, {1, 'o', "/"}, {2, 's', "a.b"}, {3, 's', "c"}},
             "", ""),
     refused},
    {"unknown field code",
     message(4, {{1, 'o', "/"}, {2, 's', "a.b"}, {3, 's', "c"}, {42, 's', "x"}},
             "", ""),
     ""},
    {"version 2", std::string("l\4\0\2", 4) + signal("", "").substr(4),
     refused},
    {"body length over the cap",
     signal("", "").substr(0, 4) + bytes("00000001") + signal("", "").substr(8),
     refused},
    {"header fields over 64 MiB",
     signal("", "").substr(0, 12) + bytes("01000004") +
         signal("", "").substr(16),
     refused},
};

TEST(Dbus, ParsesOrRefuses) {
  for (const auto &c : cases) {
    dbus::Message m;
    std::string why;
    bool ok = dbus::parse_message(c.bytes, m, why);
    if (c.want) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
      EXPECT_EQ(show(m.body), *c.want) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

// Every byte of every case changed, and every case cut short: refused or
// read, never a crash (the sanitized build watches memory).
TEST(Dbus, SurvivesDamage) {
  for (const auto &c : cases) {
    for (std::size_t k = 0; k < c.bytes.size(); ++k) {
      std::string damaged = c.bytes;
      for (int b : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        damaged[k] = static_cast<char>(b);
        dbus::Message m;
        std::string why;
        dbus::parse_message(damaged, m, why);
        dbus::parse_message(damaged, m, why, false);
      }
      dbus::Message m;
      std::string why;
      EXPECT_FALSE(dbus::parse_message(c.bytes.substr(0, k), m, why));
    }
  }
}

TEST(Dbus, CallsReadBack) {
  std::string bytes = dbus::marshal_call(
      5, dbus::no_auto_start, "org.example", "/org/example", "org.example.I",
      "M",
      {dbus::Value::string("eth0"), dbus::Value::path("/a/b"),
       dbus::Value::u32(7), dbus::Value::i32(-3), dbus::Value::boolean(true)});
  dbus::Message m;
  std::string why;
  ASSERT_TRUE(dbus::parse_message(bytes, m, why)) << why;
  EXPECT_EQ(m.type, dbus::method_call);
  EXPECT_EQ(m.flags, dbus::no_auto_start);
  EXPECT_EQ(m.serial, 5u);
  EXPECT_EQ(m.destination + m.path + m.interface + m.member,
            "org.example/org/exampleorg.example.IM");
  EXPECT_EQ(m.signature, "souib");
  EXPECT_EQ(show(m.body), "\"eth0\" \"/a/b\" 7 -3 true");

  // What the bus would drop us for is not sent.
  for (const auto &bad : {dbus::Value::string("\xff"), dbus::Value::path("a"),
                          dbus::Value::string(std::string("a\0b", 3))})
    EXPECT_EQ(dbus::marshal_call(1, 0, "a.b", "/", "a.b", "M", {bad}), "");
}

TEST(Dbus, LooksUpSettings) {
  // GetAppliedConnection's a{sa{sv}}, in part.
  std::string bytes = signal(
      "a{sa{sv}}", "29000000 00000000 04000000 69707636 00 000000 19000000 "
                   "06000000 6d6574686f64 00 017300 0000 04000000 6175746f 00");
  dbus::Message m;
  std::string why;
  ASSERT_TRUE(dbus::parse_message(bytes, m, why)) << why;
  ASSERT_EQ(m.body.size(), 1u);
  const dbus::Value *ipv6 = m.body[0].get("ipv6");
  ASSERT_NE(ipv6, nullptr);
  EXPECT_EQ(ipv6->get("method")->as_string(), "auto");
  EXPECT_EQ(ipv6->get("method")->as_bool(), std::nullopt);
  EXPECT_EQ(ipv6->get("gateway"), nullptr);
  EXPECT_EQ(m.body[0].get("ipv4"), nullptr);
}

TEST(Dbus, NoBus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
           "unix:path=/nonexistent/dbus%2dtest,guid=0", 1);
  Bus bus;
  std::string why;
  EXPECT_FALSE(bus.connect(why));
  EXPECT_EQ(why, "no system bus at /nonexistent/dbus-test: No such file or "
                 "directory");
  EXPECT_FALSE(bus.call("a.b", "/", "a.b", "M").ok);
  EXPECT_FALSE(bus.drain());
}

} // namespace
