// SPDX-License-Identifier: BSD-2-Clause
// net/current_worker.h — which worker the calling thread is, for the state each worker keeps to itself.
#pragma once
#include <cstddef>

namespace ferrygate {

// The index of the worker the calling thread runs (0 on any other thread): set once by each worker thread.
inline thread_local size_t currentWorker = 0;

}  // namespace ferrygate
