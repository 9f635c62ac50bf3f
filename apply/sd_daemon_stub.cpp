// Debian's libdbus-1 is built with systemd's socket activation, which only a
// bus daemon uses: a client never receives sockets, so it is not linked in.
#include <cerrno>

extern "C" {
int sd_listen_fds(int) { return 0; }
int sd_is_socket(int, int, int, int) { return -ENOSYS; }
}
