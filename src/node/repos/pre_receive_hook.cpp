#include "node/repos/pre_receive_hook.h"

namespace orvel {

const std::string& pre_receive_hook_script() {
  static const std::string script = R"HOOK(#!/bin/sh
# orvel: route this push's ref updates through the platform sequencer.
if [ -z "$ORVEL_API" ]; then
	cat >/dev/null
	exit 0
fi

# Bytes are bytes: git allows ref names that are not UTF-8, which sed in a
# UTF-8 locale would leave unconverted.
LC_ALL=C
export LC_ALL

work=$(mktemp -d) || exit 1
reply=$work/reply
payload=$work/payload
updates=$work/updates
cleanup() {
	rm -rf "$work"
}
cat >"$updates" || { cleanup; exit 1; }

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

# The whole push in one request: every line "old new ref" becomes
# ["old","new","ref"], escaped the same way, in git's order. $PPID is the
# receive-pack running this hook, which the node watches to learn when git
# has ended a push it does not run itself (git over ssh).
{
	printf '{"repo":"%s","user":"%s","cert_status":"%s","signer":"%s","push":"%s","receive_pack":"%s","updates":[' \
		"$j_repo" "$j_user" "$j_status" "$j_signer" "$j_push" "$PPID" &&
		sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/^\([^ ]*\) \([^ ]*\) \(.*\)$/["\1","\2","\3"]/' -e '$!s/$/,/' \
			"$updates" &&
		printf ']}'
} >"$payload" || { cleanup; exit 1; }

# The token goes to curl on its standard input, never on its command line.
: >"$reply" || { cleanup; exit 1; }
code=$(printf 'X-Orvel-Internal: %s\n' "$ORVEL_INTERNAL" |
	curl -q -s -k --noproxy '*' -o "$reply" -w '%{http_code}' --connect-timeout 5 --max-time 900 \
		-X POST -H @- -H 'Content-Type: application/json' --data-binary @"$payload" "$ORVEL_API")
case "$code" in
2??)
	cleanup
	exit 0
	;;
esac

# Refused: the node names the update at fault by its place in the push, so
# that its name is shown as git gave it (quotes, bytes that are not UTF-8),
# and says why; the push lands nothing.
why=$(sed -n 's/.*"error":"\([^"]*\)".*/\1/p' "$reply" | head -1)
at=$(sed -n 's/.*"update":\([1-9][0-9]*\).*/\1/p' "$reply" | head -1)
ref=
if [ -n "$at" ]; then
	ref=$(sed -n "${at}s/^[^ ]* [^ ]* //p" "$updates")
fi
if [ -z "$ref" ]; then
	ref=$(sed -n 's/.*"refname":"\([^"]*\)".*/\1/p' "$reply" | head -1)
fi
if [ -z "$ref" ]; then
	read -r first_old first_new ref <"$updates"
fi
if [ -n "$why" ]; then
	printf '%s\n' "orvel: $ref rejected: $why" >&2
else
	printf '%s\n' "orvel: ref update rejected by sequencer: $ref" >&2
fi
cleanup
exit 1
)HOOK";
  return script;
}

}  // namespace orvel
