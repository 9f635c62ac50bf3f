#pragma once
// What the companion says: lines on standard error for the journal, and
// systemd's notifications.

#include <string>

// One journal line, "metadata-ipv6-apply: " and the text: control bytes and
// bytes from 0x7f up escaped, so that a value from the network can neither
// forge a line nor turn the line into binary data; cut after 2 KiB.
void say(const std::string &text);
// The same, on standard output (the result of --once and --remove).
void tell(const std::string &text);
std::string escape(const std::string &text);

// sd_notify's datagram ("READY=1\nSTATUS=..."), where systemd asks for one.
void notify(const std::string &state);
