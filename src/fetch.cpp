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
