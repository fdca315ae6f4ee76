#include "node/startup/serving_start.h"

namespace orvel {

Status<std::string> start_serving_node(ServingSettings, std::ostream&) {
  return Err(std::string("serving mode is not available in this build"));
}

}  // namespace orvel
