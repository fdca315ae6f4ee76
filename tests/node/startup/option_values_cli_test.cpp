// Every option value against the built orvel-node, by its kind: a value the
// node cannot read as the operator meant it stops the start with exit status
// 1 and one line naming the option (and the file and line where one is
// read), nothing is created, and every file the operator named is byte for
// byte as it was. A value that is read as written is served so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "node/platform/protected_refs.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/test_certificate.h"

namespace orvel {
namespace {

using Args = std::vector<std::string>;
using testing::NodeRun;
using testing::run_node_binary;
using testing::ScratchDir;
using testing::ServingNode;
using testing::read_file;
using testing::write_file;

// Written bare in the first test's keys file and after a name (`ops <hex>`) in the last test's, so
// both line forms that --keys-file takes are read from a file the node accepts. Replacing it needs
// 64 hex digits of an Ed25519 public key the node can use, or the rows aimed at other options
// would stop at --keys-file.
constexpr const char* kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Every file under `dir` with its bytes (a directory as "/").
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by path, so comparing two snapshots with == shows a file that was added, removed or
  // rewritten. Modes, times and `dir` itself are not recorded, so a change to those passes unseen.
  std::map<std::string, std::string> out;
  // The iterator lists a link to a directory but does not descend into it, so the walk stays
  // inside `dir`.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    // The link test has to come first: is_directory() and read_file() would follow the link and
    // record its target. Here keys-link is kept as "-> <scratch>/keys", so replacing the link with
    // a copy of the keys would show as a change.
    if (e.is_symlink()) out[path] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory()) out[path] = "/";
    else out[path] = read_file(path);
  }
  return out;
}

// The mode is set by chmod after the write because the mode of a newly made file is cut by the
// umask. 0755 gives a program that can be run, 0644 one that exists and cannot.
void write_program(const std::string& path, mode_t mode) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), mode);
}

// Each row of the table is one start of the real binary with one fault in otherwise readable
// options. The fixtures come first, then one snapshot of them, then the runs, each checked against
// that same snapshot.
TEST(OptionValuesCli, AValueThatDoesNotReadIsRefusedByNameAndTouchesNothing) {
  ScratchDir f;
  const std::string keys = f.file("keys"), auth = f.file("auth"), acl = f.file("acl"), pool = f.file("pool");
  const std::string ci = f.file("ci.json"), plain = f.file("plain"), shim = f.file("orvel-ssh");
  write_file(keys, std::string("# ops\n") + kKey + "\n");
  write_file(auth, "alice:s3cret\n");
  write_file(acl, "alice * write\n");
  write_file(pool, "ops\n");
  write_file(ci, R"({"format_version":1,"program":"true","args":[]})");
  write_file(plain, "a regular file\n");
  write_program(shim, 0755);
  write_program(f.file("noexec"), 0644);
  write_file(f.file("keys-bad"), std::string("# ops\n") + kKey + "\nops " + std::string(64, '0') + "\n");
  write_file(f.file("auth-bad"), "alice:s3cret\nbob\n");
  write_file(f.file("acl-bad"), "alice * write\nbob acme/site fly\n");
  write_file(f.file("hooks-bad"), "# hooks\nacme/app:refs/heads/* not-a-url\n");
  write_file(f.file("prot-space"), "o/a.git refs/heads/master\n");
  write_file(f.file("prot-nogit"), "o/a:refs/heads/master\n");
  write_file(f.file("prot-short"), "# protected\n\no/a.git:master\n");
  // The name that --request-log <scratch>/log rotates to. `log` itself is not written here, so
  // that row's clash has to be found from the rotated name alone.
  write_file(f.file("log.1"), "alice * write\n");
  // Well-formed JSON whose account record has no `user`, so the refusal comes from the record's
  // contents and not from the parser.
  write_file(f.file("accounts-bad"), "{\"accounts\":[{\"display_name\":\"x\"}],\"format_version\":1}\n");
  write_file(f.file("accounts-torn"), "{\"format_version\":1,\n");
  write_file(f.file("audit-bad"),
             "{\"format_version\":1,\"incumbent_actor_keys\":[],\"kind\":\"activation\",\"observed_at_unix_ms\":1}\n"
             "{\"format_version\":1,\"kind\":\"nonsense\"}\n");
  write_file(f.file("adj-bad"), "{\"attempt_id\":0,\"format_version\":1,\"legitimate\":true}\n\n{\"attempt_id\":1,\"format_version\":1}\n");
  write_file(f.file("radj-bad"), "{\"classification\":\"great\",\"format_version\":1,\"review_id\":\"r\"}\n");
  write_file(f.file("radj-json"), "# judged by hand\n");
  // Two separate pairs, so other-key.pem is a private key that reads by itself and fails only when
  // set against cert.pem. The plain text file covers the other failure, a file that is no PEM at
  // all.
  testing::make_self_signed_certificate(f.file("cert.pem"), f.file("key.pem"));
  testing::make_self_signed_certificate(f.file("other-cert.pem"), f.file("other-key.pem"));
  std::filesystem::create_symlink(keys, f.file("keys-link"));
  // Made beforehand so that the --journal row aimed at root/.orvel/ops.jsonl meets a data
  // directory that exists, though it holds no log. The last test also aims at one not made yet.
  std::filesystem::create_directories(f.file("root/.orvel"));

  // These groups hold the options a row needs beside the one it tests. Without them the node could
  // refuse the start for a missing companion option and the row would see another message. The
  // accounts file itself is only named here, not written.
  const Args accounts = {"--auth-file", auth, "--acl-file", acl, "--accounts-file", f.file("accounts")};
  // Joins the groups in the order given: with({queue, {"--queue-tree", plain}}) yields
  // --keys-file, --ci-command and then --queue-tree, each followed by its value.
  auto with = [](std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Leaves --ssh-shim out on purpose: each shim row appends its own value, from empty to relative.
  const Args ssh = {"--ssh-handoff", f.file("handoff"), "--ssh-authorized-keys", f.file("ak")};
  const Args with_keys = {"--keys-file", keys};
  const Args queue = {"--keys-file", keys, "--ci-command", ci};
  const Args guarded = {"--keys-file", keys, "--reviewers-file", pool};
  const std::string own = "; the node writes it, so give it a file of its own";
  // Built from the node's own constant, so the expected text follows a change to the described
  // line form. The other forms are spelt out here and have to be edited together with the node's
  // messages.
  const std::string ref_form = "; a line is " + std::string(kProtectedRefsLineForm);
  const std::string radj_form =
      "; a line is `{\"classification\":\"valid\",\"format_version\":1,\"review_id\":\"<id>\"}`, the classification "
      "valid, invalid, slop or unclear";
  // Begins with the closing backtick of the quoted argument: a row writes "`-p" and appends this,
  // giving "`-p` is not a repository root or a port...".
  const std::string not_root =
      "` is not a repository root or a port; options come after them: orvel-node [root] [port] [options]";

  struct Case {
    Args args;         // after the root and the port, unless `positional` is given
    std::string line;  // the last line of standard error, after "orvel-node: "
    // `r` is relative, so a root made by mistake would land in the run's own working directory,
    // where the loop looks for it. Port 0 leaves the choice of port to the system, so no fixed
    // port is needed.
    Args positional = {"r", "0"};
  };
  // In the rows on shared files, the option whose file the node writes is the one refused and the
  // other is quoted after "the same file as". A path that is spelt differently from where it leads
  // gets "(reaching ...)" after it, so keys-link is shown with the keys file it points to, and
  // /new/../new/h with /new/h.
  const Case cases[] = {
      // A file the node writes is never another option's file, however it is spelt.
      {with({accounts, {"--ssh-handoff", f.file("handoff"), "--ssh-authorized-keys", keys, "--ssh-shim", shim,
                        "--keys-file", keys}}),
       "--ssh-authorized-keys " + keys + ": the same file as --keys-file " + keys + own},
      {{"--auth-file", auth, "--ssh-handoff", auth},
       "--ssh-handoff " + auth + ": the same file as --auth-file " + auth + own},
      {{"--keys-file", keys, "--journal", keys}, "--journal " + keys + ": the same file as --keys-file " + keys + own},
      {{"--auth-file", auth, "--request-log", auth},
       "--request-log " + auth + ": the same file as --auth-file " + auth + own},
      {{"--keys-file", keys, "--journal", f.file("keys-link")},
       "--journal " + f.file("keys-link") + " (reaching " + keys + "): the same file as --keys-file " + keys + own},
      {{"--auth-file", auth, "--ssh-handoff", f.file("new"), "--request-log", f.path() + "/./new"},
       "--ssh-handoff " + f.file("new") + ": the same file as --request-log " + f.path() + "/./new (reaching " +
           f.file("new") + ")" + own},
      {{"--auth-file", auth, "--acl-file", f.file("log.1"), "--request-log", f.file("log")},
       "--request-log " + f.file("log") + " (rotated to " + f.file("log.1") + "): the same file as --acl-file " +
           f.file("log.1") + own},
      {{"--keys-file", keys, "--journal", f.file("root/.orvel/ops.jsonl")},
       "--journal " + f.file("root/.orvel/ops.jsonl") + ": inside the node's data directory " + f.file("root") +
           "/.orvel; give it a file outside it",
       {f.file("root"), "0"}},
      {{"--auth-file", auth, "--ssh-handoff", f.file("new/h"), "--request-log", f.path() + "/new/../new/h"},
       "--ssh-handoff " + f.file("new/h") + ": the same file as --request-log " + f.path() + "/new/../new/h (reaching " +
           f.file("new/h") + ")" + own},
      // A protected-refs line that is no ref key protects nothing: refused with its line.
      {with({guarded, {"--protected-refs", f.file("prot-space")}}),
       "--protected-refs " + f.file("prot-space") + ":1: a ref key is the repository, `:` and the ref name" + ref_form},
      {with({guarded, {"--protected-refs", f.file("prot-nogit")}}),
       "--protected-refs " + f.file("prot-nogit") + ":1: the repository is named with its `.git`" + ref_form},
      {with({guarded, {"--protected-refs", f.file("prot-short")}}),
       "--protected-refs " + f.file("prot-short") + ":3: a full ref name begins with `refs/`" + ref_form},
      // Every input file is read whole: the first line that does not read, by its number.
      {{"--keys-file", f.file("keys-bad")},
       "--keys-file " + f.file("keys-bad") +
           ":3: not a usable Ed25519 public key; a line is `<hex>` or `<name> <hex>`, the hex 64 digits of an "
           "Ed25519 public key"},
      {{"--auth-file", f.file("auth-bad")}, "--auth-file " + f.file("auth-bad") + ":2: this line does not read; a "
                                                                                  "line is `user:token`"},
      {{"--auth-file", auth, "--acl-file", f.file("acl-bad")},
       "--acl-file " + f.file("acl-bad") +
           ":2: `fly` is not a level; write `read`, `propose`, `write` or `own`; a line is `<user> <target> "
           "<level> [until=<unix seconds>]`"},
      {{"--keys-file", keys, "--hooks-file", f.file("hooks-bad")},
       "--hooks-file " + f.file("hooks-bad") +
           ":2: this line does not read; a line is `<repo:refname> <url> <secret> [allow-private]`"},
      // A file the node writes and reads back is read whole as the node reads it.
      {{"--auth-file", auth, "--acl-file", acl, "--accounts-file", f.file("accounts-bad")},
       "--accounts-file " + f.file("accounts-bad") +
           ":1: an account record is missing `user`; the file is the one line of JSON the node writes, with "
           "format_version 1"},
      {{"--auth-file", auth, "--acl-file", acl, "--accounts-file", f.file("accounts-torn")},
       "--accounts-file " + f.file("accounts-torn") +
           ":1: not JSON: parse error at line 2, column 1: syntax error while parsing object key - unexpected end of "
           "input; expected string literal; the file is the one line of JSON the node writes, with format_version 1"},
      {with({with_keys, {"--newcomer-audit", f.file("audit-bad"), "--newcomer-adjudications", f.file("adj")}}),
       "--newcomer-audit " + f.file("audit-bad") +
           ":2: unknown kind; a line is a row the node wrote, a JSON object with format_version 1 and its kind, the "
           "first an activation row"},
      {with({with_keys, {"--newcomer-audit", f.file("audit"), "--newcomer-adjudications", f.file("adj-bad")}}),
       "--newcomer-adjudications " + f.file("adj-bad") +
           ":3: needs legitimate; a line is `{\"attempt_id\":0,\"format_version\":1,\"legitimate\":true}`"},
      {with({with_keys, {"--review-adjudications", f.file("radj-bad")}}),
       "--review-adjudications " + f.file("radj-bad") + ":1: needs classification valid|invalid|slop|unclear" +
           radj_form},
      {with({with_keys, {"--review-adjudications", f.file("radj-json")}}),
       "--review-adjudications " + f.file("radj-json") +
           ":1: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '#'" +
           radj_form},
      // TLS material is read as the listener reads it, by its option.
      {{"--tls-cert", plain, "--tls-key", f.file("key.pem")},
       "--tls-cert " + plain +
           ": Couldn't extract certificate chain from config.; the file holds the server's PEM certificate, then "
           "any intermediates"},
      {{"--tls-cert", f.file("cert.pem"), "--tls-key", plain},
       "--tls-key " + plain +
           ": not a private key the node can use (error:1E08010C:DECODER routines::unsupported); the file holds one "
           "PEM private key without a passphrase"},
      {{"--tls-cert", f.file("cert.pem"), "--tls-key", f.file("other-key.pem")},
       "--tls-key " + f.file("other-key.pem") + ": not the private key of the certificate in --tls-cert " +
           f.file("cert.pem") + " (error:05800074:x509 certificate routines::key values mismatch)"},
      // A directory is one the node can write in, or is missing below one (the queue makes it).
      {with({queue, {"--queue-tree", ""}}), "--queue-tree needs a directory, not an empty value"},
      {with({queue, {"--queue-tree", plain}}), "--queue-tree " + plain + ": not a directory"},
      {with({queue, {"--queue-tree", plain + "/queue"}}),
       "--queue-tree " + plain + "/queue: a part of its path is a file, not a directory"},
      {with({queue, {"--queue-tree", "/proc/self"}}),
       "--queue-tree /proc/self: this user cannot write in it; give it to the user the node runs as, or name another"},
      {with({queue, {"--queue-tree", "/proc/self/queue/trees"}}),
       "--queue-tree /proc/self/queue/trees: missing, and this user cannot make it in /proc/self; make the directory "
       "and give it to the user the node runs as, or name another"},
      // A program exists and can be run.
      {with({accounts, ssh, {"--ssh-shim", ""}}), "--ssh-shim needs a program, not an empty value"},
      {with({accounts, ssh, {"--ssh-shim", "/nonexistent/orvel-ssh"}}),
       "--ssh-shim /nonexistent/orvel-ssh: no such program"},
      {with({accounts, ssh, {"--ssh-shim", f.file("noexec")}}),
       "--ssh-shim " + f.file("noexec") + ": not executable; the node must be able to run it"},
      {with({accounts, ssh, {"--ssh-shim", "orvel-ssh"}}),
       "--ssh-shim orvel-ssh: give the program's absolute path; sshd runs it from another directory"},
      // A feature that needs another.
      {{"--passkeys"},
       "--passkeys needs --accounts-file: a passkey is enrolled to an account, and without self-service sign-in "
       "answers \"account self-service is not enabled on this node\""},
      // Repository names as the pages serve them.
      {{"--site-repo", "o/a.git"},
       "--site-repo: not a repository this node can present: o/a.git; name it o/a, without .git, as its pages are "
       "addressed"},
      {{"--create", "o.git"}, "--create o.git: the node serves a repository named owner/name.git, with one `/`"},
      {{"--create", "a/b/c.git"},
       "--create a/b/c.git: the node serves a repository named owner/name.git, with one `/`"},
      {{"--create", "o/x.git/y.git"},
       "--create o/x.git/y.git: the node serves a repository named owner/name.git, with one `/`"},
      {{"--create", "o/ok.git", "--create", "o/a.git.git"},
       "--create o/a.git.git: only the repository's own name ends in .git, once: pages address it as owner/name"},
      // The root: never an option, never a file.
      {{}, "`-p" + not_root + " (a root whose name begins with `-` is written ./-p)", {"-p", "23456"}},
      {{}, "`-x" + not_root + " (a root whose name begins with `-` is written ./-x)", {"-x"}},
      {{}, "the repository root " + plain + " is a file, not a directory: name a directory (a missing one is created)",
       {plain, "0"}},
      {{}, "the repository root " + plain + "/r: a part of its path is a file, not a directory", {plain + "/r", "0"}},
      // The listen address.
      {{"--bind", "localhost"},
       "--bind localhost: without TLS the node listens only on a loopback address written as a number, 127.0.0.1 "
       "(or another 127.x.x.x) or ::1; a host name is resolved only with --tls-cert and --tls-key"},
      {{"--bind", "[::1]"}, "--bind [::1]: write the address without brackets, as ::1"},
      {{"--bind", ""}, "--bind needs an address, not an empty value"},
  };
  // Taken once, after the last fixture is written. A fixture added below this line would make all
  // rows fail; a row that changes a file makes the rows after it fail too, so look at the first
  // failure.
  const std::map<std::string, std::string> before = snapshot(f.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new directory for each row, so whatever is found in it afterwards was made by this run.
    ScratchDir cwd;
    // The root and port go in front because options come after them. A row may give a single
    // positional, as the `-x` row does.
    Args args = c.positional;
    args.insert(args.end(), c.args.begin(), c.args.end());
    NodeRun r = run_node_binary(args, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the end is compared, so the node may print other lines before it, but the refusal must
    // be the last line, whole and ended by a line feed. The full output is added on failure.
    EXPECT_TRUE(r.err.ends_with("orvel-node: " + c.line + "\n")) << r.err;
    // Covers a start that does part of its work before refusing: in the row with --create o/ok.git
    // and then o/a.git.git, the good first name must not leave a root or a repository behind.
    EXPECT_TRUE(cwd.names().empty());
    EXPECT_EQ(snapshot(f.path()), before);
  }
}

// What is read as written is served as written: a --create name has pages
// and is listed, --site-repo presents it, and an IPv6 listener is named by
// a URL a client can use.
TEST(OptionValuesCli, ACreatedRepositoryIsServedAsItWasNamed) {
  // Shared by both nodes below: the second is given the same root, without --create, and so has to
  // present the repository the first one left on disk.
  ScratchDir f;
  {
    // The inner block ends this node before the next one opens the same root.
    ServingNode node({f.file("repos"), "0", "--create", "o/a.git"}, f.path());
    // A port of 0 means the node did not come up. The requests below would have nothing to talk
    // to, so the test stops here and shows the node's error output.
    ASSERT_NE(node.port(), 0) << node.err();
    testing::HttpReply list = testing::http_request(node.port(), "GET", "/");
    EXPECT_EQ(list.status, 200);
    // --create takes o/a.git, but the page address drops the suffix: the list links to /r/o/a, the
    // path fetched next.
    EXPECT_NE(list.body.find("href=\"/r/o/a\""), std::string::npos) << list.body;
    EXPECT_EQ(testing::http_request(node.port(), "GET", "/r/o/a").status, 200);
  }
  {
    // Named without .git, the form that the refusal of `--site-repo o/a.git` in the test above
    // tells the operator to use.
    ServingNode node({f.file("repos"), "0", "--site-repo", "o/a"}, f.path());
    ASSERT_NE(node.port(), 0) << node.err();
    EXPECT_EQ(testing::http_request(node.port(), "GET", "/").status, 200);
  }
}

TEST(OptionValuesCli, AnIpv6ListenerIsNamedWithBrackets) {
  ScratchDir f;
  // The address is given bare, since `[::1]` is refused as a --bind value. The machine needs an
  // IPv6 loopback; without one the node cannot listen and the port check below fails.
  ServingNode node({f.file("repos"), "0", "--bind", "::1"}, f.path());
  ASSERT_NE(node.port(), 0) << node.err();
  // Without brackets the port could not be told from the address: ::1 and port 8080 would read
  // ::1:8080. The leading " on " and the closing line feed hold the match to the whole URL.
  EXPECT_NE(node.err().find(" on http://[::1]:" + std::to_string(node.port()) + "\n"), std::string::npos)
      << node.err();
}


// Every file the node writes is compared, as the kernel will reach it, with
// every file the node keeps or runs: a link, a "..", a hard link, a root not
// made yet or a descriptor of /proc never lets one land on the op log, the
// node's key, a repository, the keys or the program sshd runs. Each start is
// refused by its option before anything is made, and the root then starts
// again with its own options and its log verifies.
TEST(OptionValuesCli, AWrittenFileNeverReachesAFileTheNodeKeepsOrRuns) {
  ScratchDir f;
  // The files as the node names what it reaches: by their resolved paths.
  const std::string here = std::filesystem::canonical(f.path()).string();
  // Gives the absolute, resolved spelling used in expected messages. The arguments mostly use the
  // short relative name, so the two differ and the "(reaching ...)" part is exercised.
  auto at = [&](const std::string& name) { return here + "/" + name; };
  const std::string root = at("root");
  write_file(at("keys"), std::string("ops ") + kKey + "\n");
  write_file(at("auth"), "alice:s3cret\n");
  write_file(at("acl"), "alice * write\n");
  write_program(at("orvel-ssh"), 0755);
  // Relative names throughout, read from f.path(), which is the working directory of every run in
  // this test. The same arguments start the root before the refused runs and again after them.
  const Args own = {"root", "0", "--keys-file", "keys", "--create", "o/a.git"};
  {
    // A real first start, so that the root holds a log and a repository for the rows to aim at.
    // The block ends it before the links are made and the snapshot is taken.
    ServingNode node(own, f.path());
    ASSERT_NE(node.port(), 0) << node.err();
  }
  // Checked before linking: create_hard_link throws when its target is missing, and the symbolic
  // link would simply dangle, turning its row into a different case.
  ASSERT_TRUE(testing::file_exists(root + "/.orvel/ops.jsonl"));
  std::filesystem::create_symlink(root + "/.orvel/ops.jsonl", at("log-link"));
  // A hard link is a second name for the same file and resolves to itself, so comparing paths
  // cannot reveal it. The node has to compare the files' identity, and the expected message names
  // the other path, marked "(a hard link)".
  std::filesystem::create_hard_link(root + "/.orvel/ops.jsonl", at("hard-link"));
  std::filesystem::create_hard_link(root + "/o/a.git/config", at("config-link"));

  const Args accounts = {"--auth-file", "auth", "--acl-file", "acl", "--accounts-file", "accounts.json",
                         "--ssh-authorized-keys", "ak"};
  // Fits rows on the existing root. Rows on `fresh` spell out their own text, as the directory
  // named there is fresh/.orvel, which does not exist.
  const std::string data_dir = ": inside the node's data directory " + root + "/.orvel; give it a file outside it";
  const std::string repo = ": inside the repository " + root + "/o/a.git; give it a file outside the root's repositories";
  // Follows the option's value directly, with no "(reaching ...)": a descriptor link leads to
  // whatever is open at the time, so there is no lasting path to report.
  const std::string kernel = ": a file of the kernel's /proc or /sys, which names whatever the node holds open, not a "
                             "file on disk; name a file on disk";
  const std::string own_file = "; the node writes it, so give it a file of its own";
  struct Case {
    Args args;         // after the root and the port
    std::string line;  // the last line of standard error, after "orvel-node: "
    // `root` has already been served. Rows that replace it with `fresh` name a root not made yet,
    // and the snapshot check proves that the refused start did not make it.
    Args positional = {"root", "0"};
  };
  // A `..` after a missing part is taken by the text: in root/.orvel/nope/../ops.jsonl the `..`
  // takes back `nope`, which leaves the op log. The kernel would fail on that path today, but it
  // would reach the log once `nope` existed.
  const Case cases[] = {
      {{"--auth-file", "auth", "--request-log", "log-link"},
       "--request-log log-link (reaching " + root + "/.orvel/ops.jsonl)" + data_dir},
      {{"--auth-file", "auth", "--ssh-handoff", "root/.orvel/nope/../ops.jsonl"},
       "--ssh-handoff root/.orvel/nope/../ops.jsonl (reaching " + root + "/.orvel/ops.jsonl)" + data_dir},
      {{"--keys-file", "keys", "--ssh-handoff", "nope/../keys"},
       "--ssh-handoff nope/../keys (reaching " + at("keys") + "): the same file as --keys-file keys (reaching " +
           at("keys") + ")" + own_file},
      {{"--keys-file", "keys", "--journal", "fresh/.orvel/ops.jsonl"},
       "--journal fresh/.orvel/ops.jsonl (reaching " + at("fresh/.orvel/ops.jsonl") +
           "): inside the node's data directory " + at("fresh/.orvel") + "; give it a file outside it",
       {"fresh", "0"}},
      {{"--auth-file", "auth", "--request-log", "fresh/.orvel/node.key"},
       "--request-log fresh/.orvel/node.key (reaching " + at("fresh/.orvel/node.key") +
           "): inside the node's data directory " + at("fresh/.orvel") + "; give it a file outside it",
       {"fresh", "0"}},
      {{"--auth-file", "auth", "--ssh-handoff", "fresh"},
       "--ssh-handoff fresh (reaching " + at("fresh") + "): the repository root itself; give it a file of its own",
       {"fresh", "0"}},
      {[&] {
         // Copied so that `accounts` stays as it is, then extended in place, since a braced list
         // cannot splice a vector in. The shim is given by its absolute path because a relative
         // one is refused for that alone; the handoff spells the same file as ./orvel-ssh.
         Args a = accounts;
         a.insert(a.end(), {"--ssh-shim", at("orvel-ssh"), "--ssh-handoff", "./orvel-ssh"});
         return a;
       }(),
       "--ssh-handoff ./orvel-ssh (reaching " + at("orvel-ssh") + "): the same file as --ssh-shim " +
           at("orvel-ssh") + own_file},
      {{"--keys-file", "keys", "--journal", "root/o/a.git/HEAD"},
       "--journal root/o/a.git/HEAD (reaching " + root + "/o/a.git/HEAD)" + repo},
      {{"--keys-file", "keys", "--journal", "root/o/new.git/HEAD", "--create", "o/new.git"},
       "--journal root/o/new.git/HEAD (reaching " + root +
           "/o/new.git/HEAD): inside the repository " + root + "/o/new.git; give it a file outside the root's "
                                                              "repositories"},
      {{"--auth-file", "auth", "--request-log", "/proc/self/fd/13"}, "--request-log /proc/self/fd/13" + kernel},
      {{"--auth-file", "auth", "--request-log", "/dev/fd/13"}, "--request-log /dev/fd/13" + kernel},
      {{"--keys-file", "keys", "--journal", "hard-link"},
       "--journal hard-link (reaching " + at("hard-link") + "): the same file as " + root +
           "/.orvel/ops.jsonl (a hard link), inside the node's data directory " + root +
           "/.orvel; give it a file outside it"},
      {{"--keys-file", "keys", "--journal", "config-link"},
       "--journal config-link (reaching " + at("config-link") + "): the same file as " + root +
           "/o/a.git/config (a hard link), inside the repository " + root +
           "/o/a.git; give it a file outside the root's repositories"},
  };
  // Holds the served root as well, with its log and repository. An entry appended to the log by a
  // refused start would show twice, under ops.jsonl and under hard-link.
  const std::map<std::string, std::string> before = snapshot(f.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Args args = c.positional;
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Runs in the fixture directory itself, where the relative names resolve. Files made in the
    // working directory therefore show up in the snapshot, and no separate check of it is needed.
    NodeRun r = run_node_binary(args, f.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("orvel-node: " + c.line + "\n")) << r.err;
    EXPECT_EQ(snapshot(f.path()), before);
  }

  {
    // The root must still open after all the refusals, with --create naming a repository that
    // already exists.
    ServingNode node(own, f.path());
    ASSERT_NE(node.port(), 0) << node.err();
  }
  // Run after the node's block has ended, so the log is checked at rest. It has by now been
  // through two served starts with the refused ones in between, and status 0 means that it
  // verifies.
  NodeRun verified = run_node_binary({"--verify-log", root + "/.orvel/ops.jsonl"}, f.path());
  EXPECT_EQ(verified.status, 0) << verified.err;
}

}  // namespace
}  // namespace orvel
