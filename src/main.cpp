// metadata-ipv6: prints "interface address gateway" for the first IPv6 subnet
// in the network configuration that the cloud's metadata service serves.

#include <csignal>
#include <iostream>

#include <unistd.h>

#include "fetch.h"
#include "ipv6_subnet.h"

int main() {
  // The client sends without MSG_NOSIGNAL: a peer that resets the connection
  // must come back as a write error, not kill the process. The same holds for
  // a caller that closes our standard output.
  std::signal(SIGPIPE, SIG_IGN);

  // Each socket wait has its own time-out, but a peer that keeps trickling
  // bytes could hold a boot script forever. Bound the whole exchange.
  std::signal(SIGALRM, [](int) {
    static const char line[] = "HTTP error: Failed to read connection\n";
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
      // Nothing else is safe to try here.
    }
    _exit(1);
  });
  alarm(600);

  httplib::Client client(metadata_service);
  const Answer answer = get_network_config(client);
  alarm(0);

  int status = 1;
  if (!answer.responded)
    std::cout << "HTTP error: " << httplib::to_string(answer.error) << '\n';
  else if (answer.status != 200)
    std::cout << "HTTP error: " << answer.status << '\n';
  else
    status = print_first_ipv6_subnet(answer.body, std::cout);

  // A line the caller never got is no success.
  return std::cout.flush() ? status : 1;
}
