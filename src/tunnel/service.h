// tunnel/service.h — runs every configured tunnel until a termination signal ends the process.
#pragma once

namespace ferrygate {

[[noreturn]] void runDaemon();

}  // namespace ferrygate
