// A stand-in for the curl the node's pre-receive hook runs, put first on the
// hook's PATH: while the file `armed` exists it removes it, stops the node
// (SIGSTOP to the pid in the file `node_pid`) before the hook's request is
// sent, and writes to the file `noted` the pid of the receive-pack running
// the hook (the first process up from curl whose command line names
// receive-pack); then it runs the real curl. A test holds the hook's request
// with a still node this way, and kills git meanwhile.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace orvel::testing {

// The real curl on PATH, or "" when there is none.
inline std::string curl_on_path() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/curl").c_str(), X_OK) == 0) return dir + "/curl";
  }
  return "";
}

// The script's text, running `curl` (curl_on_path()) in the end.
inline std::string hook_curl_hold_script(const std::string& curl, const std::string& armed,
                                         const std::string& node_pid, const std::string& noted) {
  return "#!/bin/sh\nif [ -f " + armed + " ]; then\n  rm -f " + armed + "\n  kill -STOP $(cat " + node_pid +
         ")\n  p=$PPID\n  while [ \"$p\" -gt 1 ] && ! tr '\\0' ' ' </proc/$p/cmdline | grep -q receive-pack; do\n"
         "    read -r _ _ _ p _ </proc/$p/stat\n  done\n  echo $p >" + noted + ".tmp && mv " + noted + ".tmp " +
         noted + "\nfi\nexec " + curl + " \"$@\"\n";
}

// A stand-in for the hook's curl that holds the hook after the node's
// answer: while the file `armed` exists it runs the real curl, removes
// `armed`, makes the file `held` and waits (at most 60 s) for the file `go`
// before it exits as curl did. The node has said yes to the push (or no),
// git has not gone on with it yet.
inline std::string hook_curl_hold_after_script(const std::string& curl, const std::string& armed,
                                               const std::string& held, const std::string& go) {
  return "#!/bin/sh\n[ -f " + armed + " ] || exec " + curl + " \"$@\"\n" + curl + " \"$@\"\nstatus=$?\nrm -f " +
         armed + "\n: >" + held + "\ni=0\nwhile [ ! -f " + go + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n" +
         "exit $status\n";
}

}  // namespace orvel::testing
