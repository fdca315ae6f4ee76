// The node-authored workspace ops, the lookups, the owner payload decoders
// and the checkout steps.
#include <gtest/gtest.h>

#include "node/workspaces/checkout.h"
#include "node/workspaces/workspace_authorizations.h"
#include "node/workspaces/workspace_ops.h"
#include "node/workspaces/workspace_fixture.h"

namespace orvel::testing {
namespace {

// Each op takes its prev from the view when it is sequenced: none for a new workspace, then the
// head the first op set. The second commit is never pushed to the served repository, so sequencing
// a head does not depend on the node having the commit.
TEST(WorkspaceOps, SetWorkspaceHeadCarriesTheViewsHeadAsPrev) {
  WorkspaceRig rig;
  const std::string first = rig.head;
  const std::string second = add_commit(rig.work, "second");
  ASSERT_TRUE(sequence_workspace_head(*rig.platform, "team/site/w", first, "git/builder"));
  ASSERT_TRUE(sequence_workspace_head(*rig.platform, "team/site/w", second, "git/builder"));
  auto landed = rig.landed();
  ASSERT_EQ(landed.size(), 2u);
  const auto& a = std::get<op::SetWorkspaceHead>(landed[0].second.kind);
  const auto& b = std::get<op::SetWorkspaceHead>(landed[1].second.kind);
  EXPECT_FALSE(a.prev);
  EXPECT_EQ(b.prev, parse_git_oid(first));
  EXPECT_EQ(rig.workspace_head("team/site/w"), parse_git_oid(second));
  // The head is refused by its form, before the question of which commit it names can arise.
  EXPECT_EQ(sequence_workspace_head(*rig.platform, "team/site/w", "xyz", "git/builder").error(), "bad head oid");
}

// A client that lost the reply may send the same request again. The identical signed request has
// to give back the sequence number and hash of the first entry, with the log still one entry long.
TEST(WorkspaceOps, RepeatedCreateChangeAnswersTheOneLandedEntry) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  CreateChangeRequest request{rig.alice.sign("alice", WorkspaceRig::create_payload(b)), {}, b.change, b.owner,
                              b.workspace(), b.base, b.key};
  auto first = sequence_create_change(*rig.platform, request, "git/builder");
  auto second = sequence_create_change(*rig.platform, request, "git/builder");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->seq, second->seq);
  EXPECT_EQ(first->hash, second->hash);
  EXPECT_EQ(rig.log_length(), 1u);
  // A fresh owner signature over other bytes is a new op, refused since the change exists.
  CreateChangeRequest resigned = request;
  // The payload is the same as before and only the signing key differs. That changes the
  // signature, so the request no longer counts as a repeat of the landed one.
  resigned.owner_sig = rig.mallory.sign("alice", WorkspaceRig::create_payload(b));
  auto refused = sequence_create_change(*rig.platform, resigned, "git/builder");
  ASSERT_FALSE(refused);
  // The refusal wrote nothing: the log still holds the one entry.
  EXPECT_EQ(rig.log_length(), 1u);
}

// The key "k-c1" comes from binding(). Asked for under "bob" it finds nothing, so two owners may
// pick the same key without seeing each other's changes.
TEST(WorkspaceOps, LookupsByIdempotencyKeyAreScopedToTheOwner) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(rig.advanced(rig.binding("w1", "c1"))).status, 200);
  auto found = find_change_by_idempotency_key(*rig.platform, "alice", "k-c1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "c1");
  EXPECT_EQ(found->second.workspace, "team/site/w1");
  EXPECT_FALSE(find_change_by_idempotency_key(*rig.platform, "bob", "k-c1"));
  EXPECT_FALSE(find_change(*rig.platform, "c2"));
  EXPECT_TRUE(find_workspace(*rig.platform, "team/site/w1"));
}

// Codec 17 goes with 20 digest bytes and codec 18 with 32. The third row has a git codec but the
// wrong length, the last a usable length but codec 30; both give no hex.
TEST(WorkspaceOps, HeadHexOnlyForGitObjectIdsOfTheirLength) {
  struct Case {
    ContentHash hash;
    std::optional<std::string> hex;
  };
  // In the first row the replace calls leave an empty string and the 40 characters "0101...01", so
  // the expected hex is "01" twenty times.
  const std::vector<Case> cases = {
      {ContentHash{17, std::string(20, '\x01')}, std::string(20, '\0').replace(0, 20, "") + std::string(40, '0').replace(0, 40, "0101010101010101010101010101010101010101")},
      {ContentHash{18, std::string(32, '\xff')}, std::string(64, 'f')},
      {ContentHash{17, std::string(32, '\x01')}, std::nullopt},
      {ContentHash{30, std::string(32, '\x01')}, std::nullopt},
  };
  // The cast makes a failure print the codec as a number rather than as a character.
  for (const Case& c : cases) EXPECT_EQ(workspace_head_hex(c.hash), c.hex) << int(c.hash.codec);
}

// The payload may be an object or a positional array. Unknown fields are skipped, the cone may be
// left out, and version 2 decodes too, so the decoder itself does not hold the version to 1.
TEST(OwnerPayloads, DecodeByTheirFieldRules) {
  // A codec 17 hash with 20 digest bytes, 74 characters long, which the columns below count in.
  const std::string base = "{\"codec\":17,\"digest\":[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20") + "]}";
  struct Case {
    std::string bytes;
    std::string outcome;  // "ok" or the error text
  };
  // A missing field is reported at the closing brace: 73 characters, the 74 of `base` and the
  // brace make column 148. A duplicate is reported at the end of its second key, column 33. The
  // last row's array has six elements and is still accepted without its cone, so the error is the
  // stray "x" at column 96.
  const std::vector<Case> cases = {
      {R"({"format_version":1,"id":"c","owner":"o","workspace":"w","base_revision":)" + base +
           R"(,"idempotency_key":"k","cone":["src/"]})",
       "ok"},
      {R"({"format_version":2,"id":"c","owner":"o","workspace":"w","base_revision":)" + base +
           R"(,"idempotency_key":"k","extra":[1,{}]})",
       "ok"},
      {R"( [1,"c","o","w",)" + base + R"(,"k",[]] )", "ok"},
      {R"({"format_version":1,"id":"c","owner":"o","workspace":"w","base_revision":)" + base + R"(})",
       "missing field `idempotency_key` at line 1 column 148"},
      {R"({"format_version":1,"id":"c","id":"d"})", "duplicate field `id` at line 1 column 33"},
      {R"({"format_version":1,"id":7})", "invalid type: integer `7`, expected a string at line 1 column 26"},
      {R"([1,"c"])", "invalid length 2, expected struct CreateAuthorization with 7 elements at line 1 column 7"},
      {R"([1,"c","o","w",)" + base + R"(,"k"] x)", "trailing characters at line 1 column 96"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_create_authorization(c.bytes);
    EXPECT_EQ(decoded ? "ok" : decoded.error(), c.outcome) << c.bytes;
  }
  auto archive = decode_archive_authorization(R"({"format_version":1,"id":"c","workspace":"w"})");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), "missing field `prev_revision` at line 1 column 45");
}

// Only the shape is judged here: the signature "00" passes, so checking it against a key is a
// separate step.
TEST(OwnerPayloads, EnvelopeShapesAreRefusedWithTheirMessages) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::string sig = R"("payload_hex":"7b7d","key_id":"k","signature_hex":"00")";
  // A channel that is not a string counts as absent, and the legacy workspace stands in, giving
  // "ok:b". A scheme given as the string "2" is likewise ignored. The row with odd-length hex and
  // scheme 5 answers "bad hex", so the hex is decoded before the scheme is judged.
  const std::vector<Case> cases = {
      {"[]", "need channel (or legacy workspace)"},
      {R"({"channel":"a","workspace":"b",)" + sig + "}", "channel and legacy workspace fields disagree"},
      {R"({"channel":1,"workspace":"b",)" + sig + "}", "ok:b"},
      {R"({"channel":"a","payload_hex":"7b7d"})", "need payload_hex, key_id, signature_hex"},
      {R"({"channel":"a","payload_hex":"7b7","key_id":"k","signature_hex":"00","scheme":5})", "bad hex"},
      {R"({"channel":"a",)" + sig + R"(,"scheme":1})", "unknown signature scheme 1"},
      {R"({"channel":"a",)" + sig + R"(,"scheme":"2"})", "ok:a"},
      {R"({"channel":"a",)" + sig + R"(,"scheme":2,"authenticator_data_hex":"00"})",
       "a webauthn signature needs authenticator_data_hex and client_data_json_hex"},
      {R"({"channel":"a",)" + sig + R"(,"scheme":2,"authenticator_data_hex":"00","client_data_json_hex":"zz"})",
       "bad hex in the webauthn fields"},
  };
  // A success carries the channel chosen, which shows whether it came from `channel` or from
  // `workspace`.
  for (const Case& c : cases) {
    auto decoded = decode_owner_envelope(nlohmann::json::parse(c.body));
    EXPECT_EQ(decoded ? "ok:" + decoded->channel : decoded.error(), c.outcome) << c.body;
  }
}

// The template is cloned before the commit is fetched, so a failed fetch leaves the template for
// later creations but no workspace.
TEST(Checkout, ACommitTheTemplateCannotFetchFailsWithGitsTextAndMakesNoWorkspace) {
  WorkspaceRig rig;
  CheckoutPlaces places{rig.bare(), rig.template_dir(), rig.workspace_dir("w")};
  const std::string missing(40, 'a');
  auto result = materialize_checkout(places, "team/site", missing, "http://127.0.0.1:1");
  ASSERT_FALSE(result);
  // rfind from position 0 compares only the start. What follows is git's own text, which differs
  // between git versions.
  EXPECT_EQ(result.error().rfind("git [\"-c\", \"gc.auto=0\", \"-c\", \"maintenance.auto=false\", \"fetch\", \"-q\", "
                                 "\"origin\", \"" + missing + "\"]: ",
                                 0),
            0u)
      << result.error();
  EXPECT_FALSE(on_disk(places.workspace));
  EXPECT_TRUE(on_disk(places.template_ / ".git"));
}

// git refuses to clone into a directory that is not empty, so one stray file is enough to make the
// creation fail.
TEST(Checkout, ATemplateDirectoryWithoutGitIsClonedIntoAndRefusedWithoutItsPath) {
  WorkspaceRig rig;
  fs::create_directories(rig.template_dir());
  http::testing::write_file(rig.template_dir() / "stray.txt", "left by hand");
  ApiReply reply = rig.create(WorkspaceRig::legacy("w"));
  EXPECT_EQ(reply.status, 500);
  // git's refusal names the node's own paths: the client is told where to
  // look, the node's log holds the cause.
  EXPECT_EQ(parse_reply(reply)["error"], "the workspace's copy could not be made; the node's log names the cause")
      << reply.body;
  EXPECT_TRUE(on_disk(rig.template_dir() / "stray.txt"));  // not ours to remove
  EXPECT_FALSE(on_disk(rig.workspace_dir("w")));
  // A failed copy lands no op, so the view never holds a workspace that has no directory.
  EXPECT_EQ(rig.log_length(), 0u);
}

TEST(Checkout, RunGitQuietReportsTheArgumentsAndStandardError) {
  auto out = run_git_quiet({"--version"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rfind("git version", 0), 0u);
  // The quote inside the argument comes back escaped, which keeps the argument list in the message
  // unambiguous.
  auto failed = run_git_quiet({"rev-parse", "--verify", "a\"b"}, fs::temp_directory_path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind(R"(git ["rev-parse", "--verify", "a\"b"]: )", 0), 0u) << failed.error();
  // git reads -c settings only ahead of the subcommand, so they must come before "fetch". They
  // keep git from starting its own cleanup during the command.
  EXPECT_EQ(maintenance_off_args({"fetch"}),
            (std::vector<std::string>{"-c", "gc.auto=0", "-c", "maintenance.auto=false", "fetch"}));
}

}  // namespace
}  // namespace orvel::testing
