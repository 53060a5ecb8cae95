// config/secrets.h — wiping key material that is no longer needed: the private key texts and pass phrases
// of the configuration records, and other texts that held copies of them.
#pragma once
#include <string>

#include "config/model.h"

namespace ferrygate {

// Overwrites the whole buffer of `text` (also what lies past its end, so a short text moved away leaves
// nothing behind), then empties it and gives the buffer back.
void wipeSecret(std::string& text);

// Wipes KeyPem and Passphrase of every certificate entry, listen and connect side. The certificates and CA
// texts, which are public, stay.
void wipeKeyMaterial(Tunnel& tunnel);
void wipeKeyMaterial(Config& records);

}  // namespace ferrygate
