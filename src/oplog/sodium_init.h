// libsodium's one-time initialization.
#pragma once

namespace orvel {

// Initializes libsodium once per process; safe to call from any thread and
// cheap after the first call. Every use of libsodium calls it first.
void ensure_sodium_initialized();

}  // namespace orvel
