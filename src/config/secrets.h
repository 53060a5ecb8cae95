// SPDX-License-Identifier: BSD-2-Clause
// config/secrets.h — wiping key material that is no longer needed: the private key texts and pass phrases
// of the configuration records, other texts that held copies of them, and strings that wipe what they free.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "base/wipe.h"
#include "config/model.h"

namespace ferrygate {

// Overwrites the whole buffer of `text` (also what lies past its end, so a short text moved away leaves
// nothing behind), then empties it and gives the buffer back.
void wipeSecret(std::string& text);

// Wipes KeyPem and Passphrase of every certificate entry, listen and connect side, and the listen side's
// ticket keys. The certificates and CA texts, which are public, stay.
void wipeKeyMaterial(Tunnel& tunnel);
void wipeKeyMaterial(Config& records);

// An allocator that wipes every buffer it frees, so a string growing over a key or a pass phrase leaves no
// freed copy of it behind. For the texts of configuration reading only: the relay path keeps std::allocator.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* buffer, size_t count) noexcept {
    wipeBytes(buffer, count * sizeof(T));
    std::allocator<T>().deallocate(buffer, count);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text that may hold keys or pass phrases on its way to the records. Its short-string buffer lies within
// the object itself and is not wiped.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace ferrygate
