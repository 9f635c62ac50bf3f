/*
 * Turns text into one line prefixed "metadata-ipv6-apply: " and writes it whole to standard error
 * (say) or standard output (tell). escape writes newline, tab, carriage return and backslash as
 * two-character escapes and any other byte below space or from 0x7f up as \xHH, so every byte of
 * the text stays visible on the one line. notify sends one datagram to the socket that
 * NOTIFY_SOCKET names, and does nothing when that variable is unset or unusable.
 */
#include "report.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The bound applies to raw bytes before escaping, so a line can grow up to four times longer once
// each byte becomes \xHH.
constexpr std::size_t longest = 2048;

void write_all(int fd, const std::string &s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // A short write continues from where it stopped; a write that returns zero or less drops the
    // rest of the line.
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

std::string line(const std::string &text) {
  std::string out = "metadata-ipv6-apply: ";
  // Cutting before escaping means the cut can never split an escape sequence; a 3000-byte text
  // keeps 2048 bytes and ends with " [952 more bytes cut]".
  out += escape(text.substr(0, longest));
  if (text.size() > longest)
    out += " [" + std::to_string(text.size() - longest) + " more bytes cut]";
  return out + '\n';
}

} // namespace

std::string escape(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else if (c < ' ' || c >= 0x7f) {
      // Five bytes hold "\x", two hex digits and snprintf's NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

void say(const std::string &text) { write_all(STDERR_FILENO, line(text)); }
void tell(const std::string &text) { write_all(STDOUT_FILENO, line(text)); }

void notify(const std::string &state) {
  const char *path = std::getenv("NOTIFY_SOCKET");
  // Only an absolute path or an abstract name starting with '@' is used.
  if (!path || (path[0] != '/' && path[0] != '@'))
    return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // A name that fills sun_path is refused.
  if (length >= sizeof sa.sun_path)
    return;
  std::memcpy(sa.sun_path, path, length);
  // A leading NUL selects Linux's abstract namespace, and the address length passed to sendto
  // counts exactly length bytes of name with no terminator.
  if (path[0] == '@')
    sa.sun_path[0] = '\0'; // abstract
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // STATUS= is one line: the journal's escaping keeps it so.
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
         reinterpret_cast<sockaddr *>(&sa),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}
