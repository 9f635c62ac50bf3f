#include "ask.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "fetch.h"
#include "ipv6_subnet.h"

namespace {
// Real documents take a few KiB. Parsing costs up to about 240 bytes of
// memory per byte of YAML (a flow sequence of one-digit items), so this bound
// keeps the peak near 30 MB, well within the unit's MemoryMax=64M.
constexpr std::uint64_t largest_document = 128 << 10;
} // namespace

Asked judge(bool responded, httplib::Error error, int status,
            const std::string &body, const char *interface_override) {
  Asked a;
  if (!responded) {
    a.why = "HTTP error: " + httplib::to_string(error);
    a.soon = error == httplib::Error::Connection;
    return a;
  }
  if (status != 200) {
    a.why = "HTTP error: " + std::to_string(status);
    // A server error or too many requests: worth another try.
    if (!(status / 100 == 5 || status == 429))
      a.outcome = Outcome::permanent;
    return a;
  }
  a.outcome = Outcome::permanent;
  const Walk walk = first_ipv6_subnet(body);
  if (!walk.found) {
    a.why = walk.report;
    return a;
  }
  const auto values =
      check_values(walk.subnet.interface, walk.subnet.address,
                   walk.subnet.gateway, interface_override, a.why);
  if (values) {
    a.outcome = Outcome::ok;
    a.values = *values;
  }
  return a;
}

Ask::Ask() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) < 0)
    pipe_[0] = pipe_[1] = -1;
}

Ask::~Ask() {
  if (thread_.joinable()) {
    cancelled_ = true;
    client_->stop();
    thread_.join();
  }
  if (pipe_[0] >= 0)
    close(pipe_[0]);
  if (pipe_[1] >= 0)
    close(pipe_[1]);
}

void Ask::start(std::int64_t now) {
  cancelled_ = false;
  expired_ = false;
  deadline_ = now + limit;
  client_ = std::make_unique<httplib::Client>(metadata_service);
  // The loop gives up at the deadline; the sockets' own limits only back
  // it up, so that a slow answer is always reported as one.
  client_->set_connection_timeout(limit / 1000 + 5);
  client_->set_read_timeout(limit / 1000 + 5);
  client_->set_write_timeout(5);
  const char *override = std::getenv("METADATA_IPV6_INTERFACE");
  thread_ = std::thread([this, override] {
    const Answer answer = get_network_config(
        *client_, largest_document, [this] { return !cancelled_.load(); });
    result_ = judge(answer.responded, answer.error, answer.status, answer.body,
                    override && *override ? override : nullptr);
    if (answer.too_large) {
      result_.outcome = Outcome::permanent;
      result_.why = "refusing a document of more than 128 KiB";
    }
    const char done = 1;
    if (write(pipe_[1], &done, 1) < 0) {
      // The loop also looks at its deadline.
    }
  });
}

void Ask::expire(std::int64_t now) {
  if (thread_.joinable() && !expired_ && now >= deadline_) {
    expired_ = true;
    cancelled_ = true;
    client_->stop();
  }
}

Asked Ask::finish() {
  char c;
  while (read(pipe_[0], &c, 1) > 0) {
  }
  thread_.join();
  client_.reset();
  if (expired_) {
    result_ = Asked{};
    result_.why = "the metadata service gave no answer within 15 seconds";
  }
  return result_;
}
