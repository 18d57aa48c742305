// The pure parts of browser sign-in: the exchange address, the drawn state, the request line and
// query reading, the callback's judgement (method, path, window, state, one-time value), the
// result pages (escaping, console link, the inline script's hash in the policy), the HTTP answer
// and the sign-in state's generations.
#include <gtest/gtest.h>

#include <set>

#include "bridge/args.hpp"
#include "cloud/browser_signin.hpp"
#include "cloud/signin_listener.hpp"
#include "cloud/signin_page.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {
namespace {

// The rows show how exchange_url treats its input. It trims surrounding whitespace, including the
// non-breaking and ideographic spaces in the third row, and drops trailing slashes. It keeps
// scheme and host case as written, and appends "/api/auth/qr-exchange" after any base path, so
// "/base/" becomes "/base/api/...". A non-https scheme, an empty host, inner whitespace or a
// non-ASCII host all give BAD_ENDPOINT.
TEST(ExchangeUrl, AcceptsTrimmedHttpsEndpointsAndRefusesTheRest) {
  struct Case {
    const char* endpoint;
    const char* url;  // nullptr: BAD_ENDPOINT
  };
  const Case cases[] = {
      {"  https://cloud.example.test///  ", "https://cloud.example.test/api/auth/qr-exchange"},
      {"HTTPS://Cloud.Example.Test", "HTTPS://Cloud.Example.Test/api/auth/qr-exchange"},
      {"\u00a0https://h:8443/base/\u3000", "https://h:8443/base/api/auth/qr-exchange"},
      {"https://a", "https://a/api/auth/qr-exchange"},
      {"http://cloud.example.test", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"https://cloud example.test", nullptr},
      {"https://cloud.example.test\t/x", nullptr},
      {"https://clöud.example.test", nullptr},
      {"", nullptr},
      {"ftp://cloud.example.test", nullptr},
  };
  // Each check streams the endpoint so a failing row names itself, and ASSERT stops the row before
  // value() or error() is read from the wrong side of the result.
  for (const auto& c : cases) {
    auto r = exchange_url(c.endpoint);
    if (c.url) {
      ASSERT_TRUE(r.is_ok()) << c.endpoint;
      EXPECT_EQ(r.value(), c.url);
    } else {
      ASSERT_TRUE(r.is_err()) << c.endpoint;
      EXPECT_EQ(r.error(), SignInError::BAD_ENDPOINT);
    }
  }
}

// The checks read the 32 lowercase hex characters as a version 4 UUID without dashes. Index 12 is
// the version nibble and must be '4'; index 16 is the variant nibble and must be one of 8, 9, a or
// b. Distinctness over 100 draws only catches a fixed or repeating source.
TEST(SignInStateDraw, HundredDrawsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto s = draw_signin_state();
    ASSERT_TRUE(s);
    // The size is asserted before indexing [12] and [16], so a short string is never read past its
    // end.
    ASSERT_EQ(s->size(), 32u) << *s;
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
    EXPECT_EQ((*s)[12], '4') << *s;
    EXPECT_NE(std::string("89ab").find((*s)[16]), std::string::npos) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// split_request_target keeps the first two space-separated fields, method and target, and ignores
// anything after them; it needs both fields non-empty and a second space.
TEST(CallbackRequest, RequestLineAndQueryReading) {
  EXPECT_EQ(split_request_target("GET /cb?state=x HTTP/1.1"), (RequestTarget{"GET", "/cb?state=x"}));
  EXPECT_EQ(split_request_target("get /cb HTTP/1.0 trailing"), (RequestTarget{"get", "/cb"}));
  EXPECT_FALSE(split_request_target("GET /cb"));        // one space only
  EXPECT_FALSE(split_request_target(" /cb HTTP/1.1"));  // empty method
  EXPECT_FALSE(split_request_target("GET  HTTP/1.1"));  // empty target
  // These two lengths bracket the limit. The refused line is 2052 bytes with a 2046-byte target;
  // the accepted one is 2048 bytes with a 2040-byte target.
  EXPECT_FALSE(split_request_target("GET /" + std::string(2045, 'a') + " H"));
  EXPECT_TRUE(split_request_target("GET /" + std::string(2039, 'a') + " H/1"));

  // Values are percent-decoded with hex digits in either case, so %41 gives 'A' and %4a gives 'J',
  // and only the first "state" is returned.
  EXPECT_EQ(query_param("/cb?t=1&state=a%41%4a&state=zz", "state"), "aAJ");  // the first one counts
  EXPECT_EQ(query_param("/cb?state=a+b%2", "state"), "a+b%2");               // "+" and a lone "%" stay
  // Escapes that are not two hex digits are left as literal text instead of failing the lookup.
  EXPECT_EQ(query_param("/cb?state=%zz%4", "state"), "%zz%4");
  // A name with no "=" yields an empty value, the same as "t=" on the next line.
  EXPECT_EQ(query_param("/cb?flag&t=", "flag"), "");
  EXPECT_EQ(query_param("/cb?t=", "t"), "");
  EXPECT_EQ(query_param("/cb?State=x", "state"), std::nullopt);  // names are exact
  EXPECT_EQ(query_param("/cb?%73tate=x", "state"), std::nullopt);  // names are not decoded
  EXPECT_EQ(query_param("/cb", "state"), std::nullopt);
  EXPECT_EQ(query_param("/cb?t=%FF%C3", "t"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // invalid UTF-8 replaced
  // A complete three-byte sequence passes through decoding unchanged, unlike the broken bytes
  // above.
  EXPECT_EQ(query_param("/cb?t=%E2%82%AC", "t"), "\xE2\x82\xAC");
}

// check_signin_callback returns one of three things. NoCallback means the request is not the
// callback: any method other than a case-insensitive GET, or a path other than exactly "/cb". A
// SignInError means the callback failed. Otherwise it returns the decoded t value. Every request
// on /cb sets used, except a TIMEOUT. With t0 = 1,000,000 and a 900,000 ms window, now = 1,900,000
// is already TIMEOUT, while a clock behind t0 is still accepted. The state must match exactly
// after decoding, and a missing or empty t also counts as STATE_MISMATCH.
TEST(CallbackCheck, JudgesMethodPathWindowStateAndValue) {
  const std::string S = "0123456789abcdef0123456789abcdef";
  const std::uint64_t t0 = 1'000'000;
  struct Case {
    const char* name;
    std::string method, target;
    std::uint64_t now;
    std::string verdict;  // "none", an error text, or "t=<value>"
    bool used_after;
  };
  auto cb = [&](std::string q) { return "/cb?" + q; };
  std::string pct_state;
  // Each state character becomes "%" plus two uppercase hex digits of its byte, for example '0'
  // (0x30) gives "%30" and 'a' (0x61) gives "%61". The check must decode the state before
  // comparing it.
  for (char c : S) pct_state += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
  const Case cases[] = {
      {"callback", "GET", cb("state=" + S + "&t=tok"), t0 + 5, "t=tok", true},
      {"lower-case get", "get", cb("t=tok&state=" + S), t0 + 5, "t=tok", true},
      {"percent-escaped state", "GET", cb("state=" + pct_state + "&t=a%2Fb"), t0, "t=a/b", true},
      {"POST", "POST", cb("state=" + S + "&t=tok"), t0, "none", false},
      {"HEAD", "HEAD", cb("state=" + S + "&t=tok"), t0, "none", false},
      {"/CB", "GET", "/CB?state=" + S + "&t=tok", t0, "none", false},
      {"/cb/", "GET", "/cb/?state=" + S + "&t=tok", t0, "none", false},
      {"favicon", "GET", "/favicon.ico", t0, "none", false},
      {"wrong state", "GET", cb("state=" + S.substr(0, 31) + "0&t=tok"), t0, "STATE_MISMATCH", true},
      {"upper-case state", "GET", cb("state=0123456789ABCDEF0123456789ABCDEF&t=tok"), t0, "STATE_MISMATCH", true},
      {"short state", "GET", cb("state=" + S.substr(0, 31) + "&t=tok"), t0, "STATE_MISMATCH", true},
      {"longer state", "GET", cb("state=" + S + "0&t=tok"), t0, "STATE_MISMATCH", true},
      {"no state", "GET", cb("t=tok"), t0, "STATE_MISMATCH", true},
      {"no t", "GET", cb("state=" + S), t0, "STATE_MISMATCH", true},
      {"empty t", "GET", cb("state=" + S + "&t="), t0, "STATE_MISMATCH", true},
      {"second state ignored", "GET", cb("state=" + S + "&state=x&t=tok"), t0, "t=tok", true},
      {"after the window", "GET", cb("state=" + S + "&t=tok"), t0 + 900000, "TIMEOUT", false},
      {"clock before the start", "GET", cb("state=" + S + "&t=tok"), t0 - 50000, "t=tok", true},
  };
  for (const auto& c : cases) {
    // A fresh expectation with used = false is built per row, so each row's used flag reflects
    // only its own call.
    SignInExpectation e{S, t0, 900000, false};
    CallbackVerdict v = check_signin_callback(e, c.method, c.target, c.now);
    // The variant is flattened to one string so that each row can name its expected outcome in a
    // single column.
    std::string got = std::holds_alternative<NoCallback>(v) ? "none"
                      : std::holds_alternative<SignInError>(v)
                          ? std::string(sign_in_error_text(std::get<SignInError>(v)))
                          : "t=" + std::get<std::string>(v);
    EXPECT_EQ(got, c.verdict) << c.name;
    EXPECT_EQ(e.used, c.used_after) << c.name;
  }
  // Once judged, a second callback (even a right one) is refused.
  SignInExpectation e{S, t0, 900000, true};
  auto again = check_signin_callback(e, "GET", cb("state=" + S + "&t=tok"), t0);
  ASSERT_TRUE(std::holds_alternative<SignInError>(again));
  EXPECT_EQ(std::get<SignInError>(again), SignInError::STATE_MISMATCH);
}

// Every text carries HTML-significant characters, while the last field is a valid https origin so
// the success page gets a console link.
PageCopy hostile_copy() {
  return PageCopy{"en\"<", "Ok <b>&</b>", "Body \"q\" 'a'", "Fail <x>", "Fail & body",
                  "<Close>", "Con\"sole", "Closed >", "https://console.example.test:8443/"};
}

// The pages escape &, <, > and ", but not the apostrophe. The fail page is compared byte for byte
// and has no script, button or link. The script's length is pinned because its hash is written
// into the page policy.
TEST(SignInPages, EveryCopiedTextIsEscapedAndOnlyTheSuccessPageHasTheScript) {
  SignInPages pages = render_signin_pages(hostile_copy());
  for (const char* raw : {"\"<", "<b>", "<x>", "<Close>", "Con\"sole", "Closed >", "Body \"q\""}) {
    EXPECT_EQ(pages.ok_page.find(raw), std::string::npos) << raw;
    EXPECT_EQ(pages.fail_page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(pages.ok_page.find("<html lang=\"en&quot;&lt;\">"), std::string::npos);
  EXPECT_NE(pages.ok_page.find("<title>Ok &lt;b&gt;&amp;&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(pages.ok_page.find("Body &quot;q&quot; 'a'"), std::string::npos);  // the apostrophe stays
  EXPECT_NE(pages.ok_page.find(">&lt;Close&gt;</button>"), std::string::npos);
  // The link's href is the origin with "/console" appended, and the escaped label sits inside the
  // anchor.
  EXPECT_NE(pages.ok_page.find("<a href=\"https://console.example.test:8443/console\" "
                               "style=\"color:#8fb4ff\">Con&quot;sole</a>"),
            std::string::npos);
  EXPECT_NE(pages.ok_page.find("<p id=\"sv-closed\" hidden style=\"margin:.75rem 0 0;color:#9aa3b2\">Closed &gt;</p>"),
            std::string::npos);
  EXPECT_NE(pages.ok_page.find("<script>" + std::string(kCloseScript) + "</script></main></body></html>"),
            std::string::npos);
  EXPECT_EQ(pages.fail_page,
            "<!doctype html><html lang=\"en&quot;&lt;\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width,initial-scale=1\"><title>Fail &lt;x&gt;</title></head><body "
            "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
            "background:#0f1115;color:#e6e8ee;font:16px/1.6 system-ui,-apple-system,Segoe UI,sans-serif\"><main "
            "style=\"max-width:32rem;padding:2rem;text-align:center\"><h1 style=\"margin:0 0 .5rem;font-size:"
            "1.25rem\">Fail &lt;x&gt;</h1><p style=\"margin:0;color:#9aa3b2\">Fail &amp; body</p></main></body></html>");
  EXPECT_EQ(kCloseScript.size(), 149u);
}

TEST(SignInPages, ConsoleLinkOnlyForAPlainHttpsOrigin) {
  struct Case {
    const char* origin;
    const char* link;
  };
  const Case cases[] = {
      {"HTTPS://h:8443/", "https://h:8443/console"},
      {"  https://console.example.test  ", "https://console.example.test/console"},
      {"", nullptr},
      {"http://console.example.test", nullptr},
      {"https://console.example.test/path", nullptr},
      {"https://user@console.example.test", nullptr},
      {"https://[::1]:8443", nullptr},
      {"https://console.example.test?x=1", nullptr},
      {"https://", nullptr},
      {"https://cönsole.test", nullptr},
  };
  for (const auto& c : cases) {
    auto link = console_link(c.origin);
    if (c.link) {
      EXPECT_EQ(link, std::optional<std::string>(c.link)) << c.origin;
    } else {
      EXPECT_EQ(link, std::nullopt) << c.origin;
    }
  }
  // No link, but the close button and the note stay.
  PageCopy copy = hostile_copy();
  copy.console_origin = "http://console.example.test";
  std::string ok = render_signin_pages(copy).ok_page;
  EXPECT_EQ(ok.find("<a "), std::string::npos);
  EXPECT_NE(ok.find("id=\"sv-close\""), std::string::npos);
  EXPECT_NE(ok.find("id=\"sv-closed\""), std::string::npos);
}

// The success page's policy is the base policy plus a script-src entry holding the sha256 of the
// constant inline script, so the hash does not depend on the copy texts. The fail page has no
// script and gets the base policy alone.
TEST(SignInPages, PolicyAndAnswerBytes) {
  SignInPages pages = render_signin_pages(PageCopy{"de", "Angemeldet ✓", "Schließen", "Fehler", "Bitte erneut",
                                                   "Schließen", "Konsole", "Jetzt schließen", ""});
  EXPECT_EQ(kBasePolicy.size(), 106u);
  EXPECT_EQ(page_csp(pages.ok_page),
            std::string(kBasePolicy) + "; script-src 'sha256-SMcW2EKxnmD1DeeVrYn3FIkPDNWhoxpFT733080qM04='");
  EXPECT_EQ(page_csp(pages.fail_page), kBasePolicy);
  // encode_csp_hash_base64 pads like standard base64: two input bytes give one "=", one byte gives
  // two.
  EXPECT_EQ(encode_csp_hash_base64("ab"), "YWI=");
  EXPECT_EQ(encode_csp_hash_base64("a"), "YQ==");

  // The answer is the status line, headers in a fixed order, a blank line and then the body, with
  // Connection: close and no chunking.
  std::string answer = write_http_response("200 OK", pages.ok_page);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                     page_csp(pages.ok_page) + "\r\nContent-Length: " + std::to_string(pages.ok_page.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(answer, head + pages.ok_page);
  // The German copy has multi-byte characters such as "ß" and "✓", so its byte count exceeds its
  // scalar count; Content-Length must use bytes.
  EXPECT_GT(pages.ok_page.size(), util::count_scalars(pages.ok_page));  // the length counts bytes
  // Error answers carry the base policy header too, not just the success page.
  EXPECT_NE(write_http_response("404 Not Found", pages.fail_page)
                .find("Content-Security-Policy: " + std::string(kBasePolicy) + "\r\n"),
            std::string::npos);
}

// Cancelling moves the generation even when idle, from 0 to 1. supersede raises the previous
// worker's flag and returns a new generation. set_phase with a superseded generation is ignored,
// and a later cancel raises the current worker's flag and returns the phase to idle.
TEST(SignInStateGenerations, CancelAndSupersedeMoveTheGenerationAndGuardThePhase) {
  SignInState s;
  cloud_browser_signin_cancel(s);  // while idle
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(serialize_signin_poll(s.phase()).dump(), R"({"phase":"idle","cloud":null,"reason":null})");

  auto first = std::make_shared<std::atomic<bool>>(false);
  auto g1 = s.supersede(first, signin::Waiting{});
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto g2 = s.supersede(second, signin::Waiting{});
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  s.set_phase(g1, signin::Failed{SignInError::TIMEOUT});  // the superseded worker: discarded
  EXPECT_EQ(sign_in_phase_text(s.phase()), "waiting");
  s.set_phase(g2, signin::Failed{SignInError::REFUSED});
  // The failure reason is serialized as the error's text name, and cloud stays null.
  EXPECT_EQ(serialize_signin_poll(s.phase()).dump(), R"({"phase":"failed","cloud":null,"reason":"REFUSED"})");
  cloud_browser_signin_cancel(s);
  EXPECT_TRUE(second->load());
  EXPECT_EQ(sign_in_phase_text(s.phase()), "idle");

  CloudStatus st;
  st.endpoint = "https://e";
  st.readiness = "ready";
  // Unset CloudStatus fields serialize as null and key_set as false, while the set endpoint and
  // readiness appear as given.
  EXPECT_EQ(serialize_signin_poll(signin::Done{st}).dump(),
            R"({"phase":"done","cloud":{"endpoint":"https://e","key_set":false,"key_head":null,"plan":null,)"
            R"("subject":null,"expires_at":null,"readiness":"ready","auth_error":null},"reason":null})");
  // The start reply carries the listener port, the drawn state and the window in milliseconds.
  EXPECT_EQ(serialize_signin_start({41234, "ab", 900000}).dump(), R"({"port":41234,"state":"ab","window_ms":900000})");
}

// A PageCopy argument is accepted in either of two forms, which give equal values. One is an
// object with the nine named fields, ignoring extra keys such as "extra". The other is an array of
// nine texts in the order lang, ok_title, ok_body, fail_title, fail_body, ok_close, ok_console,
// ok_closed, console_origin.
TEST(PageCopyArgument, ObjectOrPositionalArrayOfNineTexts) {
  using util::Json;
  Json object = {{"lang", "en"},      {"ok_title", "a"}, {"ok_body", "b"}, {"fail_title", "c"},
                 {"fail_body", "d"},  {"ok_close", "e"}, {"ok_console", "f"}, {"ok_closed", "g"},
                 {"console_origin", "h"}, {"extra", 1}};
  bridge::Param p{bridge::ParamKind::PageCopy, "page"};
  auto from_object = bridge::read_keyed(p, "cloud_browser_signin_begin", Json{{"page", object}});
  ASSERT_TRUE(from_object.is_ok()) << from_object.error();
  auto from_array = bridge::read_keyed(
      p, "cloud_browser_signin_begin", Json{{"page", Json::array({"en", "a", "b", "c", "d", "e", "f", "g", "h"})}});
  ASSERT_TRUE(from_array.is_ok()) << from_array.error();
  EXPECT_EQ(std::get<bridge::PageCopy>(from_object.value()), std::get<bridge::PageCopy>(from_array.value()));

  // Removing one field must fail with an error that names it; an array shorter than nine texts is
  // also refused.
  object.erase("ok_closed");
  auto missing = bridge::read_keyed(p, "cloud_browser_signin_begin", Json{{"page", object}});
  ASSERT_TRUE(missing.is_err());
  EXPECT_NE(missing.error().find("missing field `ok_closed`"), std::string::npos) << missing.error();
  auto short_array = bridge::read_keyed(p, "cloud_browser_signin_begin", Json{{"page", Json::array({"en"})}});
  EXPECT_TRUE(short_array.is_err());
}

}  // namespace
}  // namespace sorvane::cloud
