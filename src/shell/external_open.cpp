/*
 * Gates and performs hand-offs to the desktop's default handler through an injected ShellOpenFn.
 * open_external_url calls the opener only after is_plain_https_url passes, and logs just the URL's
 * authority. open_log_directory and log_directory each derive a folder from a forensic log path,
 * the first to open it and the second to report it.
 */
#include "shell/external_open.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "util/text.hpp"

namespace sorvane::shell {

bool is_plain_https_url(std::string_view url) {
  if (url.size() > 2048) return false;
  for (unsigned char c : url) {
    if (c >= 0x80) return false;
  }
  for (unsigned char c : url) {
    if (c < 32 || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '`' || c == 127) return false;
  }
  if (url.size() < 8 || !util::iequals_ascii(url.substr(0, 8), "https://")) return false;
  std::string authority = url_authority(url);
  return !authority.empty() && authority.find('@') == std::string::npos;
}

std::string url_authority(std::string_view url) {
  if (url.size() < 8) return {};
  std::string_view rest = url.substr(8);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

util::Status<std::string> open_external_url(const std::string& url, const ShellOpenFn& shell_open) {
  if (!is_plain_https_url(url)) {
    forensic::forensic_tagged("extopen", "refused a URL that is not a plain https:// address");
    return util::Err(std::string("refused: not a plain https:// URL"));
  }
  auto opened = shell_open(url);
  if (opened.is_err()) {
    forensic::forensic_tagged("extopen",
                              fmt::format("the OS refused to open {} — {}", url_authority(url), opened.error()));
    // The "shell_open:" prefix keeps the opener's failure distinct from the gate's "refused:"
    // text.
    return util::Err("shell_open:" + opened.error());
  }
  forensic::forensic_tagged("extopen", fmt::format("handed {} to the OS", url_authority(url)));
  return util::ok();
}

util::Result<bool, std::string> open_log_directory(const ShellOpenFn& shell_open) {
  auto log = forensic::diagnostic_file_path("window-forensics.log");
  auto folder = log.parent_path();
  if (folder.empty()) return util::Err(std::string("无法解析日志目录"));
  std::error_code ec;
  // A folder that cannot be examined gets the same error as one that does not exist.
  if (!std::filesystem::is_directory(folder, ec)) {
    return util::Err(fmt::format("日志目录不存在或无法访问：{}", folder.string()));
  }
  auto opened = shell_open(folder.string());
  if (opened.is_err()) return util::Err(fmt::format("打开日志目录失败（{}）：{}", folder.string(), opened.error()));
  return util::Ok(true);
}

std::optional<std::filesystem::path> log_directory() {
  auto log = forensic::forensic_log_path();
  if (log.empty()) return std::nullopt;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(log, ec);
  if (ec) return std::nullopt;
  // lexically_normal drops "." and ".." segments without touching the filesystem.
  return absolute.lexically_normal().parent_path();
}

}  // namespace sorvane::shell
