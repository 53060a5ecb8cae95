#include "display/show_config.h"

namespace ferrygate {

// Placeholder until the configuration display lands.
void showConfig() {}

}  // namespace ferrygate
