// Who a check counts for: the channel that signed it.
//
// A check's `reporter` is what readers (the view document, a channel's
// profile) credit the outcome to, so a new RecordCheck is taken only when its
// `reporter` is the channel it is signed on:
//
//   signed on   reporter      decided
//   ops/bob     ops/bob       taken
//   ops/bob     ci            refused (channel_not_owned)
//   ops/bob     node/queue    refused (channel_not_owned)
//   node/queue  node/queue    taken (the merge queue's own verdicts)
//
// The rule is the admission's, never the fold's: a log that already holds a
// check whose reporter is another channel replays as it stands.
//
// Who may write the record itself is the request's grant on the repository
// the op's `target_ref` names (write on @node for a check kept for no
// repository), and an op replaces only the record kept for that repository
// (check_key, materialized_view.h): nothing recorded for another repository
// is weighed, replaced or named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "view/view_op.h"

namespace orvel {

// The compact JSON text of the refusal of a RecordCheck signed on `channel`
// whose reporter is another channel, else nothing.
std::optional<std::string> check_reporter_refusal(const op::RecordCheck& check, std::string_view channel);

}  // namespace orvel
