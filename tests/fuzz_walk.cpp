// libFuzzer target: any bytes as the document. Whatever they are, the walk
// must end in exactly one of its outputs, with the status that goes with it.
#include "ipv6_subnet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string document(reinterpret_cast<const char *>(data), size);
  std::ostringstream out;
  const int status = print_first_ipv6_subnet(document, out);
  const std::string text = out.str();

  const auto starts_with = [&](const char *prefix) {
    return text.rfind(prefix, 0) == 0;
  };
  const auto count = [&](char c) {
    return std::count(text.begin(), text.end(), c);
  };
  const bool ends_line = !text.empty() && text.back() == '\n';
  bool orderly = false;
  if (status == 0)
    // Three values as YAML gave them, which may hold spaces themselves.
    orderly = ends_line && count(' ') >= 2;
  else if (status == 1)
    orderly = text == "config not found: " + document + "\n" ||
              (starts_with("YAML error: ") && ends_line && count('\n') == 1);
  if (!orderly)
    std::abort();
  return 0;
}
