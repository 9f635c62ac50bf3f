#include "fetch.h"

Answer get_network_config(httplib::Client &client, httplib::Progress progress) {
  Answer answer;
  httplib::Result result;
  try {
    result = client.Get(network_config_path, std::move(progress));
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
  answer.body = std::move(result->body);
  return answer;
}

Answer get_network_config(httplib::Client &client, std::uint64_t limit,
                          const std::function<bool()> &go) {
  Answer answer;
  std::string body;
  httplib::Result result;
  try {
    result = client.Get(
        network_config_path,
        [&](const httplib::Response &response) {
          // Digits only; other lengths are the client's to refuse.
          std::uint64_t length = 0;
          for (const char c : response.get_header_value("Content-Length")) {
            if (c < '0' || c > '9')
              break;
            length = length > limit ? length : length * 10 + (c - '0');
          }
          answer.too_large = length > limit;
          return !answer.too_large && go();
        },
        [&](const char *data, std::size_t n) {
          answer.too_large = body.size() + n > limit;
          if (answer.too_large)
            return false;
          body.append(data, n);
          return go();
        },
        [&](std::uint64_t, std::uint64_t) { return go(); });
  } catch (...) {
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
  answer.body = std::move(body);
  return answer;
}
