// The least any tool can cost here: connect, send the GET, read the reply
// until the service closes, parse nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  static const char request[] =
      "GET /hetzner/v1/metadata/network-config HTTP/1.1\r\n"
      "Host: 169.254.169.254\r\nConnection: close\r\n\r\n";
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(80)};
  inet_pton(AF_INET, "169.254.169.254", &address.sin_addr);
  if (connect(sock, (struct sockaddr *)&address, sizeof address) != 0 ||
      write(sock, request, sizeof request - 1) != sizeof request - 1)
    return 1;
  static char buffer[1 << 16];
  while (read(sock, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
