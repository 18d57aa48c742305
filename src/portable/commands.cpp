/*
 * Bridges the archive commands to the archive code: each function passes its arguments on,
 * together with the pictures folder looked up on that call, and shapes the outcome as JSON. Export
 * and archive read wrap their result in a `PortableReply` and log a failure with its code and
 * detail before answering it. The picture lookups and the restore answer bare JSON instead.
 */
#include "portable/commands.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "portable/archive_read.hpp"
#include "socket/row_pictures.hpp"

namespace sorvane::portable {

util::OrderedJson portable_export(const std::string& path, const std::vector<std::string>& lines,
                                  const std::string& readme,
                                  const std::vector<AttachmentRef>& attachments) {
  auto r = write_portable_archive(path, lines, readme, attachments, socket::timeline_images_dir());
  if (r.is_err()) {
    forensic::forensic_tagged("portable", fmt::format("export FAILED — {} {}",
                                                      zip_error_code(r.error()), r.error().detail));
    return portable_reply_err(r.error());
  }
  return portable_reply_ok(to_json(r.value()));
}

util::OrderedJson portable_read_archive(const std::string& path) {
  auto r = read_portable_archive(path);
  if (r.is_err()) {
    forensic::forensic_tagged("portable", fmt::format("import read FAILED — {} {}",
                                                      zip_error_code(r.error()), r.error().detail));
    return portable_reply_err(r.error());
  }
  return portable_reply_ok(to_json(r.value()));
}

util::OrderedJson portable_picture_sizes(const std::vector<std::string>& ids) {
  const auto folder = socket::timeline_images_dir();
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& id : ids) {
    // Ids without a stored picture add nothing, so the array can be shorter than `ids` and its
    // positions need not line up with them.
    if (auto s = picture_size(folder, id)) out.push_back(to_json(*s));
  }
  return out;
}

util::OrderedJson portable_picture_digests(const std::vector<std::string>& ids) {
  const auto folder = socket::timeline_images_dir();
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& id : ids) {
    if (auto d = picture_digest(folder, id)) out.push_back(to_json(*d));
  }
  return out;
}

util::OrderedJson portable_restore_pictures(const std::string& path,
                                            const std::vector<AttachmentRef>& items) {
  // Answers the restore counts directly, not wrapped in a `PortableReply`.
  return to_json(restore_pictures(path, items, socket::timeline_images_dir()));
}

}  // namespace sorvane::portable
