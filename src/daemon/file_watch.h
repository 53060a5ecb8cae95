// SPDX-License-Identifier: BSD-2-Clause
// daemon/file_watch.h — telling whether any file a configuration was built from has changed since it was
// read: the configuration file, its includes and every certificate, key and CA file it names.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/model.h"

namespace ferrygate {

// The certificate, key, CA and ticket-key files `records` names, as loading resolved them.
std::vector<std::string> namedFiles(const Config& records);

class FileWatch {
 public:
  // Notes the state of `files` now.
  void watch(std::vector<std::string> files);
  // Whether one of the files differs from its noted state in size, modification time or inode (a new file
  // renamed into place has another inode), or has appeared or gone.
  bool changed() const;

 private:
  struct Stamp {
    std::string path;
    bool exists = false;
    off_t size = 0;
    timespec modified{};
    ino_t inode = 0;
    dev_t device = 0;

    bool operator==(const Stamp& other) const;
  };
  static Stamp stampOf(const std::string& path);

  std::vector<Stamp> stamps_;
};

}  // namespace ferrygate
