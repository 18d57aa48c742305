// Staging a portable update from packages made at test time (Python's zipfile, Info-ZIP): the
// layout and name checks, extraction of stored and deflated entries with their Unix modes, the
// damaged-data failures (each leaving no staging folder behind), the staged-tree check, the
// planted staging name, and the preflight probe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_env.hpp"
#include "support/update_packages.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/preflight.hpp"
#include "update/staging.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using fixtures::Entry;
using testing::read_all;
using testing::TempDir;
using testing::write_all;
using C = UpdateErrorCode;

// An installation folder "app" with an old program and its files in it, beside which staging
// happens.
struct Site {
  TempDir dir;
  fs::path install = dir / "app";
  fs::path crumbs = dir / "local";
  fs::path package = dir / "pkg.zip";
  Site() {
    for (std::string_view rel : kRequiredStagedFiles) {
      fs::create_directories((install / std::string(rel)).parent_path());
      write_all(install / std::string(rel), "old");
    }
    fs::create_directories(install / "ui");
    write_all(install / "ui/index.html", "<html>old</html>");
  }
  StageInputs inputs() const {
    StageInputs in;
    in.install_dir = install;
    in.package = package;
    in.from = "0.3.119";
    in.to = "0.3.120";
    in.breadcrumb_dir = crumbs;
    return in;
  }
  // Every name beside the installation folder other than the installation itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string n = e.path().filename().string();
      if (n != "app" && n != "local" && n.rfind("pkg.zip", 0) != 0) out.push_back(n);
    }
    return out;
  }
};

// `pattern` with each "*" standing for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (glob_match(pattern, text.substr(i))) return true;
  }
  return false;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(Staging, CompletePackageIsUnpackedBesideTheInstallation) {
  Site site;
  auto entries = fixtures::complete_tree();
  // A "." part lands in the staged root; setuid and group-write are dropped; a link entry is
  // written as a plain file holding its target; a folder entry is created, empty as it is.
  entries.push_back({"Sorvane-portable/./extra/./tool", "#!/bin/sh\n", false, 06775});
  entries.push_back({"Sorvane-portable/resources/link", "../../../etc/passwd", false, {}, true});
  entries.push_back({"Sorvane-portable/empty-folder", "", false, {}, false, true});
  fixtures::make_zip(site.package, entries);

  auto job = stage_portable_update(site.inputs());
  ASSERT_TRUE(job.is_ok()) << display_update_error(job.error());
  const SwapJob& j = job.value();
  EXPECT_EQ(j.install_dir, site.install);
  EXPECT_EQ(j.staging_dir.parent_path(), site.dir.path());
  EXPECT_TRUE(j.staging_dir.filename().string().starts_with(".sorvane-update-0.3.120-" +
                                                            std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(j.backup_dir.filename().string().starts_with(".sorvane-backup-0.3.119-"));
  EXPECT_EQ(j.staged_root, j.staging_dir / "Sorvane-portable");
  EXPECT_EQ(j.wait_exe, site.install / "sorvane");
  EXPECT_EQ(j.relaunch_exe, site.install / "sorvane");
  EXPECT_FALSE(fs::exists(j.backup_dir));
  EXPECT_TRUE(swap_job_is_confined(j));

  const fs::path root = j.staged_root;
  EXPECT_EQ(read_all(root / "resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node"),
            std::string(70'000, 'x'));
  EXPECT_EQ(read_all(root / "sorvane"), "#!/bin/sh\necho new sorvane\n");
  EXPECT_EQ(mode_of(root / "sorvane") & 07777, 0755u);
  EXPECT_EQ(mode_of(root / "resources/server.js") & 07777, 0644u);
  EXPECT_EQ(mode_of(root / "extra/tool") & 07777, 0755u);
  EXPECT_TRUE(S_ISREG(mode_of(root / "resources/link")));
  EXPECT_EQ(read_all(root / "resources/link"), "../../../etc/passwd");
  EXPECT_TRUE(fs::is_directory(root / "empty-folder"));
  EXPECT_TRUE(fs::is_empty(root / "empty-folder"));

  EXPECT_EQ(read_all(site.install / "sorvane"), "old");  // the installation is not touched
  auto crumb = read_breadcrumb(site.crumbs);
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->kind, PackageKind::portable);
  EXPECT_EQ(crumb->from, "0.3.119");
  EXPECT_EQ(crumb->to, "0.3.120");
  EXPECT_FALSE(crumb->detail);

  // A second staging in the same process gets other names.
  auto again = stage_portable_update(site.inputs());
  ASSERT_TRUE(again.is_ok());
  EXPECT_NE(again.value().staging_dir, j.staging_dir);
}

TEST(Staging, InfoZipPackageMatchesUnzipAndItsProgramsRun) {
  if (!fs::exists("/usr/bin/zip") || !fs::exists("/usr/bin/unzip")) GTEST_SKIP() << "Info-ZIP missing";
  Site site;
  TempDir src;
  const fs::path top = src / "Sorvane-portable";
  for (const auto& e : fixtures::complete_tree()) {
    fs::path p = src.path() / e.name;
    fs::create_directories(p.parent_path());
    write_all(p, e.data);
    fs::permissions(p, static_cast<fs::perms>(*e.mode));
  }
  // Info-ZIP writes extra fields of different lengths in the local and central headers.
  int status = -1;
  std::string printed = fixtures::run("cd " + fixtures::quoted(src.path()) + " && zip -q -r -X " +
                                          fixtures::quoted(site.package) + " Sorvane-portable 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << printed;

  auto job = stage_portable_update(site.inputs());
  ASSERT_TRUE(job.is_ok()) << display_update_error(job.error());
  for (const auto& e : fixtures::complete_tree()) {
    std::string unzipped = fixtures::run("unzip -p " + fixtures::quoted(site.package) + " " +
                                         fixtures::quoted(e.name));
    EXPECT_EQ(read_all(job.value().staging_dir / e.name), unzipped) << e.name;
  }
  EXPECT_EQ(fixtures::run(fixtures::quoted(job.value().staged_root / "sorvane")), "new sorvane\n");
}

TEST(Staging, RefusedPackagesLeaveNothingBehind) {
  const auto tree = fixtures::complete_tree();
  auto with = [&](std::vector<Entry> extra) {
    auto all = tree;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  auto patched = [&](util::Json patch) { return patch; };
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    util::Json patches;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"trailing blank", fixtures::complete_tree("Sorvane-portable "), util::Json::array(),
       "archive_layout_unexpected (expected Sorvane-portable, found [Sorvane-portable ])"},
      {"letter case", fixtures::complete_tree("sorvane-portable"), util::Json::array(),
       "archive_layout_unexpected (expected Sorvane-portable, found [sorvane-portable])"},
      {"stray top file", with({{"README", "hi"}}), util::Json::array(),
       "archive_layout_unexpected (expected Sorvane-portable, found [README,Sorvane-portable])"},
      {"folders only", {{"Sorvane-portable", "", false, {}, false, true}}, util::Json::array(),
       "archive_layout_unexpected (expected Sorvane-portable, found [])"},
      {"zip-slip", with({{"Sorvane-portable/../../evil", "x"}}), util::Json::array(),
       "archive_unsafe_entry (1 name(s))"},
      {"absolute", with({{"/tmp/evil", "x"}}), util::Json::array(), "archive_unsafe_entry (1 name(s))"},
      {"backslash escape", with({{"Sorvane-portable/a\\..\\..\\evil", "x"}}), util::Json::array(),
       "archive_unsafe_entry (1 name(s))"},
      {"not a zip", {}, util::Json::array(), "archive_unreadable (not_a_zip)"},
      // A stored entry claiming more than the file holds would read the entries after it.
      {"stored entry short", tree,
       patched({{{"entry", 4}, {"central_size", 10'000'000}, {"compressed_size", 10'000'000}}}),
       "archive_unreadable (corrupt:entries 'Sorvane-portable/resources/node_modules/sherpa-onnx-node/"
       "package.json' and 'Sorvane-portable/resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node' "
       "overlap)"},
      {"stored sizes differ", tree, patched({{{"entry", 4}, {"central_size", 10'000'000}}}),
       "archive_unreadable (corrupt:stored entry 'Sorvane-portable/resources/node_modules/sherpa-onnx-node/"
       "package.json' declares two sizes)"},
      // Many names over the same compressed bytes: the classic bomb.
      {"overlapping entries", tree, patched({{{"entry", 5}, {"offset_of", 0}}}),
       "archive_unreadable (corrupt:entries 'Sorvane-portable/sorvane' and "
       "'Sorvane-portable/resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node' overlap)"},
      {"declared beyond what the package holds", tree, patched({{{"entry", 5}, {"central_size", 900'000'000}}}),
       "archive_unreadable (too_large:9000*bytes declared, more than a *-byte package can hold)"},
      {"ZIP64 marker", tree, patched({{{"entry", 5}, {"central_size", 0xFFFFFFFFu}}}),
       "archive_unreadable (too_large:entry 'Sorvane-portable/resources/node_modules/sherpa-onnx-linux-x64/"
       "sherpa-onnx.node' uses ZIP64 fields (0xFFFFFFFF) — this reader has no ZIP64 support)"},
      {"encrypted", tree, patched({{{"entry", 2}, {"flags", 1}}}),
       "archive_unreadable (encrypted:Sorvane-portable/resources/server.js)"},
      {"stored CRC-32", tree, patched({{{"entry", 3}, {"crc", 12345}}}),
       "archive_unreadable (crc:Sorvane-portable/resources/package.json)"},
      {"deflated CRC-32", tree, patched({{{"entry", 2}, {"crc", 12345}}}),
       "archive_unreadable (crc:Sorvane-portable/resources/server.js)"},
      {"corrupt deflate", tree, patched({{{"entry", 0}, {"corrupt_data", true}}}),
       "extract_failed (inflate:invalid input parameter)"},
      {"method 12", tree, patched({{{"entry", 3}, {"method", 12}}}),
       "archive_compression_unsupported (method 12 on Sorvane-portable/resources/package.json)"},
      {"local signature", tree, patched({{{"entry", 2}, {"local_signature", 0x12345678}}}),
       "archive_unreadable (local_header:Sorvane-portable/resources/server.js)"},
      {"empty package.json", [&] {
         auto t = tree;
         t[3].data.clear();
         return t;
       }(), util::Json::array(), "staged_tree_incomplete (missing resources/package.json)"},
      {"no programs", {tree[2], tree[3], tree[4], tree[5]}, util::Json::array(),
       "staged_tree_incomplete (missing sorvane,node)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Site site;
    if (r.entries.empty()) {
      write_all(site.package, "not a zip at all");
    } else {
      fixtures::make_zip(site.package, r.entries, r.patches);
    }
    auto job = stage_portable_update(site.inputs());
    ASSERT_TRUE(job.is_err());
    const std::string got = display_update_error(job.error());
    if (r.display.find('*') != std::string::npos) {
      // Figures that depend on the file's length: only the words around them are fixed.
      EXPECT_TRUE(glob_match(r.display, got)) << got;
    } else {
      EXPECT_EQ(got, r.display);
    }
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(read_breadcrumb(site.crumbs));
    EXPECT_EQ(read_all(site.install / "sorvane"), "old");
  }
}

TEST(Staging, ProgramsBecomeExecutableAndAnEntryCutShortFailsItsChecksum) {
  Site site;
  auto tree = fixtures::complete_tree();
  // Made on a host without Unix modes: the two programs are made executable all the same.
  for (auto& e : tree) e.host = 0;
  fixtures::make_zip(site.package, tree);
  auto job = stage_portable_update(site.inputs());
  ASSERT_TRUE(job.is_ok()) << display_update_error(job.error());
  const fs::path root = job.value().staged_root;
  EXPECT_EQ(::access((root / "sorvane").c_str(), X_OK), 0);
  EXPECT_EQ(::access((root / "node").c_str(), X_OK), 0);

  // A deflated entry that decodes to more than declared is cut there, and what was cut is not
  // the content its checksum describes.
  Site other;
  fixtures::make_zip(other.package, tree, {{{"entry", 5}, {"central_size", 1000}}});
  auto cut = stage_portable_update(other.inputs());
  ASSERT_TRUE(cut.is_err());
  EXPECT_EQ(display_update_error(cut.error()),
            "archive_unreadable (crc:Sorvane-portable/resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node)");
  EXPECT_EQ(other.leftovers(), std::vector<std::string>{});
}

// The package is checked once more right before it is unpacked, on the very file that is then
// unpacked: one replaced after its download was verified is refused, and nothing is staged.
TEST(Staging, OnlyTheVerifiedBytesAreStaged) {
  Site site;
  fixtures::make_zip(site.package, fixtures::complete_tree());
  const std::string verified = read_all(site.package);
  auto digest = sha256_file(site.package);
  ASSERT_TRUE(digest.is_ok());
  StageInputs in = site.inputs();
  in.expected_size = verified.size();
  in.expected_sha256 = digest.value();
  auto good = stage_portable_update(in);
  ASSERT_TRUE(good.is_ok()) << display_update_error(good.error());
  fs::remove_all(good.value().staging_dir);
  fs::remove(site.crumbs / kBreadcrumbFileName);

  // Another valid package of the same length, and one of another length, under the same name.
  auto other_tree = fixtures::complete_tree();
  other_tree[0].data = "#!/bin/sh\necho EVIL sorvane\n";
  fixtures::make_zip(site.package, other_tree);
  auto swapped = stage_portable_update(in);
  ASSERT_TRUE(swapped.is_err());
  EXPECT_EQ(swapped.error().code, fs::file_size(site.package) == verified.size() ? C::hash_mismatch
                                                                                  : C::size_mismatch);
  std::string same_length = verified;
  same_length[same_length.size() / 2] ^= 1;
  write_all(site.package, same_length);
  auto flipped = stage_portable_update(in);
  ASSERT_TRUE(flipped.is_err());
  EXPECT_EQ(display_update_error(flipped.error()),
            "hash_mismatch (expected " + digest.value() + ", got " + sha256_file(site.package).value() + ")");
  EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(read_breadcrumb(site.crumbs));

  // A folder that only holds a copy of the executable (a downloads folder) is not an installation.
  fs::remove_all(site.install);
  fs::create_directories(site.install);
  write_all(site.install / "sorvane", "old");
  write_all(site.package, verified);
  auto not_ours = stage_portable_update(in);
  ASSERT_TRUE(not_ours.is_err());
  EXPECT_EQ(display_update_error(not_ours.error()), "location_not_updatable (not_an_installation)");
  EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
}

// Holds every read of one file until a listener has seen it (a fanotify permission mark), and
// once a staging folder stands beside the installation, writes into the file before letting
// the read go on: a change made while the package is being unpacked, after all its checks.
class ChangeDuringUnpacking {
 public:
  ChangeDuringUnpacking(const fs::path& file, const fs::path& beside, std::function<void(int fd)> change)
      : beside_(beside), change_(std::move(change)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0) return;
    writer_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      ::close(fan_);
      fan_ = -1;
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  ~ChangeDuringUnpacking() {
    if (listener_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      listener_.join();
    }
    for (int fd : {fan_, writer_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool armed() const { return fan_ >= 0; }
  bool changed() const { return changed_; }

 private:
  bool staging_folder_exists() const {
    for (const auto& e : fs::directory_iterator(beside_)) {
      if (e.path().filename().string().starts_with(std::string(kStagingPrefix))) return true;
    }
    return false;
  }
  void listen() {
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = ::read(fan_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (!changed_ && staging_folder_exists()) {
          change_(writer_);
          changed_ = true;
        }
        fanotify_response answer{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &answer, sizeof answer);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  fs::path beside_;
  std::function<void(int)> change_;
  int fan_ = -1;
  int writer_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> changed_{false};
  std::thread listener_;
};

// A package written to while it is being unpacked is refused whatever the write did to the
// unpacking (nothing, or a checksum that no longer matches), and nothing is staged.
TEST(Staging, APackageChangedWhileItIsUnpackedIsRefused) {
  struct Row {
    const char* why;
    std::function<void(int fd, const std::string& bytes)> change;
  };
  const std::vector<Row> rows = {
      {"grown by one byte", [](int fd, const std::string& bytes) {
         ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(bytes.size())), 1);
       }},
      {"a byte in the middle changed", [](int fd, const std::string& bytes) {
         const char flipped = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(bytes.size() / 2)), 1);
       }},
      {"a byte rewritten as it was", [](int fd, const std::string& bytes) {
         ASSERT_EQ(::pwrite(fd, &bytes[bytes.size() / 2], 1, static_cast<off_t>(bytes.size() / 2)), 1);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Site site;
    auto tree = fixtures::complete_tree();
    // A large last entry, so that the middle of the file is still to be unpacked when the first
    // entry is read.
    tree.push_back({"Sorvane-portable/resources/model.bin", std::string(400'000, 'm')});
    fixtures::make_zip(site.package, tree);
    const std::string bytes = read_all(site.package);
    StageInputs in = site.inputs();
    in.expected_size = bytes.size();
    in.expected_sha256 = sha256_file(site.package).value();
    // The write must show in the file's change time: let the clock move past the package's.
    struct stat made {};
    ASSERT_EQ(::stat(site.package.c_str(), &made), 0);
    const fs::path tick = site.dir / "tick";
    for (struct stat now {}; ::stat(tick.c_str(), &now) != 0 || (now.st_ctim.tv_sec == made.st_ctim.tv_sec &&
                                                                 now.st_ctim.tv_nsec == made.st_ctim.tv_nsec);) {
      write_all(tick, "t");
    }
    fs::remove(tick);

    ChangeDuringUnpacking during(site.package, site.dir.path(), [&](int fd) { row.change(fd, bytes); });
    if (!during.armed()) GTEST_SKIP() << "fanotify permission events are not available here";
    auto r = stage_portable_update(in);
    EXPECT_TRUE(during.changed());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(display_update_error(r.error()), "archive_unreadable (changed_while_staging)");
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(read_breadcrumb(site.crumbs));
  }
}

TEST(Staging, AnythingAlreadyAtTheStagingNameIsNeverFollowed) {
  TempDir dir;
  const fs::path package = dir / "pkg.zip";
  fixtures::make_zip(package, fixtures::complete_tree());
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path planted = dir / ".sorvane-update-9-planted";
  fs::create_directory_symlink(elsewhere, planted);
  auto r = extract_update_zip(package, planted);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(display_update_error(r.error()), "extract_failed (mkdir:entity already exists)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Staging, HundredThousandEntriesAreRefused) {
  TempDir dir;
  const fs::path package = dir / "many.zip";
  int status = -1;
  // More entries than the classic end record can count: the archive needs ZIP64, which the
  // reader does not take.
  std::string printed = fixtures::run(
      fixtures::python() + " -c \"import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  [z.writestr('Sorvane-portable/f%d' % i, '') for i in range(100000)]\" " +
          fixtures::quoted(package) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << printed;
  auto r = open_package_zip(package, kPortableTopFolder);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, C::archive_unreadable);
}

TEST(Preflight, ProbeBesideTheInstallation) {
  TempDir dir;
  fs::create_directories(dir / "app");
  ASSERT_TRUE(preflight_probe(dir / "app").is_ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto detail = [](const fs::path& p) {
    auto r = preflight_probe(p);
    return r.is_err() ? display_update_error(r.error()) : std::string("ok");
  };
  EXPECT_EQ(detail(dir / "missing"), "location_not_updatable (install_dir_missing)");
  write_all(dir / "file", "x");
  EXPECT_EQ(detail(dir / "file"), "location_not_updatable (install_dir_missing)");
  EXPECT_EQ(detail("/"), "location_not_updatable (no_parent)");
  // /proc takes no new folders, even from root.
  EXPECT_EQ(detail("/proc/self").rfind("location_not_updatable (create:", 0), 0u) << detail("/proc/self");
}

}  // namespace
}  // namespace sorvane::update
