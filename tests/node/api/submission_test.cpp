// The submission envelope's decoder: its seven refusals in their order, the
// legacy channel name, the signature schemes and the review peek.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/api/submission.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

// Builds the hex payload of a review request for "rev-1" in which only the reviewer list varies.
// The digest is 20 bytes long, the size of a SHA-1.
std::string review_payload_hex(std::vector<std::string> reviewers) {
  ViewOp op;
  op.kind = op::RequestReview{"rev-1", ContentHash{kCodecGitSha1, std::string(20, '\x02')}, std::move(reviewers),
                              std::nullopt};
  return hex_lower(encode_view_op(op));
}

// Each case spoils one part of a valid envelope. Some show the order of the checks: an odd payload
// length together with scheme 1 is reported as bad hex, so the hex is decoded before the scheme is
// looked at.
TEST(DecodeSubmission, RefusesAMalformedEnvelopeWithItsMessage) {
  const nlohmann::json base = {{"channel", "ops/a"}, {"payload_hex", "7b7d"}, {"key_id", "k"},
                               {"signature_hex", "0a0B"}};
  struct Case {
    const char* what;
    nlohmann::json patch;  // merged into the base; null values remove the key
    const char* message;
  };
  const Case cases[] = {
      {"channels disagree", {{"workspace", "ops/b"}}, "channel and legacy workspace fields disagree"},
      {"no channel", {{"channel", nullptr}}, "need channel (or legacy workspace)"},
      {"channel a number", {{"channel", 5}}, "need channel (or legacy workspace)"},
      {"no signature", {{"signature_hex", nullptr}}, "need payload_hex, key_id, signature_hex"},
      {"key id a number", {{"key_id", 1}}, "need payload_hex, key_id, signature_hex"},
      {"odd payload hex", {{"payload_hex", "7b7"}, {"scheme", 1}}, "bad hex"},
      {"non-hex signature", {{"signature_hex", "zz"}}, "bad hex"},
      {"scheme 1", {{"scheme", 1}}, "unknown signature scheme 1"},
      {"scheme 0", {{"scheme", 0}}, "unknown signature scheme 0"},
      {"passkey without client data", {{"scheme", 2}, {"authenticator_data_hex", "00"}},
       "a webauthn signature needs authenticator_data_hex and client_data_json_hex"},
      {"passkey with bad hex", {{"scheme", 2}, {"authenticator_data_hex", "0"}, {"client_data_json_hex", "00"}},
       "bad hex in the webauthn fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json envelope = base;
    // A merge patch replaces the members it names and keeps the rest, so each case states only
    // what differs from the base.
    envelope.merge_patch(c.patch);
    Result<Submission, std::string> decoded = decode_submission(envelope);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.message);
  }
  // An envelope that is no object is refused like one without a channel, instead of throwing.
  EXPECT_EQ(decode_submission(nlohmann::json::array()).error(), "need channel (or legacy workspace)");
}

// A channel that is not a string falls back to workspace, and the two may both be present if they
// are equal. A scheme given as text, as a negative number, as 2.0 or as null is ignored and the
// envelope still decodes, whereas the integers 0 and 1 are refused in the test above.
TEST(DecodeSubmission, TakesTheLegacyChannelAndPicksTheSchemeFromAnIntegerOnly) {
  struct Case {
    const char* what;
    nlohmann::json patch;
    std::string channel;
    std::optional<uint16_t> scheme;
  };
  const Case cases[] = {
      {"channel only", nlohmann::json::object(), "ops/a", std::nullopt},
      {"workspace only", {{"channel", nullptr}, {"workspace", "ops/w"}}, "ops/w", std::nullopt},
      {"channel a number beside workspace", {{"channel", 7}, {"workspace", "ops/w"}}, "ops/w", std::nullopt},
      {"both equal", {{"workspace", "ops/a"}}, "ops/a", std::nullopt},
      {"scheme as text", {{"scheme", "2"}}, "ops/a", std::nullopt},
      {"scheme negative", {{"scheme", -2}}, "ops/a", std::nullopt},
      {"scheme with a point", {{"scheme", 2.0}}, "ops/a", std::nullopt},
      {"scheme null", {{"scheme", nullptr}}, "ops/a", std::nullopt},
      {"passkey",
       {{"scheme", 2}, {"authenticator_data_hex", "AbCd"}, {"client_data_json_hex", ""}},
       "ops/a",
       uint16_t{2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hex is in mixed case to show that both cases decode: 7B7D gives the two bytes "{}".
    nlohmann::json envelope = {{"channel", "ops/a"}, {"payload_hex", "7B7D"}, {"key_id", "1e-k"},
                               {"signature_hex", "0a0b"}};
    if (!c.patch.is_null() && c.patch.contains("scheme") && c.patch["scheme"].is_null()) {
      envelope["scheme"] = nullptr;  // merge_patch would remove it
    } else {
      envelope.merge_patch(c.patch);
    }
    Result<Submission, std::string> decoded = decode_submission(envelope);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->channel, c.channel);
    EXPECT_EQ(decoded->payload, "{}");
    ASSERT_TRUE(decoded->author_sig);
    EXPECT_EQ(decoded->author_sig->key_id, "1e-k");
    EXPECT_EQ(decoded->author_sig->signature, "\x0a\x0b");
    EXPECT_EQ(decoded->author_sig->scheme, c.scheme);
    // The webauthn fields are filled only along with a scheme; for the other cases they stay
    // unset.
    EXPECT_EQ(decoded->author_sig->authenticator_data.has_value(), c.scheme.has_value());
    if (c.scheme) {
      EXPECT_EQ(*decoded->author_sig->authenticator_data, "\xab\xcd");
      // Comparing an optional with a string fails when the optional is unset, so this also proves
      // that empty hex counts as a field that was given.
      EXPECT_EQ(decoded->author_sig->client_data_json, std::string());
    }
    EXPECT_FALSE(decoded->author_sig->credential_key);
  }
}

// Decoding looks into the payload only to find a review that still needs reviewers. A payload that
// is no op, or is empty, does not fail the envelope; it just yields no review to assign.
TEST(DecodeSubmission, AsksForAssignmentOnlyForAReviewRequestNamingNoReviewers) {
  struct Case {
    const char* what;
    std::string payload_hex;
    std::optional<std::string> review;
  };
  const Case cases[] = {
      {"no reviewers", review_payload_hex({}), std::string("rev-1")},
      {"one reviewer", review_payload_hex({"ops/r"}), std::nullopt},
      {"not JSON", hex_lower("not json"), std::nullopt},
      {"empty payload", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty signature is accepted because it is present and valid hex; its content is not
    // judged at this stage.
    nlohmann::json envelope = {{"channel", "ops/a"}, {"payload_hex", c.payload_hex}, {"key_id", "k"},
                               {"signature_hex", ""}};
    Result<Submission, std::string> decoded = decode_submission(envelope);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->review_to_assign, c.review);
  }
}

}  // namespace
}  // namespace orvel
