// SPDX-License-Identifier: BSD-2-Clause
#include "app/listen_probe.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace ferrygate {
namespace {

// Tests whether a TCP address can be bound, and whether the listener already on a port runs under
// this program's command name. probeListenAddress turns the host into a socket address, has
// bindOnce bind and close a socket, and returns the numeric place or an error naming the failed
// step. heldByThisProgram answers separately: on Linux it matches socket inodes from the kernel's
// tables with the descriptors of running processes, elsewhere it reads the output of sockstat. The
// two share no state, and a port can change hands between the calls.
std::string addressText(std::string_view host, int64_t port) {
  const std::string portText = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
  return std::string(host) + ":" + portText;
}

// Binds one socket of `family` to `address` and closes it; the errno of the failed step, or 0.
int bindOnce(int family, const sockaddr* address, socklen_t length, bool dualStack, const char** step) {
  *step = "socket";
  // Close-on-exec keeps the probe socket out of any program started meanwhile.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1, off = 0;
  // Must come before bind, which fixes the setting. With V6ONLY off, the one IPv6 socket also
  // claims the port for IPv4.
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  *step = "bind";
  // errno is saved here because the close that follows may overwrite it.
  const int failed = ::bind(fd, address, length) == 0 ? 0 : errno;
  ::close(fd);
  return failed;
}

// Gives the address in digits without a reverse lookup, so different names that resolve to one
// address compare equal in overlaps.
std::string numericHost(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "";
  ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

// This program's command name as the system keeps it for every process.
std::string commandName(const std::string& pid) {
  // A process that has ended meanwhile leaves the stream unopened and the name empty. The kernel
  // shortens long names, but both sides of the comparison are read this way and so are cut alike.
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

#if defined(__linux__)
// The inodes of the listening sockets on `port`, from the kernel's socket tables.
std::set<std::string> listeningInodes(int64_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      // Fields are counted by white space; the paired queue and timer columns are joined by colons
      // and read as one word each.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The port is hexadecimal: a local field of 0100007F:20FB gives 8443. The address before the
      // colon is ignored, so a listener on any address counts.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

bool holdsSocket(const std::string& pid, const std::set<std::string>& inodes) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  // A descriptor directory that may not be read, or is already gone, counts as not holding the
  // socket.
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64];
    const ssize_t size = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // The entries "." and ".." are no links, so readlink fails on them and they are skipped here.
    if (size <= 0) continue;
    const std::string link(target, static_cast<size_t>(size));
    // For "socket:[48213]", 14 characters long, the text from position 8 with length 14 - 9 = 5 is
    // the inode 48213.
    if (startsWith(link, "socket:[") && inodes.count(link.substr(8, link.size() - 9)) != 0) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}
#endif

}  // namespace

bool ListenPlace::overlaps(const ListenPlace& other) const {
  return port == other.port && (host.empty() || other.host.empty() || host == other.host);
}

Result<ListenPlace> probeListenAddress(std::string_view host, int64_t port) {
  const std::string address = addressText(host, port);
  // Checked before the casts to uint16_t below, where 65536 would become 0 and ask for any free
  // port.
  if (port < 0 || port > 65535) return Error{"listen tcp " + address + ": invalid port"};
  // c_str() would end at the NUL, and the lookup would then be for a shorter name than the
  // configured one.
  if (host.find('\0') != std::string_view::npos) return Error{"listen tcp " + address + ": host name holds a NUL"};
  const char* step = "";
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    int failed = bindOnce(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, &step);
    // Only a system without IPv6 sockets falls back to IPv4; any other failure, such as a port in
    // use, is reported as it is.
    if (failed == EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_port = htons(static_cast<uint16_t>(port));
      failed = bindOnce(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, &step);
    }
    if (failed != 0) return systemError("listen tcp " + address + ": " + step, "", failed);
    return ListenPlace{"", port};
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  if (const int failed = ::getaddrinfo(hostText.c_str(), std::to_string(port).c_str(), &hints, &found); failed != 0)
    return Error{"listen tcp " + address + ": lookup " + hostText + ": " + toLowerAscii(::gai_strerror(failed))};
  // Only the first address of the lookup is tried, even when the name has several.
  const int failed = bindOnce(found->ai_family, found->ai_addr, found->ai_addrlen, false, &step);
  // Has to run before freeaddrinfo, which releases the address it reads.
  const std::string resolved = numericHost(found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (failed != 0) return systemError("listen tcp " + address + ": " + step, "", failed);
  return ListenPlace{resolved, port};
}

bool heldByThisProgram(int64_t port) {
#if defined(__linux__)
  const std::set<std::string> inodes = listeningInodes(port);
  const std::string self = commandName("self");
  // Without listeners there is nothing to match, and an empty own name would equal any other name
  // that could not be read.
  if (inodes.empty() || self.empty()) return false;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  bool held = false;
  const std::string own = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(processes)) {
    const std::string pid = entry->d_name;
    // Only all-digit entries of /proc are processes. This process is left out, so that only
    // another one can count as the holder.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    if (holdsSocket(pid, inodes)) {
      // The search ends at the first process found holding such a socket, whether or not its name
      // matches.
      held = commandName(pid) == self;
      break;
    }
  }
  ::closedir(processes);
  return held;
#else
  // sockstat lists the listening sockets with the command that holds each.
  const Result<std::string> sockstat = lookPath("sockstat");
  if (!sockstat) return false;
  const Result<ProcessOutput> run = runProcess({sockstat.value(),
                                                {"sockstat", "-46l", "-P", "tcp", "-p", std::to_string(port)},
                                                std::nullopt,
                                                Stdio::null(),
                                                Stdio::capture(),
                                                Stdio::null()});
  // A sockstat that cannot be run or exits with a failure counts as not held.
  if (!run || !run.value().status.success()) return false;
  std::istringstream lines(run.value().out);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string user, command;
    // The second column is the command; the rest of the line is not needed, as sockstat was
    // already asked for this port alone.
    fields >> user >> command;
    if (command == "ferrygate") return true;
  }
  return false;
#endif
}

}  // namespace ferrygate
