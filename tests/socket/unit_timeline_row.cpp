// Timeline rows of inject requests: golden rows and their log lines, row ids, payload fields of
// the wrong type, the status rule, picture rows and the answer without a result.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "socket/timeline_row.hpp"
#include "support/forensic_capture.hpp"

namespace sorvane::socket {
namespace {

// Serves as the wall-clock reading: bare rows take their created_at from it, and local ids start
// with it.
constexpr std::int64_t kNow = 1'714'552'200'123;  // 2024-05-01T08:30:00.123Z

// The emit hook records every event, and the keep hook records id|base64|mime and reports success.
// The clock's wall time is pinned to kNow and its sleep does nothing.
struct RowFixture : ::testing::Test {
  std::vector<std::pair<std::string, Json>> emitted;
  EmitHook emit = [this](const std::string& event, const Json& payload) {
    emitted.emplace_back(event, payload);
  };
  std::shared_ptr<const Clock> clock = std::make_shared<const Clock>(
      Clock{[] { return Instant{}; }, [] { return kNow; }, [](std::chrono::milliseconds) {}});
  std::vector<std::string> kept;
  KeepRowPictureFn keep = [this](std::string_view id, std::string_view b64, std::string_view mime) {
    kept.push_back(fmt::format("{}|{}|{}", id, b64, mime));
    return true;
  };

  static InjectRequest request(std::string text, std::optional<std::string> request_id = {},
                               std::optional<std::string> entry_id = {}) {
    InjectRequest r;
    r.text = std::move(text);
    r.request_id = std::move(request_id);
    r.entry_id = std::move(entry_id);
    return r;
  }
  // Each mint must return the result unchanged and emit exactly one history-updated event tagged
  // lan, whose item id equals the returned id.
  Json mint(const Json& payload, const InjectRequest& req,
            const Json& result = Json{{"ok", true}, {"mode", "clipboard"}}) {
    emitted.clear();
    auto answer = mint_inject_row(emit, Channel::lan, payload, req, result, keep, clock);
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->second, result);
    EXPECT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted.at(0).first, "sorvane://history-updated");
    EXPECT_EQ(emitted.at(0).second.at("channel"), "lan");
    EXPECT_EQ(emitted.at(0).second.at("item").at("id"), answer->first);
    return emitted.at(0).second.at("item");
  }
};

TEST_F(RowFixture, GoldenRowFromAFullPayload) {
  testing::ForensicCapture log;
  const Json payload{{"text", "hello"},
                     {"request_id", "abc"},
                     {"entry_id", "e9"},
                     {"mode", "translate"},
                     {"created_at", "2020-01-01T00:00:00Z"},
                     {"source_text", "bonjour"},
                     {"device_label", "Pixel"},
                     {"duration_ms", 0},
                     {"entry_type", "transcript"}};
  // The id is "req:" plus request_id. updated_at copies created_at, and ok true gives status
  // injected.
  Json row = mint(payload, request("hello", "abc", "e9"));
  EXPECT_EQ(row.dump(),
            R"({"created_at":"2020-01-01T00:00:00Z","device_label":"Pixel","duration_ms":0,)"
            R"("edited":false,"entry_type":"transcript","id":"req:abc","mode":"translate",)"
            R"("output_text":"hello","source_text":"bonjour","status":"injected",)"
            R"("updated_at":"2020-01-01T00:00:00Z"})");
  // The emitted payload carries the channel beside the row under "item".
  EXPECT_EQ(emitted[0].second.dump().substr(0, 26), R"({"channel":"lan","item":{")");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[timeline] row minted id=req:abc id_from=request_id channel=lan status=injected "
                "source=stt entry_type=transcript chars=5 source_text=7chars gaps=[]"});
}

TEST_F(RowFixture, GoldenRowFromABarePayloadWithItsGapNotes) {
  testing::ForensicCapture log;
  auto req = request("你好 world", std::nullopt, "e1");
  Json row = mint(Json{{"text", "你好 world"}, {"mode", "Realtime"}, {"duration_ms", 1500.5}}, req,
                  Json{{"ok", false}, {"mode", "sendinput"}});
  // entry_id supplies the id. Time comes from kNow, the mode is lowercased, the fractional
  // duration is dropped, and ok false with sendinput gives failed.
  EXPECT_EQ(row.dump(),
            R"({"created_at":"2024-05-01T08:30:00.123Z","edited":false,)"
            R"("entry_type":"transcript","id":"e1","mode":"realtime","output_text":"你好 world",)"
            R"("source_text":null,"status":"failed","updated_at":"2024-05-01T08:30:00.123Z"})");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[timeline] row minted id=e1 id_from=entry_id channel=lan status=failed source=stt "
                "entry_type=transcript chars=8 source_text=absent gaps=[created_at→received_at, "
                "mode→realtime(guess), device_label→none(row cannot name its phone), "
                "request_id→absent(row addressed by entry_id: a RE-DELIVERY of this content would "
                "land on THIS row instead of adding one — RV-72)]"});
}

// Without request_id or entry_id the id is "local:<kNow>-<n>". n rises by one per row even when
// the milliseconds do not change.
TEST_F(RowFixture, LocalIdsCountUpWhateverTheirMilliseconds) {
  testing::ForensicCapture log;
  std::string first = mint(Json::object(), request("a")).at("id");
  std::string second = mint(Json::object(), request("b")).at("id");
  const std::string prefix = fmt::format("local:{}-", kNow);
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  ASSERT_EQ(second.rfind(prefix, 0), 0u);
  EXPECT_EQ(std::stoull(second.substr(prefix.size())),
            std::stoull(first.substr(prefix.size())) + 1);
  EXPECT_TRUE(
      log.contains("request_id+entry_id→absent(local-only address: nothing can name this "
                   "row again)"));
}

TEST_F(RowFixture, PayloadFieldsOfTheWrongTypeReadAsAbsent) {
  struct Case {
    const char* name;
    Json payload;
    Json expect_source_text;
    const char* log_word;
    bool duration_kept;
  };
  // Empty or null source_text becomes null and logs null; a non-string logs absent. Negative or
  // string durations are dropped, while the largest unsigned value is kept. A non-object payload
  // yields defaults, with mode realtime.
  const Case cases[] = {
      {"empty source_text", Json{{"source_text", ""}}, nullptr, "source_text=null", false},
      {"null source_text", Json{{"source_text", nullptr}}, nullptr, "source_text=null", false},
      {"numeric source_text", Json{{"source_text", 3}}, nullptr, "source_text=absent", false},
      {"negative duration", Json{{"duration_ms", -3}}, nullptr, "source_text=absent", false},
      {"string duration", Json{{"duration_ms", "12"}}, nullptr, "source_text=absent", false},
      {"large duration", Json{{"duration_ms", 18446744073709551615ull}}, nullptr,
       "source_text=absent", true},
      {"not an object", Json::array(), nullptr, "source_text=absent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ForensicCapture log;
    Json row = mint(c.payload, request("x", "id"));
    EXPECT_EQ(row.at("source_text"), c.expect_source_text);
    EXPECT_EQ(row.contains("duration_ms"), c.duration_kept);
    EXPECT_EQ(row.at("mode"), "realtime");
    EXPECT_TRUE(log.contains(c.log_word));
  }
  // An empty created_at falls back to kNow, and a non-string device_label is omitted.
  Json odd{{"created_at", ""}, {"device_label", 5}, {"mode", "organize"}, {"thumb_b64", "!!"}};
  Json row = mint(odd, request("x", "id"));
  EXPECT_EQ(row.at("created_at"), "2024-05-01T08:30:00.123Z");
  EXPECT_FALSE(row.contains("device_label"));
  EXPECT_EQ(row.at("mode"), "organize");
  EXPECT_EQ(row.at("thumb_b64"), "!!");  // passed on unchecked
}

TEST_F(RowFixture, StatusRule) {
  struct Case {
    Json result;
    const char* status;
  };
  // ok must be the boolean true. With ok true, the uncertain-submission error downgrades the row
  // to cached. With ok false, only mode cached avoids failed, and a non-object result always
  // fails.
  const Case cases[] = {
      {Json{{"ok", true}, {"error", "INJECT_SUBMISSION_UNCERTAIN"}}, "cached"},
      {Json{{"ok", true}, {"mode", "sendinput"}}, "injected"},
      {Json{{"ok", false}, {"mode", "cached"}}, "cached"},
      {Json{{"ok", false}, {"mode", "sendinput"}}, "failed"},
      {Json{{"ok", "true"}, {"mode", "clipboard"}}, "failed"},
      {Json("not an object"), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(mint(Json::object(), request("x", "id"), c.result).at("status"), c.status);
  }
}

TEST_F(RowFixture, PictureRows) {
  auto picture = request("photo", "p1");
  picture.source = "image";
  picture.image_b64 = "iVBORw0KGgo=";
  picture.image_mime = "image/png";
  // An image request marks the row image and sets full_image once the keep hook stores the picture
  // under the row id.
  Json row = mint(Json{{"entry_caption", "a cat"}, {"thumb_b64", "AAAA"}}, picture);
  EXPECT_EQ(row.at("entry_type"), "image");
  EXPECT_EQ(row.at("full_image"), true);
  EXPECT_EQ(row.at("output_text"), "photo");  // the caption counts only with entry_type image
  EXPECT_EQ(kept, std::vector<std::string>{"req:p1|iVBORw0KGgo=|image/png"});

  // A payload that calls itself a picture on a text request keeps nothing and says so.
  testing::ForensicCapture log;
  kept.clear();
  // A payload claiming a picture on a text request takes its caption as output_text, but calls
  // keep on nothing and sets no full_image.
  row = mint(Json{{"entry_type", "image"}, {"entry_caption", "a dog"}}, request("t", "p2"));
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(row.contains("full_image"));
  EXPECT_EQ(row.at("output_text"), "a dog");
  EXPECT_TRUE(log.contains(
      "thumb_b64→absent(image row has no preview — it cannot be recognised), "
      "full_image→absent(picture not kept — opening the full image falls back to the thumbnail)]"));

  // A store that could not keep it: no key, the note.
  keep = [](std::string_view, std::string_view, std::string_view) { return false; };
  // When the store reports failure, full_image is left out.
  row = mint(Json::object(), picture);
  EXPECT_FALSE(row.contains("full_image"));
}

TEST_F(RowFixture, NoResultNoRow) {
  testing::ForensicCapture log;
  // No result means a deduplicated request: nothing is emitted, and the log quotes request_id with
  // its quote escaped, or None when there is none.
  EXPECT_FALSE(mint_inject_row(emit, Channel::cloud, Json::object(), request("x", "r\"1"),
                               std::nullopt, keep, clock));
  EXPECT_FALSE(mint_inject_row(emit, Channel::cloud, Json::object(), request("x"), std::nullopt,
                               keep, clock));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[inject] inject:request DEDUPED as a duplicate (request_id=Some(\"r\\\"1\")) — no "
                "result frame and NO TIMELINE ROW by design (ruling 2: one inject:result ⇔ one "
                "row); if this was NOT a duplicate the phone's watchdog will report \"the PC did "
                "not respond\"",
                "[inject] inject:request DEDUPED as a duplicate (request_id=None) — no result "
                "frame and NO TIMELINE ROW by design (ruling 2: one inject:result ⇔ one row); if "
                "this was NOT a duplicate the phone's watchdog will report \"the PC did not "
                "respond\""}));

  // Without an emit the row is still logged and the answer returned.
  auto answer = mint_inject_row({}, Channel::cloud, Json::object(), request("x", "r2"),
                                Json{{"ok", true}}, keep, clock);
  // With an empty emit hook, the row is still minted and logged and its id returned.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "req:r2");
  EXPECT_TRUE(log.contains("row minted id=req:r2 id_from=request_id channel=cloud"));
}

TEST(ChannelTaggedPayload, ObjectsOnly) {
  // An object's channel is overwritten with the given one; a non-object gives nothing.
  EXPECT_EQ(channel_tagged_payload(Json{{"channel", "x"}, {"a", 1}}, Channel::cloud),
            (Json{{"channel", "cloud"}, {"a", 1}}));
  EXPECT_FALSE(channel_tagged_payload(Json("s"), Channel::lan));
  EXPECT_EQ(allowed_string_field(Json("image"), {"transcript", "image"}), "image");
  // The value must be a string on the allowed list, so empty text and numbers are refused.
  EXPECT_FALSE(allowed_string_field(Json(""), {"transcript", "image"}));
  EXPECT_FALSE(allowed_string_field(Json(1), {"transcript", "image"}));
}

}  // namespace
}  // namespace sorvane::socket
