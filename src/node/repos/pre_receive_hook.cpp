#include "node/repos/pre_receive_hook.h"

namespace orvel {

const std::string& pre_receive_hook_script() {
  static const std::string script = R"HOOK(#!/bin/sh
# orvel: route this push's ref updates through the platform sequencer.
if [ -z "$ORVEL_API" ]; then
	cat >/dev/null
	exit 0
fi

work=$(mktemp -d) || exit 1
reply=$work/reply
accepted=$work/accepted
payload=$work/payload
updates=$work/updates
: >"$accepted" || { rm -rf "$work"; exit 1; }
cleanup() {
	rm -rf "$work"
}

# Every update first: the node learns the push's size with its first update
# (and refuses a push above its limit before anything is recorded), and
# attests the ref state after the last.
cat >"$updates" || { cleanup; exit 1; }
count=$(sed -n '$=' "$updates")
[ -n "$count" ] || count=0

# Sets jt to the contents of a JSON string holding $1: backslash and double
# quote escaped (sed runs only for a value that holds one).
json_text() {
	case "$1" in
	*[\\\"]*) jt=$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g') ;;
	*) jt=$1 ;;
	esac
}
json_text "$ORVEL_REPO"; j_repo=$jt
json_text "$ORVEL_USER"; j_user=$jt
json_text "$GIT_PUSH_CERT_STATUS"; j_status=$jt
json_text "$GIT_PUSH_CERT_SIGNER"; j_signer=$jt
json_text "$ORVEL_PUSH"; j_push=$jt

# post OLD NEW REF URL COUNT INDEX: succeeds when the node answers 2xx. COUNT
# and INDEX (digits) place the update in its pass. The token goes to curl on
# its standard input, never on its command line.
post() {
	json_text "$1"; j_old=$jt
	json_text "$2"; j_new=$jt
	json_text "$3"; j_ref=$jt
	printf '{"repo":"%s","refname":"%s","old":"%s","new":"%s","user":"%s","cert_status":"%s","signer":"%s","push":"%s","count":"%s","index":"%s"}' \
		"$j_repo" "$j_ref" "$j_old" "$j_new" "$j_user" "$j_status" "$j_signer" "$j_push" "$5" "$6" >"$payload" || return 1
	: >"$reply"
	code=$(printf 'X-Orvel-Internal: %s\n' "$ORVEL_INTERNAL" |
		curl -q -s -k --noproxy '*' -o "$reply" -w '%{http_code}' --connect-timeout 5 --max-time 30 \
			-X POST -H @- -H 'Content-Type: application/json' --data-binary @"$payload" "$4")
	case "$code" in
	2??) return 0 ;;
	*) return 1 ;;
	esac
}

# The node's `error` text from the last reply, or nothing.
reason() {
	sed -n 's/.*"error":"\([^"]*\)".*/\1/p' "$reply" | head -1
}

# Moves back, in the node's log, every update this push had got accepted:
# a pass of its own.
abort() {
	a_count=$(sed -n '$=' "$accepted")
	a_index=0
	while read -r a_old a_new a_ref; do
		a_index=$((a_index + 1))
		post "$a_old" "$a_new" "$a_ref" "$ORVEL_ABORT" "$a_count" "$a_index" ||
			printf '%s\n' "orvel: could not retract $a_ref; the node's log now holds a ref this push did not create" >&2
	done <"$accepted"
}

index=0
while read -r old new ref; do
	index=$((index + 1))
	if post "$old" "$new" "$ref" "$ORVEL_API" "$count" "$index"; then
		printf '%s %s %s\n' "$old" "$new" "$ref" >>"$accepted"
	else
		why=$(reason)
		if [ -n "$why" ]; then
			printf '%s\n' "orvel: $ref rejected: $why" >&2
		else
			printf '%s\n' "orvel: ref update rejected by sequencer: $ref" >&2
		fi
		abort
		cleanup
		exit 1
	fi
done <"$updates"
cleanup
exit 0
)HOOK";
  return script;
}

}  // namespace orvel
