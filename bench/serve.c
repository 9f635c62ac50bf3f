// A fast stand-in for the metadata service: answers every connection at once
// with the bytes of RESPONSE-FILE, so that its own cost is small and the same
// for every contender. Runs until killed.
//
// Usage: serve RESPONSE-FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: serve RESPONSE-FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f || fseek(f, 0, SEEK_END) != 0) {
    perror(argv[1]);
    return 1;
  }
  long size = ftell(f);
  char *response = malloc(size > 0 ? size : 1);
  rewind(f);
  if (!response || fread(response, 1, size, f) != (size_t)size) {
    perror(argv[1]);
    return 1;
  }
  fclose(f);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(80)};
  inet_pton(AF_INET, "169.254.169.254", &address.sin_addr);
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    perror("listen on 169.254.169.254:80");
    return 1;
  }
  for (;;) {
    int conn = accept(listener, NULL, NULL);
    if (conn < 0)
      continue;
    // Read the whole request head, so that closing sends FIN, not RST.
    char request[8192];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof request - 1 &&
           (n = read(conn, request + got, sizeof request - 1 - got)) > 0) {
      got += n;
      request[got] = '\0';
      if (strstr(request, "\r\n\r\n"))
        break;
    }
    for (long sent = 0; sent < size; sent += n)
      if ((n = write(conn, response + sent, size - sent)) <= 0)
        break;
    close(conn);
  }
}
