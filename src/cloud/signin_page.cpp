/*
 * Renders the browser sign-in's success and failure pages as HTML and wraps a page in the HTTP
 * response the loopback listener writes. Every supplied text is escaped before it enters the
 * markup. Only the success page gets the close button, the optional console link and the inline
 * close script. `write_http_response` asks `page_csp` for the policy, which adds the script's
 * SHA-256 source only when the page contains the exact script tag that `render_signin_page` emits,
 * so the failure page allows no script at all. Nothing is shared between calls.
 */
#include "cloud/signin_page.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "socket/row_pictures.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {

std::string html_escape(std::string_view text) {
  std::string out;
  // Escaping only ever lengthens the text, so the input size is a lower bound.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> console_link(std::string_view origin) {
  std::string_view s = util::trim_unicode(origin);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Eight bytes is the bare scheme, so at least one host byte must follow it. The scheme matches
  // in any case, but the result is always rebuilt with a lowercase scheme.
  if (s.size() < 9 || !util::iequals_ascii(s.substr(0, 8), "https://")) return std::nullopt;
  for (char c : s.substr(8)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':';
    if (!ok) return std::nullopt;  // also every byte outside ASCII
  }
  return fmt::format("https://{}/console", s.substr(8));
}

std::string render_signin_page(std::string_view lang, std::string_view title, std::string_view body,
                               const std::optional<PageExtra>& extra) {
  // The title is escaped once and used in both <title> and <h1>.
  std::string t = html_escape(title);
  // `lang` is escaped as well because it sits inside an attribute value.
  std::string page = fmt::format(
      "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>{}</title></head><body style=\"margin:0;"
      "min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;"
      "color:#e6e8ee;font:16px/1.6 system-ui,-apple-system,Segoe UI,sans-serif\"><main "
      "style=\"max-width:32rem;padding:2rem;text-align:center\"><h1 style=\"margin:0 0 .5rem;"
      "font-size:1.25rem\">{}</h1><p style=\"margin:0;color:#9aa3b2\">{}</p>",
      html_escape(lang), t, t, html_escape(body));
  if (extra) {
    page += fmt::format(
        "<p style=\"margin:1.25rem 0 0;display:flex;gap:1rem;justify-content:center;align-items:center;"
        "flex-wrap:wrap\"><button id=\"sv-close\" type=\"button\" style=\"font:inherit;padding:.4rem 1rem;"
        "border-radius:.5rem;border:1px solid #3a4150;background:#1b1f27;color:#e6e8ee;cursor:pointer\">"
        "{}</button>",
        html_escape(extra->ok_close));
    // An unusable origin drops only the link; the button and the closed note are still rendered.
    if (auto link = console_link(extra->console_origin)) {
      page += fmt::format("<a href=\"{}\" style=\"color:#8fb4ff\">{}</a>", html_escape(*link),
                          html_escape(extra->ok_console));
    }
    // The ids "sv-close" and "sv-closed" must match the ones `kCloseScript` looks up. The script
    // is inserted unescaped in exactly the "<script>…</script>" form that `page_csp` searches for.
    page += fmt::format("</p><p id=\"sv-closed\" hidden style=\"margin:.75rem 0 0;color:#9aa3b2\">{}</p>"
                        "<script>{}</script>",
                        html_escape(extra->ok_closed), kCloseScript);
  }
  page += "</main></body></html>";
  return page;
}

SignInPages render_signin_pages(const PageCopy& c) {
  // The arguments follow `PageExtra`'s field order: ok_close, ok_console, ok_closed,
  // console_origin.
  return {render_signin_page(c.lang, c.ok_title, c.ok_body,
                             PageExtra{c.ok_close, c.ok_console, c.ok_closed, c.console_origin}),
          render_signin_page(c.lang, c.fail_title, c.fail_body, std::nullopt)};
}

std::string encode_csp_hash_base64(std::string_view bytes) { return socket::base64_encode(bytes); }

std::string page_csp(std::string_view page) {
  std::string policy(kBasePolicy);
  // The tag must match the rendered page byte for byte; otherwise no hash is added and the browser
  // would block the close script.
  std::string tag = fmt::format("<script>{}</script>", kCloseScript);
  if (page.find(tag) != std::string_view::npos) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    // The hash covers only the script body between the tags, which is what a CSP hash source is
    // compared against. `len` receives the digest length.
    EVP_Digest(kCloseScript.data(), kCloseScript.size(), digest.data(), &len, EVP_sha256(), nullptr);
    policy += fmt::format("; script-src 'sha256-{}'",
                          encode_csp_hash_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), len)));
  }
  return policy;
}

// `status` is the whole status text, such as "200 OK". Content-Length counts the page's bytes, not
// its characters.
std::string write_http_response(std::string_view status, std::string_view page) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Security-Policy: {}\r\n"
      "Content-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, page_csp(page), page.size(), page);
}

}  // namespace sorvane::cloud
