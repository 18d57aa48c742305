#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "net/http_client.hpp"
#include "util/files.hpp"
#include "update/unique_fd.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;
using util::Err;
using util::Ok;

namespace {

using Verified = util::Result<VerifiedPackage, UpdateError>;

void log_update(const std::string& message) { forensic::forensic_tagged("update", message); }

UpdateError with_text(UpdateErrorCode code, std::string text) { return UpdateError::with_text(code, std::move(text)); }

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}


// All of `bytes`, retrying a write the system interrupted; 0 on success, else the errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;  // nothing accepted: "write zero"
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string write_kind(int err) { return err < 0 ? std::string(util::kIoWriteZero) : util::io_kind_text(err); }

std::string transport_word(const net::HttpError& e) {
  switch (e.kind) {
    case net::HttpErrorKind::Timeout: return "timeout";
    case net::HttpErrorKind::Connect: return "connect";
    default: return "transport";
  }
}

std::string read_kind(const net::HttpError& e) {
  if (e.kind == net::HttpErrorKind::Timeout) return util::io_kind_text(ETIMEDOUT);
  if (e.ended_early) return util::kIoUnexpectedEof;
  return util::kIoOther;
}

}  // namespace

fs::path updates_dir(const fs::path& app_dir) { return app_dir / "updates"; }

bool is_safe_package_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    // U+0080..U+009F, the second set of control characters, in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return true;
}

SweepCounts sweep_updates_dir(const fs::path& folder, const std::optional<std::string>& keep_name) {
  SweepCounts counts;
  // Only a folder of this user's own, not a link to one: a link in its place (to the user's
  // documents, say) would have their files deleted. The download refuses such a folder next.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return counts;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return counts;
  std::optional<std::string> keep_part;
  if (keep_name) keep_part = *keep_name + ".part";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if ((keep_name && name == *keep_name) || (keep_part && name == *keep_part)) continue;
    std::error_code kind_ec;
    if (!fs::is_regular_file(entry.path(), kind_ec)) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm) && !rm) {
      ++counts.removed;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

Verified finish_part_file(const fs::path& partial, const fs::path& final_path, const UpdateArtifact& artifact) {
  std::error_code ec;
  std::uintmax_t length = fs::file_size(partial, ec);
  if (ec) {
    remove_quietly(partial);
    return Err(with_text(UpdateErrorCode::cannot_hash, "stat:" + util::io_kind_text(ec)));
  }
  if (length != artifact.size) {
    remove_quietly(partial);
    return Err(UpdateError::size_mismatch(artifact.size, length));
  }
  auto digest = sha256_file(partial);
  if (digest.is_err()) {
    remove_quietly(partial);
    return Err(with_text(UpdateErrorCode::cannot_hash, "read:" + util::io_kind_text(digest.error())));
  }
  if (digest.value() != artifact.sha256) {
    remove_quietly(partial);
    return Err(UpdateError::hash_mismatch(artifact.sha256, digest.value()));
  }
  fs::rename(partial, final_path, ec);
  if (ec) {
    remove_quietly(partial);
    return Err(with_text(UpdateErrorCode::cannot_write, "rename:" + util::io_kind_text(ec)));
  }
  return Ok(VerifiedPackage{final_path, artifact.kind, artifact.sha256, length});
}

Verified download_artifact(const UpdateArtifact& artifact, const fs::path& folder, const DownloadProgressFn& progress,
                           const DownloadLimits& limits) {
  // The manifest check refuses such names already; a name that could leave the folder or cut the
  // path short never reaches the file system.
  if (!is_safe_package_name(artifact.filename)) {
    return Err(with_text(UpdateErrorCode::cannot_write, "create:" + util::io_kind_text(ENAMETOOLONG)));
  }
  // Private to this user: nobody else may put a file or a link where the package will land.
  if (auto ec = util::make_own_private_dir(folder)) {
    return Err(with_text(UpdateErrorCode::cannot_write, "mkdir:" + util::io_kind_text(ec)));
  }
  const fs::path final_path = folder / artifact.filename;
  const fs::path partial = folder / (artifact.filename + ".part");

  net::HttpClientOptions o;
  o.total_timeout = limits.timeout;
  o.reuse_connections = false;
  o.follow_redirects = true;
  o.ca_file = limits.ca_file;
  auto client = net::HttpClient::create(o);
  if (client.is_err()) return Err(with_text(UpdateErrorCode::download_failed, "transport"));

  UniqueFd file;
  bool created = false;
  std::optional<UpdateError> stop;
  std::uint64_t total = 0;
  net::HttpStreamHandlers handlers;
  handlers.on_status = [&](long status) {
    if (status == 404 || status == 410) {
      stop = UpdateError::with_status(UpdateErrorCode::artifact_gone, static_cast<std::uint16_t>(status));
      return false;
    }
    if (status < 200 || status > 299) {
      stop = with_text(UpdateErrorCode::download_failed, fmt::format("http {}", status));
      return false;
    }
    // A partial file of an earlier attempt is started over, never resumed: removed (a link by
    // that name too, never what it points at), then created exclusively.
    ::unlink(partial.c_str());
    file.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
      stop = with_text(UpdateErrorCode::cannot_write, "create:" + util::io_kind_text(errno));
      return false;
    }
    created = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (int err = write_all(file.get(), piece); err != 0) {
      stop = with_text(UpdateErrorCode::cannot_write, "write:" + write_kind(err));
      return false;
    }
    total += piece.size();
    if (total > artifact.size) {
      stop = UpdateError::size_mismatch(artifact.size, total);
      return false;
    }
    if (progress) progress(total, artifact.size);
    return true;
  };
  auto got = client.value()->get_streamed(artifact.url, {}, handlers);
  file.reset();
  if (stop) {
    if (created) remove_quietly(partial);
    return Err(*stop);
  }
  if (got.is_err()) {
    const auto& e = got.error();
    if (created || e.in_body) {
      if (created) remove_quietly(partial);
      return Err(with_text(UpdateErrorCode::download_failed, "read:" + read_kind(e)));
    }
    // A redirect that was not followed (to plain http, or too many) is the status it answered.
    if (e.kind == net::HttpErrorKind::Redirect && e.status != 0) {
      return Err(with_text(UpdateErrorCode::download_failed, fmt::format("http {}", e.status)));
    }
    return Err(with_text(UpdateErrorCode::download_failed, transport_word(e)));
  }
  if (!created) return Err(with_text(UpdateErrorCode::download_failed, "transport"));
  return finish_part_file(partial, final_path, artifact);
}

UpdateState update_download_blocking(UpdateSession& session, const EmitToPages& emit) {
  UpdateArtifact artifact;
  bool available = false;
  bool running = false;
  {
    // One hold reads the plan and claims the download, so two calls cannot both write the same
    // partial file.
    auto s = session.lock();
    if (const auto* plan = s->plan ? std::get_if<PlanAvailable>(&*s->plan) : nullptr) {
      if (s->download.active) {
        log_update("download not started — another download is running");
        running = true;
      } else {
        available = true;
        artifact = plan->artifact;
        s->failure.reset();
        s->verified.reset();
        s->download = DownloadProgress{true, 0, artifact.size};
      }
    }
  }
  if (running || !available) return update_snapshot(session);

  auto tell_pages = [&](const UpdateState& state) {
    if (!emit) return;
    try {
      emit("update:state", state.to_json());
    } catch (...) {
      // The answer carries the same snapshot; a page that missed the event reads it there.
    }
  };
  tell_pages(update_snapshot(session));

  const UpdateEnv& env = session.env();
  const fs::path folder = updates_dir(env.app_dir());
  SweepCounts swept = sweep_updates_dir(folder, artifact.filename);
  if (swept.removed != 0 || swept.failed != 0) {
    log_update(fmt::format("swept updates dir — removed {}, failed {}", swept.removed, swept.failed));
  }

  std::shared_ptr<platform::Clock> clock = env.clock ? env.clock : platform::system_clock();
  auto last = clock->now();
  DownloadProgressFn progress = [&](std::uint64_t received, std::uint64_t total) {
    emit_download_progress(last, *clock, emit, received, total);
  };
  auto outcome = download_artifact(artifact, folder, progress, DownloadLimits{env.download_timeout, env.ca_file});

  {
    auto s = session.lock();
    s->download.active = false;
    if (outcome.is_ok()) {
      const VerifiedPackage& package = outcome.value();
      log_update(fmt::format("package verified — {} bytes, sha256 {}", package.size, package.sha256));
      s->download.received = package.size;
      s->verified = package;
    } else {
      log_update(fmt::format("download failed — {}", log_safe(display_update_error(outcome.error()))));
      s->failure = outcome.error();
    }
  }
  UpdateState done = update_snapshot(session);
  tell_pages(done);
  return done;
}

}  // namespace sorvane::update
