// The pre-receive hook the node writes into every repository it serves.
//
// git runs it for every push, with one line "old new ref" per ref update on
// its standard input. With the hook environment of the git gateway (or of
// orvel-ssh) it reads every line, then posts the whole push in one request
// to ORVEL_API (/api/git-update on the node's loopback listener) and lets git
// go on only when the node answers 2xx. The node records all of the push or
// none of it (platform/hook_callbacks.h); when it refuses, the hook prints
// the ref the node names (by its place in the push, `update`, taken from the
// hook's own input, so a name with a quote or bytes that are not UTF-8 reads
// as git gave it; else by `refname`) and its reason,
//
//   orvel: refs/heads/main rejected: <the node's `error` text>
//
// (or "orvel: ref update rejected by sequencer: <ref>" when the answer
// carries no reason: the node could not be reached, or answered without
// one) and fails the push. Without ORVEL_API (a local push, a git-only node)
// it accepts everything.
//
// The request body:
//   {"repo":"team/site.git","user":"alice","cert_status":"","signer":"","push":"<push id>",
//    "receive_pack":"4242",
//    "updates":[["<old>","<new>","refs/heads/main"],["<old>","<new>","refs/tags/v1"]]}
// `push` is ORVEL_PUSH, the git gateway's id of this push (empty over ssh);
// `receive_pack` is the hook's parent, the receive-pack running the push.
// The node settles the push against git once git has ended (push_settle.h):
// the gateway tells it so for its own child; over ssh the node watches that
// receive-pack end.
// Every text value is escaped ('' and '"' are preceded by ''), so no value
// can end its string early and add a member; a value holding a line feed or
// another control character reaches the node as invalid JSON and is refused.
// The updates are turned into JSON by one sed over all of them, so a push of
// many refs costs the hook no process per ref. The internal token reaches
// curl on its standard input (`-H @-`), never on its command line, which
// every user of the machine can read. curl waits up to 15 minutes for the
// answer: the node sequences a push of 10,000 refs in seconds, and a push
// cut off by the wait is refused by git while the node may still land it
// (the gateway's settling moves it back).
//
// The script uses sh, cat, mktemp, printf, curl, sed, head and rm.
#pragma once

#include <string>

namespace orvel {

// The whole text of hooks/pre-receive.
const std::string& pre_receive_hook_script();

}  // namespace orvel
