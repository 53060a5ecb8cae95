// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/file_watch.h"

namespace ferrygate {

namespace {

// Gathers the files a configuration names and tells later whether any of them differs on disk.
// namedFiles walks the tunnels and their connect sides to build the list; the reload thread adds
// the configuration file and its includes and passes everything to watch, which stamps each path.
// changed takes fresh stamps and compares them with the stored ones without updating them, so a
// difference is reported again on each call until watch runs anew.
void addEntryFiles(const List<CertKeyPair>& certs, std::vector<std::string>& files) {
  if (!certs) return;
  for (const CertKeyPair& entry : *certs) {
    files.push_back(entry.CertFile);
    files.push_back(entry.KeyFile);
    if (!entry.Ocsp.empty()) files.push_back(entry.Ocsp);
  }
}

void addNames(const List<std::string>& names, std::vector<std::string>& files) {
  if (names) files.insert(files.end(), names->begin(), names->end());
}

}  // namespace

std::vector<std::string> namedFiles(const Config& records) {
  std::vector<std::string> files;
  if (!records.Tunnels) return files;
  for (const Tunnel& tunnel : *records.Tunnels) {
    addEntryFiles(tunnel.Listen.Certs, files);
    addNames(tunnel.Listen.CACerts, files);
    addNames(tunnel.Listen.Crl, files);
    if (!tunnel.Listen.TicketKeys.empty()) files.push_back(tunnel.Listen.TicketKeys);
    forEachConnect(tunnel, [&files](const TCPConnect& connect) {
      // Certificate, CA and CRL names on a connect side without ConnectTLS are left out, so
      // changes to them trigger no reload.
      if (!connect.ConnectTLS) return;
      addEntryFiles(connect.Certs, files);
      addNames(connect.CACerts, files);
      addNames(connect.Crl, files);
    });
  }
  return files;
}

bool FileWatch::Stamp::operator==(const Stamp& other) const {
  // The path is left out because changed compares two stamps of the same path. Nanoseconds tell
  // apart two writes within one second.
  return exists == other.exists && size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && inode == other.inode && device == other.device;
}

FileWatch::Stamp FileWatch::stampOf(const std::string& path) {
  Stamp stamp{path};
  struct stat status {};
  // Any stat failure leaves exists false and the other fields at their defaults, so a file that
  // stays unreadable to stat compares equal and one that appears later does not.
  if (::stat(path.c_str(), &status) != 0) return stamp;
  stamp.exists = true;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  stamp.inode = status.st_ino;
  stamp.device = status.st_dev;
  return stamp;
}

void FileWatch::watch(std::vector<std::string> files) {
  stamps_.clear();
  for (const std::string& file : files) {
    // addEntryFiles adds CertFile and KeyFile even when they are empty; such names are dropped
    // here.
    if (!file.empty()) stamps_.push_back(stampOf(file));
  }
}

bool FileWatch::changed() const {
  for (const Stamp& stamp : stamps_) {
    if (!(stampOf(stamp.path) == stamp)) return true;
  }
  return false;
}

}  // namespace ferrygate
