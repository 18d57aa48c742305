// The browser sign-in's result pages: the success and failure pages rendered from the texts the
// main window's page supplies (`PageCopy`), every supplied text HTML-escaped; their
// Content-Security-Policy, which allows exactly the success page's one inline script by its
// SHA-256 hash; and the whole HTTP answer the loopback listener writes. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane::cloud {

// The texts of the result pages, in the order the page hands them over.
struct PageCopy {
  std::string lang, ok_title, ok_body, fail_title, fail_body, ok_close, ok_console, ok_closed,
      console_origin;
  friend bool operator==(const PageCopy&, const PageCopy&) = default;
};

// The one inline script of the success page: the close button asks the browser to close the tab
// and, 400 ms later, shows the note for a browser that refused.
inline constexpr std::string_view kCloseScript =
    "document.getElementById('sv-close').onclick=function(){window.close();setTimeout(function(){"
    "document.getElementById('sv-closed').hidden=false},400)};";
inline constexpr std::string_view kBasePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The success page's extra block: close button, console link, the closed note.
struct PageExtra {
  std::string ok_close, ok_console, ok_closed, console_origin;
};

struct SignInPages {
  std::string ok_page;
  std::string fail_page;
};
SignInPages render_signin_pages(const PageCopy& copy);

// "&" "<" ">" and the double quote become entities; everything else stays.
std::string html_escape(std::string_view text);
// "https://host[:port]/console" for an origin of only "https://" and host characters
// (letters, digits, ".", "-", ":"), white space and trailing "/" trimmed; else none.
std::optional<std::string> console_link(std::string_view origin);
std::string render_signin_page(std::string_view lang, std::string_view title, std::string_view body,
                               const std::optional<PageExtra>& extra);
// Standard base64 with "=" padding.
std::string encode_csp_hash_base64(std::string_view bytes);
// The base policy, plus the close script's hash source when the page carries that script.
std::string page_csp(std::string_view page);
// Head (status, type, policy, length, no-store, close) and page, as written to the browser.
std::string write_http_response(std::string_view status, std::string_view page);

}  // namespace sorvane::cloud
