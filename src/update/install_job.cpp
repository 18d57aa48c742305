/*
 * Converts an InstallJob to and from JSON and moves it through the record read and write helpers.
 * Serialisation writes the four required keys, then the digest and size only when they are set.
 * Parsing requires the four strings and validates the optional keys whenever they are present.
 */
#include "update/install_job.hpp"

#include "update/prefs.hpp"
#include "util/json.hpp"

namespace sorvane::update {

namespace {

// Exactly 64 characters from 0-9 and a-f; upper-case hex is refused.
bool is_lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> serialise_install_job(const InstallJob& job) {
  util::OrderedJson j = util::OrderedJson::object();
  j["package"] = job.package.string();
  j["relaunch_exe"] = job.relaunch_exe.string();
  j["from"] = job.from;
  j["to"] = job.to;
  if (job.sha256) j["sha256"] = *job.sha256;
  if (job.size) j["size"] = *job.size;
  try {
    // dump throws on a string that is not valid UTF-8; write_install_job turns the resulting none
    // into illegal_byte_sequence.
    return j.dump(2);
  } catch (const util::OrderedJson::exception&) {
    return std::nullopt;  // bytes that are not UTF-8
  }
}

util::Status<std::error_code> write_install_job(const std::filesystem::path& path,
                                                const InstallJob& job) {
  auto text = serialise_install_job(job);
  if (!text) {
    return util::Status<std::error_code>::err(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return write_record_in_place(path, *text);
}

std::optional<InstallJob> parse_install_job(std::string_view text) {
  auto parsed = util::parse_strict(text);
  // Anything that fails strict parsing, or any JSON that is not an object, gives none.
  if (parsed.is_err() || !parsed.value().is_object()) return std::nullopt;
  const util::Json& j = parsed.value();
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto package = text_of("package");
  auto relaunch = text_of("relaunch_exe");
  auto from = text_of("from");
  auto to = text_of("to");
  if (!package || !relaunch || !from || !to) return std::nullopt;
  InstallJob job{*package, *relaunch, *from, *to, std::nullopt, std::nullopt};
  // A present but non-string "sha256" fails the whole parse instead of being ignored.
  if (j.contains("sha256")) {
    auto digest = text_of("sha256");
    if (!digest || !is_lower_hex_digest(*digest)) return std::nullopt;
    job.sha256 = *digest;
  }
  if (auto it = j.find("size"); it != j.end()) {
    // Only an unsigned JSON integer is accepted; -1 or 1.5 gives none.
    if (!it->is_number_unsigned()) return std::nullopt;
    job.size = it->get<std::uint64_t>();
  }
  return job;
}

std::optional<InstallJob> read_install_job(const std::filesystem::path& path) {
  // An unreadable file gives none before any parsing.
  auto bytes = read_record(path);
  if (!bytes) return std::nullopt;
  return parse_install_job(*bytes);
}

}  // namespace sorvane::update
