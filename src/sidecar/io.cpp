/*
 * Brings up the local server as a child process and reports how its start went. spawn_sidecar
 * creates the data folder and starts the child with its command line and environment. It binds the
 * child's process group to the kill-on-close slot, then starts two detached reader threads whose
 * only link back is a bounded notice channel. The stdout reader sends Listening for the first
 * handshake line and logs the rest; the stderr reader sends PortInUse for each EADDRINUSE line and
 * fills the tail. The spawner polls that channel and the child's exit until a deadline, and the
 * kill and timeout paths kill and wait for the child before returning.
 */
#include "sidecar/io.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "sidecar/runtime.hpp"
#include "util/channel.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace sorvane::sidecar {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;
using NoticeSender = util::Sender<HandshakeNotice>;

// Size of one pipe read; a line longer than this is assembled across several reads by
// for_each_line.
constexpr std::size_t kReadBuffer = 8192;
// A count of scalars, not bytes, at which server_log_text cuts a stdout line.
constexpr std::size_t kServerLineChars = 300;
// Length of each recv_for slice in the handshake loop; between slices the loop checks for an early
// exit and for the deadline, so either is noticed within about this time.
constexpr auto kNoticeWait = std::chrono::milliseconds(250);
// After the child has exited, this short extra wait lets a stderr reader that is still draining
// deliver an EADDRINUSE notice.
constexpr auto kLateNoticeWait = std::chrono::milliseconds(50);

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

// Takes an optional leading plus, then only ASCII digits. The bound is checked after each digit so
// n cannot overflow: "70000" fails at its fifth digit, while "+8080" gives 8080. Empty text, a
// lone "+", a minus sign or any other character gives none.
std::optional<std::uint16_t> parse_u16_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// Words separated by Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // Decode one scalar (an invalid byte counts as one non-blank character).
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the expected length; continuation bytes and bytes from 0xF8 up keep
    // length 1.
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    // A truncated or invalid sequence falls back to one byte, so the scan always advances and
    // never reads past the end.
    if (i + len > s.size() || !util::is_valid_utf8(s.substr(i, len))) len = 1;
    auto cps = util::decode_utf8(s.substr(i, len));
    // Only a sequence that decodes to exactly one white-space scalar splits words; for example,
    // "port=1  x" gives the words "port=1" and "x", and the double blank yields no empty word.
    bool blank = cps.size() == 1 && util::is_unicode_white_space(cps[0]);
    if (blank) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word running to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Renders an optional exit code as Some(n) or None for the log line.
std::string exit_code_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

// ---- tail and reader handles

void StderrTail::push(std::string line) {
  // push runs on the stderr reader thread while lines() may be called from the bring-up thread.
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller reads the lines without holding the lock.
  return {lines_.begin(), lines_.end()};
}

// Shared by the detached thread and the handle; done is set once under mu and announced on cv.
struct ReaderHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

bool ReaderHandle::join_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate form covers spurious wakeups and a thread that ended before the call; the result
  // is false if done is still unset at the limit.
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

std::string join_tail(const StderrTail& tail, std::size_t n) {
  auto lines = tail.lines();
  if (lines.empty()) return "<none>";
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

// ---- lines

std::optional<std::uint16_t> parse_listening_line(std::string_view line) {
  // The marker must start the trimmed line. The first word beginning with port= decides, and a bad
  // number there gives none rather than a search for a later port= word.
  std::string_view t = util::trim_unicode(line);
  if (!t.starts_with("SORVANE_LISTENING")) return std::nullopt;
  for (std::string_view word : unicode_words(t)) {
    if (word.starts_with("port=")) return parse_u16_plus(word.substr(5));
  }
  return std::nullopt;
}

void for_each_line(platform::PipeReader& pipe, const std::function<void(std::string_view)>& on_line) {
  std::string line;
  bool pending = false;  // bytes of an unfinished line were read
  auto finish = [&] {
    std::string_view l = line;
    // Drops one carriage return only, so lines ending in CR LF come out the same as lines ending
    // in LF.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    on_line(l);
    line.clear();
    pending = false;
  };
  char buf[kReadBuffer];
  for (;;) {
    auto r = pipe.read(buf, sizeof buf);
    // Any status other than Data (end of stream or a read error) stops reading; a partial line
    // read so far is still delivered after the loop.
    if (r.status != platform::PipeReader::Status::Data) break;
    std::string_view chunk(buf, r.bytes);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // With no line feed in the chunk, substr takes the rest of it, and those bytes wait in line
      // for the next read.
      std::string_view piece = chunk.substr(0, nl);
      // Bytes past kMaxLineBytes are dropped, but the scan still looks for the line feed, so an
      // overlong line gives one truncated callback, not several.
      if (line.size() < kMaxLineBytes) line.append(piece.substr(0, kMaxLineBytes - line.size()));
      // Marks an open line. Text after the last line feed is then still delivered at end of
      // stream, while a stream ending in a line feed gives no extra empty line.
      pending = true;
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (pending) finish();
}

std::optional<std::string> server_log_text(std::string_view line) {
  std::string_view t = util::trim_unicode(line);
  if (t.empty()) return std::nullopt;
  // Counts and cuts in scalars so a multibyte character is never split; a 301-scalar line becomes
  // its first 300 scalars plus the ellipsis.
  if (util::count_scalars(t) > kServerLineChars) return util::take_scalars(t, kServerLineChars) + "…";
  return std::string(t);
}

namespace {

// Lines that are not valid UTF-8 are decoded with replacement characters and reading goes on:
// a reader that stopped would leave the server blocked (or killed) on its next write.
void stdout_reader(platform::PipeReader& pipe, NoticeSender& sender) {
  // Only the first handshake line becomes a notice and is kept out of the log; any later one is
  // logged like other output.
  bool announced = false;
  for_each_line(pipe, [&](std::string_view raw) {
    std::string text = util::utf8_lossy(raw);
    if (!announced) {
      if (auto port = parse_listening_line(text)) {
        (void)sender.try_send(notice::Listening{*port});
        announced = true;
        return;
      }
    }
    if (auto logged = server_log_text(text)) forensic::forensic_tagged("server", *logged);
  });
}

void stderr_reader(platform::PipeReader& pipe, NoticeSender& sender, StderrTail& tail) {
  for_each_line(pipe, [&](std::string_view raw) {
    std::string text = util::utf8_lossy(raw);
    // Every matching line sends a notice, not only the first, and the line still goes into the
    // tail.
    if (text.find("EADDRINUSE") != std::string::npos) (void)sender.try_send(notice::PortInUse{});
    tail.push(std::move(text));
  });
}

// Starts `body` on a detached thread; the handle tells when it has ended. Throws
// std::system_error when no thread can be started.
ReaderHandle start_reader(std::function<void()> body) {
  // The state is shared by the thread and the returned handle, so either may outlive the other.
  auto state = std::make_shared<ReaderHandle::State>();
  std::thread([state, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // An exception from the body is reported, and done is still set below, so join_for does not
      // wait out its whole limit.
      util::report_panic(util::current_panic_info());
    }
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  return ReaderHandle(state);
}

std::string fs_error_text(const std::error_code& ec) {
  // Errors of the two OS categories are rendered from their error number by the platform text; any
  // other category uses its own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return platform::os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace

// ---- the spawn

SpawnOutcome spawn_sidecar(const SpawnInputs& in) {
  // 1. The data folder.
  std::error_code ec;
  fs::create_directories(in.data_dir, ec);
  // The error_code overloads keep filesystem failures as values; an existing path that is not a
  // folder is reported as not_a_directory.
  if (!ec && !fs::is_directory(in.data_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    std::string detail =
        fmt::format("create_dir_all({}) failed: {}", in.data_dir.string(), fs_error_text(ec));
    log(fmt::format("spawn ABORTED — {}", detail));
    return spawn::SpawnFailed{detail};
  }

  // 2-3. The process.
  std::string script = strip_verbatim_prefix(in.script).string();
  std::string port_text = std::to_string(in.port);
  platform::ChildSpec spec;
  // bind_kill_on_close_job below binds only a child that leads its own process group whose id
  // equals its pid.
  spec.end_group_with_leader = true;
  spec.program = in.node;
  // The port goes to the child both as arguments and as environment, from the same text.
  spec.args = {script, "--mode", "standalone", "--port", port_text};
  spec.env = {{"SORVANE_MODE", "standalone"},
              {"SORVANE_PORT", port_text},
              {"SORVANE_HOME", in.data_dir.string()},
              {"SORVANE_DB_PATH", in.db_path.string()},
              {"SORVANE_LOG_PATH", forensic::diagnostic_file_path("server.log").string()}};
  log(fmt::format("spawn: {} {} --mode standalone --port {} SORVANE_HOME={}", in.node, script,
                  in.port, in.data_dir.string()));
  auto started = platform::start_child(spec);
  // A failed start returns its detail; at that point nothing is bound and no reader runs.
  if (started.is_err()) return spawn::SpawnFailed{started.error()};
  std::unique_ptr<platform::ChildProcess> child = std::move(started).value();

  // 4. The backstop.
  bind_kill_on_close_job(*child);

  // 5-7. The notice channel and the readers. The spawner keeps a sender of its own, so the
  // channel never reads as abandoned while it waits.
  auto [sender, receiver] = util::bounded_channel<HandshakeNotice>(256);
  // The stderr reader fills the tail, and Started or child_last_words reads it after this function
  // returns.
  auto tail = std::make_shared<StderrTail>();
  std::optional<ReaderHandle> stderr_handle;
  try {
    // The pipes go into shared pointers so each detached thread owns its own pipe.
    std::shared_ptr<platform::PipeReader> out_pipe = child->take_stdout();
    std::shared_ptr<platform::PipeReader> err_pipe = child->take_stderr();
    // The stdout reader's handle is dropped: only the stderr reader is ever waited for.
    start_reader([out_pipe, s = sender]() mutable {
      stdout_reader(*out_pipe, s);
      out_pipe.reset();
      s = NoticeSender{};
    });
    stderr_handle = start_reader([err_pipe, s = sender, tail]() mutable {
      stderr_reader(*err_pipe, s, *tail);
      // The pipe, the sender copy and the tail are released here, before the thread sets done, so
      // once join_for reports the end, the reader holds none of them.
      err_pipe.reset();
      s = NoticeSender{};
      tail.reset();
    });
  } catch (const std::system_error& e) {
    // Without its readers the server would block on a full pipe: it does not run at all.
    kill_and_wait(*child);
    return spawn::SpawnFailed{fmt::format("reader thread: {}", e.what())};
  }

  // 8-9. The handshake wait.
  auto deadline = SteadyClock::now() + in.handshake_timeout;
  for (;;) {
    // The channel is checked before the exit status, so a notice wins over an exit seen in the
    // same pass.
    if (auto n = receiver.recv_for(kNoticeWait)) {
      if (auto* l = std::get_if<notice::Listening>(&*n)) {
        log(fmt::format("handshake: SORVANE_LISTENING port={}", l->port));
        return spawn::Started{std::move(child), tail, std::move(stderr_handle), l->port};
      }
      // Any notice other than Listening is PortInUse, so an EADDRINUSE line before the handshake
      // line ends the spawn and kills the child.
      log("handshake: child stderr EADDRINUSE → PortInUse");
      kill_and_wait(*child);
      return spawn::PortInUse{};
    }
    if (auto status = child->try_wait()) {
      auto late = receiver.recv_for(kLateNoticeWait);
      // A late Listening notice is not taken; the outcome stays ChildExited.
      if (late && std::holds_alternative<notice::PortInUse>(*late)) {
        log("handshake: exit + EADDRINUSE → PortInUse");
        return spawn::PortInUse{};
      }
      // The stderr handle is passed so the last words wait, within a bound, for the stderr reader
      // to drain.
      std::string words = child_last_words(in.node, tail, stderr_handle);
      log(fmt::format("handshake: child exited early (code {}) stderr-tail: {}",
                      exit_code_text(status->code), words));
      return spawn::ChildExited{status->code, words};
    }
    if (SteadyClock::now() >= deadline) {
      log("handshake: TIMEOUT — killing child");
      kill_and_wait(*child);
      return spawn::HandshakeTimeout{};
    }
  }
}

std::string child_last_words(const std::string& node, const std::shared_ptr<StderrTail>& tail,
                             std::optional<ReaderHandle>& reader) {
  if (reader) {
    // The handle is moved out and the caller's optional cleared, so a second call does not wait
    // again.
    std::optional<ReaderHandle> taken = std::move(reader);
    reader.reset();
    (void)taken->join_for(kLastWordsJoinLimit);
  }
  if (!tail) return "<none>";
  return node_too_old_message(node, join_tail(*tail, 5));
}

// ---- the backstop

namespace {

struct JobSlot {
  std::mutex mu;
  // The group's handle signals it only while its leader is not reaped: a slot left holding the
  // group of a child that ended can never reach a group that took its number later.
  std::shared_ptr<platform::ProcessGroup> group;
};

JobSlot& job_slot() {
  static JobSlot* slot = new JobSlot();  // reached from the exit path, so never destroyed
  return *slot;
}

}  // namespace

void bind_kill_on_close_job(platform::ChildProcess& child) {
  std::uint32_t pid = child.pid();
  std::shared_ptr<platform::ProcessGroup> group = child.group();
  // The child is ours and not reaped yet, so its id still names it.
  pid_t pgid = ::getpgid(static_cast<pid_t>(pid));
  std::optional<std::string> reason;
  if (pgid < 0) {
    reason = fmt::format("getpgid(pid={}): {}", pid, platform::os_error_text(errno));
  } else if (!group || static_cast<std::uint32_t>(pgid) != pid || group->id() != pid) {
    reason = fmt::format("pid={} does not lead its own process group (group {})", pid, pgid);
  }
  // A failed bind leaves the group already in the slot untouched.
  if (reason) {
    log(fmt::format("job: kill-on-close bind FAILED for pid={}: {}", pid, *reason));
    return;
  }
  {
    std::lock_guard lock(job_slot().mu);
    // The previous child's group ends with its slot, as a closed job would end it.
    if (job_slot().group && job_slot().group != group) (void)job_slot().group->kill();
    // Binding the same group again keeps it without signalling it.
    job_slot().group = std::move(group);
  }
  log(fmt::format("job: pid={} bound to kill-on-close job (crash/force-kill backstop)", pid));
}

void release_sidecar_job() {
  std::shared_ptr<platform::ProcessGroup> group;
  {
    std::lock_guard lock(job_slot().mu);
    // The group is moved out under the lock and signalled after the lock is released; a second
    // release finds the slot empty.
    group = std::move(job_slot().group);
  }
  if (group) (void)group->kill();
}

bool sidecar_job_bound() {
  std::lock_guard lock(job_slot().mu);
  // A slot still holding a group whose leader was reaped reads as unbound.
  return job_slot().group && !job_slot().group->leader_reaped();
}

void kill_and_wait(platform::ChildProcess& child, std::chrono::milliseconds limit) {
  (void)child.kill();
  if (child.wait_for(limit)) return;
  (void)child.kill_group();
  (void)child.wait_for(std::chrono::seconds(1));
}

}  // namespace sorvane::sidecar
