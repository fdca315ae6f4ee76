/*
 * Compares the reporter with the signing channel as exact text, so a difference in letter case
 * alone is refused. The refusal offers two ways out: change the reporter, or sign on the channel
 * it names.
 */
#include "node/platform/check_reporter.h"

#include "node/platform/decider_refusal.h"

namespace orvel {

std::optional<std::string> check_reporter_refusal(const op::RecordCheck& check, std::string_view channel) {
  if (check.reporter == channel) return std::nullopt;
  const std::string signer(channel);
  return refusal_text(RefusalCode::ChannelNotOwned,
                      "check " + check.name + " names reporter " + check.reporter + " but is signed on channel " +
                          signer + "; a check counts for the channel that signs it",
                      "send the check with reporter " + signer + ", or sign it on channel " + check.reporter +
                          " with a key bound to that channel");
}

}  // namespace orvel
