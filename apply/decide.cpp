#include "decide.h"

Decision decide(const Observed &, const Memory &memory, std::int64_t) {
  return {{}, memory, rules::never};
}

std::optional<Record> watched(const Memory &, const Kernel &) {
  return std::nullopt;
}

std::vector<Step> removal(const Kernel &, const Recorded &) { return {}; }
