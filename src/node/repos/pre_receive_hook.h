// The pre-receive hook the node writes into every repository it serves.
//
// git runs it for every push, with one line "old new ref" per ref update on
// its standard input. With the hook environment of the git gateway (or of
// orvel-ssh) it reads every line first, then posts each update, in git's
// order, to ORVEL_API
// (/api/git-update on the node's loopback listener) and lets git go on only
// when every update was accepted; when one is refused it prints the node's
// reason, posts the updates already accepted, unchanged, to ORVEL_ABORT
// (/api/git-abort) so the node moves them back in its log, and fails the
// push. Without ORVEL_API (a local push, a git-only node) it accepts
// everything.
//
// Each update is posted as one JSON object:
//   {"repo":"team/site.git","refname":"refs/heads/main","old":"<hex>","new":"<hex>",
//    "user":"alice","cert_status":"","signer":"","push":"<push id>","count":"2","index":"1"}
// `push` is ORVEL_PUSH, the git gateway's id of this push (empty over ssh):
// the node settles the push against git once git has ended (push_settle.h).
// `count` is the number of updates of the pass and `index` this one's place
// (from 1): the push's updates form one pass, the retractions another
// (platform/hook_callbacks.h says what the node does with them).
// Every text value is escaped ('\' and '"' are preceded by '\'), so no value
// can end its string early and add a member; a value holding a line feed or
// another control character reaches the node as invalid JSON and is refused.
// The internal token reaches curl on its standard input (`-H @-`), never on
// its command line, which every user of the machine can read.
//
// The script uses sh, cat, mktemp, printf, curl, sed, head and rm.
#pragma once

#include <string>

namespace orvel {

// The whole text of hooks/pre-receive.
const std::string& pre_receive_hook_script();

}  // namespace orvel
