/*
 * Runs one GET of network_config_path with cpp-httplib and reduces the outcome to an Answer.
 * outcome turns an exception into a Read error and a failed request into the client's error;
 * otherwise it records the status and takes the body, either from the response or from a buffer a
 * receiver filled. The limited overload streams the body into its own buffer, stopping on an
 * oversized Content-Length or body, or when go() returns false.
 */
#include "fetch.h"

namespace {

// The request's outcome; body: the response's unless a receiver kept it.
template <class Request> Answer outcome(Request request, std::string *body) {
  Answer answer;
  httplib::Result result;
  try {
    result = request();
  } catch (...) {
    // e.g. std::bad_alloc for a Content-Length too large to hold.
    answer.error = httplib::Error::Read;
    return answer;
  }
  if (!result) {
    answer.error = result.error();
    return answer;
  }
  answer.responded = true;
  answer.error = httplib::Error::Success;
  answer.status = result->status;
  // When a receiver kept the body, the bytes come from its buffer and not from the response.
  answer.body = std::move(body ? *body : result->body);
  return answer;
}

} // namespace

Answer get_network_config(httplib::Client &client, httplib::Progress progress) {
  return outcome(
      [&] { return client.Get(network_config_path, std::move(progress)); },
      nullptr);
}

Answer get_network_config(httplib::Client &client, std::uint64_t limit,
                          const std::function<bool()> &go) {
  bool too_large = false;
  std::string body;
  const auto request = [&] {
    return client.Get(
        network_config_path,
        [&](const httplib::Response &response) {
          // Digits only; other lengths are the client's to refuse.
          std::uint64_t length = 0;
          for (const char c : response.get_header_value("Content-Length")) {
            if (c < '0' || c > '9')
              break;
            // Once the value passes limit it stops growing: with limit 1000, "99999" stops at
            // 9999, which cannot overflow.
            length = length > limit ? length : length * 10 + (c - '0');
          }
          too_large = length > limit;
          return !too_large && go();
        },
        [&](const char *data, std::size_t n) {
          // The check comes before the append, so a body never holds more than limit bytes.
          too_large = body.size() + n > limit;
          if (too_large)
            return false;
          body.append(data, n);
          return go();
        },
        [&](std::uint64_t, std::uint64_t) { return go(); });
  };
  Answer answer = outcome(request, &body);
  answer.too_large = too_large;
  return answer;
}
