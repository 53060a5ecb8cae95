// config/load_files.h — reads every certificate, key and CA file the configuration names into `config`,
// tests each certificate with its key (prompting for pass phrases), and ends the process for a tunnel
// whose files fail.
#pragma once

namespace ferrygate {

void loadFiles();

}  // namespace ferrygate
