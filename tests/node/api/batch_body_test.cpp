// The submit-batch body's direct reader: whatever it takes, the general JSON
// reader reads to the same elements; whatever it leaves, the general reader
// answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/batch_body.h"
#include "node/api/submission.h"

namespace orvel {
namespace {

// The same outcome: the same refusal text, or the same submission.
void expect_same(const Result<Submission, std::string>& direct, const Result<Submission, std::string>& general) {
  ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(general));
  if (!direct) {
    EXPECT_EQ(direct.error(), general.error());
    return;
  }
  EXPECT_EQ(direct->channel, general->channel);
  EXPECT_EQ(direct->payload, general->payload);
  EXPECT_EQ(direct->author_sig, general->author_sig);
  EXPECT_EQ(direct->review_to_assign, general->review_to_assign);
}

// When the direct reader takes `body`, the general reader takes it too, as
// an object whose one member is an `ops` array of as many elements, each
// decoding alike. Whether it was taken.
bool check_against_general(const std::string& body, size_t limit) {
  std::optional<std::vector<EnvelopeFields>> plain = read_plain_batch(body, limit);
  if (!plain) return false;
  nlohmann::json general = nlohmann::json::parse(body, nullptr, false);
  EXPECT_FALSE(general.is_discarded()) << body;
  if (general.is_discarded()) return true;
  EXPECT_TRUE(general.is_object() && general.size() == 1 && general.contains("ops") && general["ops"].is_array())
      << body;
  const nlohmann::json& ops = general["ops"];
  EXPECT_LE(plain->size(), limit) << body;
  EXPECT_EQ(plain->size(), ops.size()) << body;
  for (size_t i = 0; i < plain->size() && i < ops.size(); ++i) {
    SCOPED_TRACE(body);
    expect_same(decode_envelope((*plain)[i]), decode_submission(ops[i]));
  }
  return true;
}

const std::string kEnvelope =
    R"({"channel":"ops/a","payload_hex":"7b7d","key_id":"1e-k","signature_hex":"0a0b"})";

TEST(PlainBatch, TakesOnlyWhatTheGeneralReaderReadsAlike) {
  struct Case {
    const char* what;
    std::string body;
    bool plain;
  };
  const std::string two = R"({"ops":[)" + kEnvelope + "," + kEnvelope + "]}";
  const Case cases[] = {
      {"two envelopes", two, true},
      {"no envelopes", R"({"ops":[]})", true},
      {"an empty envelope", R"({"ops":[{}]})", true},
      {"white space between every token", " \t{ \"ops\" :\r\n[ { \"channel\" : \"c\" , \"key_id\" : \"k\" } ] } \n", true},
      {"the legacy channel, disagreeing", R"({"ops":[{"channel":"a","workspace":"b"}]})", true},
      {"bad hex", R"({"ops":[{"channel":"a","payload_hex":"7","key_id":"k","signature_hex":"00"}]})", true},
      {"a passkey's scheme", R"({"ops":[{"channel":"a","scheme":2}]})", false},
      {"another member", R"({"ops":[{"channel":"a","note":"x"}]})", false},
      {"a member repeated", R"({"ops":[{"channel":"a","channel":"b"}]})", false},
      {"a text that is a number", R"({"ops":[{"channel":5}]})", false},
      {"an escape", R"({"ops":[{"channel":"ops\/a"}]})", false},
      {"a byte beyond ASCII", "{\"ops\":[{\"channel\":\"\xc3\xa9\"}]}", false},
      {"invalid UTF-8", "{\"ops\":[{\"channel\":\"\xff\"}]}", false},
      {"a control character", "{\"ops\":[{\"channel\":\"a\tb\"}]}", false},
      {"an element that is not an object", R"({"ops":[[]]})", false},
      {"ops not an array", R"({"ops":{}})", false},
      {"another top-level member", R"({"ops":[],"x":1})", false},
      {"ops repeated", R"({"ops":[],"ops":[]})", false},
      {"a trailing comma", R"({"ops":[{},]})", false},
      {"trailing characters", R"({"ops":[]} x)", false},
      {"a byte order mark", "\xef\xbb\xbf{\"ops\":[]}", false},
      {"cut short", R"({"ops":[{"channel":"a")", false},
      {"an array at the top", R"([])", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_against_general(c.body, 256), c.plain);
  }
  // The limit's refusal is the general path's: one over it is left alone.
  EXPECT_TRUE(check_against_general(two, 2));
  EXPECT_FALSE(check_against_general(two, 1));
  EXPECT_FALSE(check_against_general(R"({"ops":[{}]})", 0));
  EXPECT_TRUE(check_against_general(R"({"ops":[]})", 0));
}

// Every body one edit away from a plain one: whatever the direct reader
// still takes must read alike under the general reader.
TEST(PlainBatch, EveryOneByteEditIsReadAlikeOrLeftAlone) {
  const std::string body = R"({"ops":[)" + kEnvelope + R"(,{"workspace":"w","key_id":"k"}]})";
  ASSERT_TRUE(check_against_general(body, 256));
  static constexpr char kReplacements[] = "\"\\,:{}[] x0\t\x7f\x80\x01";
  const std::string replacements(kReplacements, sizeof kReplacements - 1);
  size_t taken = 0;
  for (size_t at = 0; at < body.size(); ++at) {
    std::string cut = body;
    cut.erase(at, 1);
    taken += check_against_general(cut, 256);
    for (char r : replacements) {
      std::string changed = body;
      changed[at] = r;
      taken += check_against_general(changed, 256);
      std::string inserted = body;
      inserted.insert(at, 1, r);
      taken += check_against_general(inserted, 256);
    }
  }
  // Edits inside the texts keep the body plain; the check above ran on them.
  EXPECT_GT(taken, 100u);
}

}  // namespace
}  // namespace orvel
