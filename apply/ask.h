#pragma once
// Asking the metadata service beside the loop: the request runs on a
// thread of its own, the loop waits on fd(), and an answer that takes more
// than 15 seconds is given up on.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "values.h"

enum class Outcome { ok, transient, permanent };

struct Asked {
  Outcome outcome = Outcome::transient;
  // Nothing reached the service (refused, no route): that costs it nothing,
  // so the next try may come soon.
  bool soon = false;
  std::string why;
  Values values; // checked, but not against the links
};

class Ask {
public:
  Ask();
  ~Ask();
  Ask(const Ask &) = delete;
  Ask &operator=(const Ask &) = delete;

  void start(std::int64_t now);
  bool busy() const { return thread_.joinable(); }
  // Readable once the answer is in.
  int fd() const { return pipe_[0]; }
  // When the loop must look again, however quiet the fd: the 15 s bound.
  std::int64_t deadline() const { return deadline_; }
  // Gives up on a request past its deadline.
  void expire(std::int64_t now);
  // The answer, once fd() was readable; joins the thread.
  Asked finish();

  static constexpr std::int64_t limit = 15000;

private:
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  std::atomic<bool> cancelled_{false};
  bool expired_ = false;
  std::int64_t deadline_ = 0;
  Asked result_;
};

// The outcome of one answer; exposed for the tests.
Asked judge(bool responded, httplib::Error error, int status,
            const std::string &body, const char *interface_override);
