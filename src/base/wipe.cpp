// SPDX-License-Identifier: BSD-2-Clause
#include "base/wipe.h"

#include <string.h>  // explicit_bzero

namespace ferrygate {

void wipeBytes(void* bytes, size_t size) { explicit_bzero(bytes, size); }

}  // namespace ferrygate
