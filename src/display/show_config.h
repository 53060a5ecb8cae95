// SPDX-License-Identifier: BSD-2-Clause
// display/show_config.h — the --showcfg mode: the configuration file as indented JSON, pass phrases masked.
#pragma once

namespace ferrygate {

void showConfig();

}  // namespace ferrygate
