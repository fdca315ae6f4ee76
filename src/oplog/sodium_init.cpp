#include "oplog/sodium_init.h"

#include <sodium.h>

#include "common/result.h"

namespace orvel {

void ensure_sodium_initialized() {
  // A function-local static: the first caller initializes, the others wait.
  static const bool initialized = [] {
    if (sodium_init() < 0) fatal("libsodium initializes");
    return true;
  }();
  (void)initialized;
}

}  // namespace orvel
