// The local server supervision's pure rules: the runtime version rule, the handshake line, the
// pipes' line reading and what of it is logged, the stderr tail, the HTTP answer reading, the
// health script field and its comparison, the socket tables and whose listener is trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "sidecar/adopt.hpp"
#include "sidecar/io.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/port.hpp"
#include "sidecar/runtime.hpp"
#include "support/child_process.hpp"
#include "support/test_env.hpp"

namespace sorvane::sidecar {
namespace {

// Both major and minor must be present: "24" and "22" fail. Major 22 needs minor 13 or more, major
// 23 needs minor 4 or more, and 24 and above take any minor, so "30.1" passes. Leading v's, one
// plus and outer whitespace are accepted. A suffix after the patch is fine, but one directly after
// the minor ("22.13-rc") is not. An overflowing major fails.
TEST(NodeVersion, Table) {
  for (const char* ok : {"22.13.0", "22.13", "v22.13.0", "vv22.13.0", "23.4.0", "24.0.0", "30.1",
                         "22.13.0-rc", "+22.13", " 22.14.1\n", "22.99"}) {
    EXPECT_TRUE(node_version_ok(ok)) << ok;
  }
  for (const char* bad : {"22.12.9", "23.3.0", "21.99.0", "24", "22", "", "22.x", "22.13-rc",
                          "-24.0", "2 4.0", "99999999999.0", "20.11.0", "v", "."}) {
    EXPECT_FALSE(node_version_ok(bad)) << bad;
  }
}

// sidecar_port() is the reader that ends the process. It runs inside a child: " 8080 " comes back
// as 8080, while "0" prints the Zero text with the "[sorvane] " prefix and exits with status 1.
TEST(SidecarPortReader, ABadValueEndsTheProgramAfterSayingWhy) {
  auto ok = testing::run_in_child([] {
    testing::ScopedEnv v("SORVANE_SIDECAR_PORT", " 8080 ");
    return sidecar_port() == 8080 ? 0 : 1;
  });
  EXPECT_EQ(ok.exit_code, 0);
  auto bad = testing::run_in_child([] {
    testing::ScopedEnv v("SORVANE_SIDECAR_PORT", "0");
    (void)sidecar_port();
    return 0;  // not reached
  });
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.stderr_text,
            "[sorvane] SORVANE_SIDECAR_PORT=0 asks the OS to pick a port, which nothing downstream could "
            "then dial — refusing to start rather than silently using :41879\n");
}

TEST(NodeVersion, VerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\srv\\server.js").string(), "C:\\srv\\server.js");
  EXPECT_EQ(strip_verbatim_prefix("/opt/sorvane/server.js").string(), "/opt/sorvane/server.js");
}

// The trimmed line, with any \r removed, must start with the case-sensitive SORVANE_LISTENING
// marker. Text glued onto the marker still counts, and an ideographic space separates words. The
// first word starting with port= decides the result: its value may be 0 to 65535 with an optional
// plus. So port=0 yields 0 here, although the environment preflight refuses 0, and "12x" fails
// even though a valid port word follows it.
TEST(HandshakeLine, Table) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"SORVANE_LISTENING port=41879", 41879},
      {"   SORVANE_LISTENING port=41879  \r", 41879},
      {"SORVANE_LISTENING pid=12 port=41879 host=127.0.0.1", 41879},
      {"SORVANE_LISTENING port=+41879", 41879},
      {"SORVANE_LISTENINGX port=1", 1},
      {"SORVANE_LISTENING\u3000port=7", 7},
      {"SORVANE_LISTENING port=0", 0},
      {"SORVANE_LISTENING port=65535", 65535},
      {"SORVANE_LISTENING port=65536", std::nullopt},
      {"SORVANE_LISTENING port=abc", std::nullopt},
      {"SORVANE_LISTENING port=", std::nullopt},
      {"SORVANE_LISTENING port=-1", std::nullopt},
      {"SORVANE_LISTENING port=12x port=13", std::nullopt},  // the first port word decides
      {"SORVANE_LISTENING", std::nullopt},
      {"listening SORVANE_LISTENING port=1", std::nullopt},
      {"sorvane_listening port=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listening_line(c.line), c.port) << c.line;
}

// A pipe that hands out scripted chunks, then the end.
class ScriptedPipe final : public platform::PipeReader {
 public:
  explicit ScriptedPipe(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each read copies at most n bytes from the front chunk, so a chunk larger than the buffer is
  // handed out over several reads. A chunk is dropped once it is used up, End is returned when
  // none remain, and the deadline is ignored.
  Read read(char* buf, std::size_t n, std::optional<std::chrono::steady_clock::time_point>) override {
    if (chunks_.empty()) return {Status::End, 0, {}};
    std::string& c = chunks_.front();
    std::size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) chunks_.erase(chunks_.begin());
    return {Status::Data, k, {}};
  }

 private:
  std::vector<std::string> chunks_;
};

// Collects every line for_each_line delivers, so a test can compare the lines with how the input
// was split into chunks.
std::vector<std::string> lines_of(std::vector<std::string> chunks) {
  ScriptedPipe pipe(std::move(chunks));
  std::vector<std::string> out;
  for_each_line(pipe, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

// Lines join across chunk boundaries, so "c" then "d\n" gives "cd". Both \r\n and a \r split from
// its \n end one line. An empty line between two line feeds is kept, and text after the last line
// feed is delivered as a final line.
TEST(PipeLines, LineEndsSplitsAndTheLastUnterminatedLine) {
  EXPECT_EQ(lines_of({"a\r\nb\n", "c", "d\n\n", "tail"}),
            (std::vector<std::string>{"a", "b", "cd", "", "tail"}));
  EXPECT_EQ(lines_of({"x\r", "\ny\n"}), (std::vector<std::string>{"x", "y"}));
  // Bytes that are not UTF-8 do not end the reading: later lines still come.
  EXPECT_EQ(lines_of({"\xff\xfe bad\n", "good\n"}), (std::vector<std::string>{"\xff\xfe bad", "good"}));
}

TEST(PipeLines, AHugeLineWithoutLineFeedIsCappedNotHeld) {
  // The input is 1280 chunks of 8192 bytes, 10 MiB in total. The reader gives one line of exactly
  // kMaxLineBytes and then "after", so the overflow up to the line feed is dropped rather than
  // delivered as further lines.
  std::vector<std::string> chunks(10 * 128, std::string(8192, 'z'));  // 10 MiB, no line feed
  chunks.push_back("\nafter\n");
  auto lines = lines_of(std::move(chunks));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes);
  EXPECT_EQ(lines[1], "after");
}

TEST(PipeLines, WhatTheServerLogGets) {
  std::string long_line(1000, 'q');
  // The text is trimmed, including a trailing \r. Nothing left gives nullopt. Over 300 characters
  // the text is cut to 300 plus an ellipsis, counting characters rather than bytes: 301 "é" keep
  // 300 of them, which is 600 bytes, and exactly 300 'q' stay whole.
  EXPECT_EQ(server_log_text(long_line), std::string(300, 'q') + "…");
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "é";
  EXPECT_EQ(server_log_text(wide), wide.substr(0, 600) + "…");
  EXPECT_EQ(server_log_text(std::string(300, 'q')), std::string(300, 'q'));
  EXPECT_EQ(server_log_text("  \t "), std::nullopt);
  EXPECT_EQ(server_log_text(""), std::nullopt);
  EXPECT_EQ(server_log_text("  hello \r"), "hello");
}

TEST(StderrTailTest, KeepsTheLastTwentyAndJoinsTheLastN) {
  StderrTail tail;
  EXPECT_EQ(join_tail(tail, 5), "<none>");
  for (int i = 1; i <= 25; ++i) tail.push("line " + std::to_string(i));
  auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
  EXPECT_EQ(join_tail(tail, 3), "line 23 | line 24 | line 25");
  StderrTail two;
  two.push("  a ");
  two.push("b");
  EXPECT_EQ(join_tail(two, 5), "  a  | b");
}

TEST(LastWords, WithoutATailOrReader) {
  std::optional<ReaderHandle> none;
  EXPECT_EQ(child_last_words("node-that-does-not-exist", nullptr, none), "<none>");
  auto tail = std::make_shared<StderrTail>();
  tail->push("boom");
  // A runtime that cannot be asked for its version leaves the text as it is.
  EXPECT_EQ(child_last_words("/nonexistent/node", tail, none), "boom");
}

// The status is read from the first line; it is 0 when missing, non-numeric ("2OO" uses letter
// O's) or above 65535, and a plus is accepted. The body is whatever lies between the first blank
// line and the next one, and it is returned even when the status is 0. Chunked framing is left
// undecoded.
TEST(HttpAnswer, StatusAndBody) {
  struct Case {
    std::string answer;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", 200, "{\"ok\":true}"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\nbusy\r\n\r\nmore", 503, "busy"},
      {"HTTP/1.0 +204\n\r\n\r\n", 204, ""},
      {"", 0, ""},
      {"hello there", 0, ""},
      {"HTTP/1.1\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1 99999 Big\r\n\r\n", 0, ""},
      {"HTTP/1.1 2OO OK\r\n\r\nx", 0, "x"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "5\r\nhello\r\n0"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_answer(c.answer);
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.body, c.body) << c.answer;
  }
}

TEST(ScriptField, ReadAndCompared) {
  // The field is found only as "script":" with no space after the colon. It is copied up to the
  // first unescaped quote, and a backslash keeps the character after it, so \" gives a quote and
  // \n gives a plain n. An unclosed string gives nullopt, and with duplicate keys the first one
  // wins.
  EXPECT_EQ(health_script_field(R"({"ok":true,"script":"/srv/s/server.js"})"), "/srv/s/server.js");
  EXPECT_EQ(health_script_field(R"({"script":"C:\\srv\\a\"b"})"), "C:\\srv\\a\"b");
  EXPECT_EQ(health_script_field(R"({"script":"a\nb"})"), "anb");  // no escape decoding
  EXPECT_EQ(health_script_field(R"({"script": "/x"})"), std::nullopt);
  EXPECT_EQ(health_script_field(R"({"ok":true})"), std::nullopt);
  EXPECT_EQ(health_script_field(R"({"script":"/never/closed)"), std::nullopt);
  EXPECT_EQ(health_script_field(R"({"script":"first","script":"second"})"), "first");

  // Backslashes become slashes and trailing separators are dropped.
  EXPECT_EQ(normalize_script_path("\\srv\\s\\server.js\\\\"), "/srv/s/server.js");
  EXPECT_EQ(normalize_script_path("/srv/s///"), "/srv/s");

  const std::filesystem::path expected = "/srv/s/server.js";
  // Paths are compared after that normalisation and case-sensitively, and an empty path never
  // matches.
  EXPECT_TRUE(same_script_path("/srv/s/server.js", expected));
  EXPECT_TRUE(same_script_path("\\srv\\s\\server.js", expected));
  EXPECT_TRUE(same_script_path("/srv/s/server.js/", expected));
  EXPECT_FALSE(same_script_path("/SRV/s/server.js", expected));
  EXPECT_FALSE(same_script_path("", expected));
  EXPECT_FALSE(same_script_path("/srv/other/server.js", expected));
}

TEST(SocketTable, ListenersOnAPort) {
  // Real rows of the kernel's tables: 127.0.0.1:41879 listening (uid 1000), a connection whose
  // remote end is :41879, and a listener on another port; the IPv6 wildcard and ::1 listening.
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:A397 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:A397 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 0\n"
      "   3: garbage\n";
  // Only listening rows whose local port equals the asked port are kept. The header, the garbage
  // row, the connection whose remote end uses that port, and the listener on another port all give
  // nothing. Each result carries the address text, port, uid, inode and the IPv6 flag.
  auto l4 = platform::parse_tcp_table(v4, false, 41879);
  ASSERT_EQ(l4.size(), 1u);
  EXPECT_EQ(l4[0], (platform::TcpListener{"127.0.0.1", 41879, 1000, 4242, false}));

  std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:A397 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 777 1 0\n"
      "   1: 00000000000000000000000001000000:A397 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 778 1 0\n"
      "   2: 0000000000000000FFFF00000100007F:A397 0000000000000000FFFF00000100007F:C000 01 00000000:00000000 00:00000000 00000000  1000        0 779 1 0\n";
  // With true, the 32-digit addresses are read as IPv6: the all-zero row becomes "::" and the
  // second row becomes "::1". The connection row using the mapped form is not a listener and is
  // left out.
  auto l6 = platform::parse_tcp_table(v6, true, 41879);
  ASSERT_EQ(l6.size(), 2u);
  EXPECT_EQ(l6[0], (platform::TcpListener{"::", 41879, 1001, 777, true}));
  EXPECT_EQ(l6[1].local_address, "::1");
  EXPECT_TRUE(platform::parse_tcp_table(v6, true, 80).empty());
}

TEST(ListenerOwner, OnlyThisUsersSocketHeldByThisUsersProcess) {
  using platform::TcpListener;
  const std::uint32_t me = 1000;
  TcpListener mine{"127.0.0.1", 41879, me, 1, false};
  TcpListener theirs{"::", 41879, 1001, 2, true};
  // The struct is {listeners, holder pid, holder uid}. The result is nullopt only when every
  // listener belongs to us and a holder of our uid is known. Listener uids are checked before the
  // holder, as the third case shows. A holder pid with no uid counts as gone, and no listeners at
  // all gets its own reason.
  EXPECT_EQ(foreign_listener_reason({{mine}, 55u, me}, me), std::nullopt);
  EXPECT_EQ(foreign_listener_reason({{mine, theirs}, 55u, me}, me),
            "socket :::41879 belongs to uid 1001");
  EXPECT_EQ(foreign_listener_reason({{theirs}, std::nullopt, std::nullopt}, me),
            "socket :::41879 belongs to uid 1001");
  EXPECT_EQ(foreign_listener_reason({{mine}, std::nullopt, std::nullopt}, me),
            "no process of this user holds the socket");
  EXPECT_EQ(foreign_listener_reason({{mine}, 55u, 0u}, me), "the holder pid=55 runs as uid 0");
  EXPECT_EQ(foreign_listener_reason({{mine}, 55u, std::nullopt}, me), "the holder pid=55 is gone");
  EXPECT_EQ(foreign_listener_reason({}, me), "no listening socket is visible");
}

TEST(NodeImage, NodeWithOrWithoutItsVersionAndNothingElse) {
  // The name "node" is accepted in any case, either bare or followed by a version: digit groups
  // joined by single dots, with at most one hyphen in front. "nodejs" is accepted only bare.
  // Trailing dots, doubled separators, letters, underscores, spaces and extensions are all
  // refused.
  for (const char* yes : {"node", "nodejs", "NODE", "Node", "NodeJS", "node22", "node-22", "node22.13",
                          "node-22.13.1", "node24", "NODE-23.4"}) {
    EXPECT_TRUE(is_node_image(yes)) << yes;
  }
  for (const char* no : {"nodemon", "mynode-app", "node.exe", "", "sidecar_peer", "node ", "node-gyp", "noded",
                         "node-", "node--22", "node22.", "node.22", "node22..13", "node-22-1", "node22a",
                         "node_22", "nodejs22", "node 22", "nod", "xnode22"}) {
    EXPECT_FALSE(is_node_image(no)) << no;
  }
}

// The program dials 127.0.0.1: a listener there, at a wildcard or at the mapped form of that
// address can take the connection; one at another loopback address cannot.
TEST(DialReach, TheDialledAddressAndTheWildcardsOnly) {
  struct Case {
    const char* bound;
    bool ipv6;
    bool reached;
  } cases[] = {
      {"127.0.0.1", false, true},         {"0.0.0.0", false, true},        {"127.0.0.2", false, false},
      {"10.0.0.5", false, false},         {"::", true, true},              {"::ffff:127.0.0.1", true, true},
      {"::ffff:0.0.0.0", true, true},     {"::1", true, false},            {"::ffff:127.0.0.2", true, false},
      {"fe80::1", true, false},           {"::ffff:10.0.0.5", true, false},
  };
  for (const auto& c : cases) {
    platform::TcpListener l{c.bound, 41879, 1001, 7, c.ipv6};
    EXPECT_EQ(dial_reaches(l, "127.0.0.1"), c.reached) << c.bound;
  }
  // An IPv6 wildcard set to take IPv6 connections only cannot take an IPv4 dial.
  EXPECT_FALSE(dial_reaches({"::", 1, 0, 1, true, true}, "127.0.0.1"));
  EXPECT_TRUE(dial_reaches({"::", 1, 0, 1, true, false}, "127.0.0.1"));
  // The IPv6-only flag, the sixth field, does not stop an IPv6 dial at the wildcard.
  EXPECT_TRUE(dial_reaches({"::", 1, 0, 1, true, true}, "::1"));
  // An IPv6 dial is reached by its own address and the IPv6 wildcard, never by IPv4 listeners.
  EXPECT_TRUE(dial_reaches({"::1", 1, 0, 1, true}, "::1"));
  EXPECT_TRUE(dial_reaches({"::", 1, 0, 1, true}, "::1"));
  EXPECT_FALSE(dial_reaches({"0.0.0.0", 1, 0, 1, false}, "::1"));
  EXPECT_FALSE(dial_reaches({"127.0.0.1", 1, 0, 1, false}, "::1"));
  // A name instead of an address: nothing can be ruled out.
  EXPECT_TRUE(dial_reaches({"127.0.0.2", 1, 0, 1, false}, "localhost"));
}

}  // namespace
}  // namespace sorvane::sidecar
