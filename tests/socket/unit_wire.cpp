// Wire payloads: the exact bodies sent (sorted keys) and the readers on well-formed and
// malformed input.
#include <gtest/gtest.h>

#include "socket/wire.hpp"

namespace sorvane::socket {
namespace {

using util::Json;

Json parse(const char* s) { return Json::parse(s); }

TEST(WireBuilders, GoldenBodiesWithSortedKeys) {
  struct Case {
    const char* name;
    Json body;
    const char* golden;
  };
  InjectRequest req;
  req.request_id = "r1";
  req.entry_id = "e1";
  const Case cases[] = {
      {"register", register_payload("Desk", "pc-1", std::string(" pc-00ff \t")),
       R"({"client":"app","client_instance_id":"pc-1","client_version":"0.3.119","device_name":"Desk","machine_uid":"pc-00ff","target_caps":{"image":true}})"},
      {"register without uid", register_payload("Desk", "pc-1", std::nullopt),
       R"({"client":"app","client_instance_id":"pc-1","client_version":"0.3.119","device_name":"Desk","target_caps":{"image":true}})"},
      {"register blank uid", register_payload("Desk", "pc-1", std::string("   ")),
       R"({"client":"app","client_instance_id":"pc-1","client_version":"0.3.119","device_name":"Desk","target_caps":{"image":true}})"},
      {"reconnect", reconnect_payload("tok", "pc-1", std::string("pc-ab")),
       R"({"client":"app","client_instance_id":"pc-1","client_version":"0.3.119","machine_uid":"pc-ab","target_caps":{"image":true},"token":"tok"})"},
      {"heartbeat", heartbeat_payload(1700000000123), R"({"ts":1700000000123})"},
      {"heartbeat negative", heartbeat_payload(-5), R"({"ts":-5})"},
      {"focus", focus_state_payload("Doc — 世界", "gedit"),
       R"({"process_name":"gedit","window_title":"Doc — 世界"})"},
      {"pong", sys_pong_payload("n-1"), R"({"nonce":"n-1","ok":true})"},
      {"setting", setting_update_payload("a.b", parse(R"({"z":1,"a":[true,null]})"), std::string("t1")),
       R"({"key":"a.b","updated_at":"t1","value":{"a":[true,null],"z":1}})"},
      {"setting without stamp", setting_update_payload("k", Json(3), std::nullopt),
       R"({"key":"k","value":3})"},
      {"pc name", pc_name_setting_payload(" Desk "),
       R"({"key":"device.pc_name","value":{"pc_name":" Desk "}})"},
      {"busy", busy_release_payload("m1"), R"({"mobile_id":"m1","reason":"busy"})"},
      {"release", release_mobile_payload("m1", false), R"({"mobile_id":"m1"})"},
      {"release revoke", release_mobile_payload("m1", true), R"({"mobile_id":"m1","revoke":true})"},
      {"inject result full",
       inject_result_payload(true, "sendinput", std::nullopt, ResultTarget{"Doc", "gedit"},
                             "1700000000000", req, FocusReport{std::string("Doc"), "gedit", std::string("editable")}),
       R"({"entry_id":"e1","focus_evidence":"editable","focus_window":{"process_name":"gedit","window_title":"Doc"},"inject_target":{"injected_at":"1700000000000","process_name":"gedit","window_title":"Doc"},"mode":"sendinput","ok":true,"request_id":"r1","target_window":"Doc"})"},
      {"not primary refusal",
       inject_result_payload(false, "sendinput", std::string("INJECT_NOT_PRIMARY"), std::nullopt, "",
                             InjectRequest{}, FocusReport{}),
       R"({"error":"INJECT_NOT_PRIMARY","mode":"sendinput","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body.dump(), c.golden) << c.name;
}

TEST(WireBuilders, InjectResultPresenceRules) {
  InjectRequest none;
  // ok false with a target: neither target key.
  auto refused = inject_result_payload(false, "clipboard", std::string("INJECT_X"),
                                       ResultTarget{"Doc", "gedit"}, "17", none, FocusReport{});
  EXPECT_FALSE(refused.contains("target_window"));
  EXPECT_FALSE(refused.contains("inject_target"));
  // Empty title but an app name: inject_target with an empty title, no target_window.
  auto untitled = inject_result_payload(true, "sendinput", std::nullopt, ResultTarget{"", "xterm"},
                                        "17", none, FocusReport{});
  EXPECT_FALSE(untitled.contains("target_window"));
  EXPECT_EQ(untitled["inject_target"]["window_title"], "");
  // Empty injected_at or empty app: no inject_target.
  EXPECT_FALSE(inject_result_payload(true, "sendinput", std::nullopt, ResultTarget{"Doc", "gedit"},
                                     "", none, FocusReport{})
                   .contains("inject_target"));
  EXPECT_FALSE(inject_result_payload(true, "sendinput", std::nullopt, ResultTarget{"Doc", ""},
                                     "17", none, FocusReport{})
                   .contains("inject_target"));
  // Focus with an empty app: no focus_window but the evidence stays, even an empty one.
  auto focus = inject_result_payload(true, "cached", std::nullopt, std::nullopt, "", none,
                                     FocusReport{std::string("T"), "", std::string("")});
  EXPECT_FALSE(focus.contains("focus_window"));
  EXPECT_EQ(focus["focus_evidence"], "");
  // An empty focus title counts as given.
  auto empty_title = inject_result_payload(true, "cached", std::nullopt, std::nullopt, "", none,
                                           FocusReport{std::string(""), "app", std::nullopt});
  EXPECT_EQ(empty_title["focus_window"]["window_title"], "");
  EXPECT_FALSE(empty_title.contains("focus_evidence"));
  // An empty error writes no key.
  EXPECT_FALSE(inject_result_payload(false, "sendinput", std::string(""), std::nullopt, "", none,
                                     FocusReport{})
                   .contains("error"));
}

TEST(WireBuilders, AddersLeaveNonObjectsAlone) {
  Json arr = Json::array();
  add_client_caps(arr);
  add_machine_uid(arr, std::string("pc-1"));
  EXPECT_EQ(arr.dump(), "[]");
  Json s = "x";
  add_client_caps(s);
  EXPECT_EQ(s.dump(), "\"x\"");
}

TEST(WireReaders, Pcid) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"pcid":"012345678"})", "012345678"},
      {R"({"pcid":"01234567"})", std::nullopt},
      {R"({"pcid":"0123456789"})", std::nullopt},
      {R"({"pcid":"01234a678"})", std::nullopt},
      {R"({"pcid":"12345678 "})", std::nullopt},
      {R"({"pcid":123456789})", std::nullopt},
      {R"({"pcid":"１２３４５６７８９"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["012345678"])", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(read_pcid(parse(body)), want) << body;
}

TEST(WireReaders, IdentityAck) {
  EXPECT_EQ(read_identity_ack(parse(R"({"token":"t","pc_id":"p","room_uuid":"r","x":1})")),
            (IdentityAck{"t", "p", "r"}));
  EXPECT_EQ(read_identity_ack(parse(R"({"token":"","pc_id":null,"room_uuid":5})")), IdentityAck{});
  EXPECT_EQ(read_identity_ack(parse(R"("token")")), IdentityAck{});
  EXPECT_EQ(read_identity_ack(parse(R"({"room_uuid":"r"})")),
            (IdentityAck{std::nullopt, std::nullopt, "r"}));
}

TEST(WireReaders, InjectRequestFields) {
  auto minimal = read_inject_request(parse(R"({"text":""})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, InjectRequest{});

  auto full = read_inject_request(parse(
      R"({"text":"hi","source":"image","request_id":"r","entry_id":"e","image_b64":"AAA=","image_mime":"image/png","inject_origin":"deferred","other":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "hi");
  EXPECT_EQ(full->source, "image");
  EXPECT_EQ(full->request_id, "r");
  EXPECT_EQ(full->entry_id, "e");
  EXPECT_EQ(full->image_b64, "AAA=");
  EXPECT_EQ(full->image_mime, "image/png");
  EXPECT_TRUE(full->deferred);
  EXPECT_TRUE(full->has_inject_origin);

  // source: an empty string is kept, a number falls back to "stt".
  EXPECT_EQ(read_inject_request(parse(R"({"text":"a","source":""})"))->source, "");
  EXPECT_EQ(read_inject_request(parse(R"({"text":"a","source":7})"))->source, "stt");
  // Empty ids read as absent.
  auto empty_ids = read_inject_request(parse(R"({"text":"a","request_id":"","entry_id":"","image_b64":""})"));
  EXPECT_FALSE(empty_ids->request_id);
  EXPECT_FALSE(empty_ids->entry_id);
  EXPECT_FALSE(empty_ids->image_b64);
  EXPECT_FALSE(inject_result_payload(true, "sendinput", std::nullopt, std::nullopt, "", *empty_ids,
                                     FocusReport{})
                   .contains("request_id"));
}

TEST(WireReaders, InjectOriginFlags) {
  struct Case {
    const char* origin;
    bool has;
    bool deferred;
  };
  const Case cases[] = {
      {R"("deferred")", true, true},   {R"("Deferred")", true, false},
      {R"("deferred ")", true, false}, {R"("live")", true, false},
      {R"("")", true, false},          {"null", false, false},
      {"3", false, false},
  };
  for (const auto& c : cases) {
    auto req = read_inject_request(parse((std::string(R"({"text":"a","inject_origin":)") + c.origin + "}").c_str()));
    ASSERT_TRUE(req) << c.origin;
    EXPECT_EQ(req->has_inject_origin, c.has) << c.origin;
    EXPECT_EQ(req->deferred, c.deferred) << c.origin;
  }
}

TEST(WireReaders, UnreadableInjectRequests) {
  for (const char* body : {R"({})", R"({"text":null})", R"({"text":5})", R"({"text":["a"]})",
                           R"("text")", "null", R"([{"text":"a"}])"}) {
    EXPECT_FALSE(read_inject_request(parse(body))) << body;
  }
}

TEST(WireReaders, MobilesAck) {
  EXPECT_EQ(read_mobiles_ack(parse(R"({"mobiles":[]})")), Json::array());
  EXPECT_FALSE(read_mobiles_ack(parse(R"({"mobiles":{}})")));
  EXPECT_FALSE(read_mobiles_ack(parse(R"({})")));
  EXPECT_FALSE(read_mobiles_ack(parse(R"([])")));

  auto rows = read_mobiles_ack(parse(
      R"({"mobiles":[{"pairing_id":"p1","mobile_name":"Pixel","paired_at":"2024","last_seen_at":"2025","online":true,"device_uid":"d","client":"ios","extra":1},
                     {"pairing_id":3,"online":"yes","device_uid":9,"last_seen_at":null},
                     "junk"]})"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->dump(),
            R"([{"client":"ios","device_uid":"d","last_seen_at":"2025","mobile_name":"Pixel","online":true,"paired_at":"2024","pairing_id":"p1"},)"
            R"({"client":null,"device_uid":null,"last_seen_at":null,"mobile_name":"","online":false,"paired_at":"","pairing_id":""},)"
            R"({"client":null,"device_uid":null,"last_seen_at":null,"mobile_name":"","online":false,"paired_at":"","pairing_id":""}])");
}

}  // namespace
}  // namespace sorvane::socket
