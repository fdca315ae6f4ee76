// Channels: the identity a signature is made on ("ops", "ops/agent",
// "node/assign"). The operator of a channel is its text before the first '/',
// or the whole text when it holds none.
#pragma once

#include <string_view>

namespace orvel {

inline std::string_view operator_of_channel(std::string_view channel) {
  return channel.substr(0, channel.find('/'));
}

}  // namespace orvel
