// The bodies of the timeline archive commands. Each takes its already-read arguments and answers
// the command's JSON value; none of them fails as a command (archive failures travel inside the
// `PortableReply`). They do blocking file work, so the router runs them off the GTK thread.
// The pictures folder is `timeline-images` beside the forensic log, asked afresh on each call.
#pragma once

#include <string>
#include <vector>

#include "portable/export_archive.hpp"
#include "util/json.hpp"

namespace sorvane::portable {

// `portable_export`: a `PortableReply` carrying the export summary.
util::OrderedJson portable_export(const std::string& path, const std::vector<std::string>& lines,
                                  const std::string& readme,
                                  const std::vector<AttachmentRef>& attachments);
// `portable_read_archive`: a `PortableReply` carrying the lines, pictures and refused names.
util::OrderedJson portable_read_archive(const std::string& path);
// `portable_picture_sizes`: [{id, bytes, ext}] for the ids that have a stored picture.
util::OrderedJson portable_picture_sizes(const std::vector<std::string>& ids);
// `portable_picture_digests`: [{id, sha16, ext, bytes}] for the ids with a readable picture.
util::OrderedJson portable_picture_digests(const std::vector<std::string>& ids);
// `portable_restore_pictures`: {landed, failed}.
util::OrderedJson portable_restore_pictures(const std::string& path,
                                            const std::vector<AttachmentRef>& items);

}  // namespace sorvane::portable
