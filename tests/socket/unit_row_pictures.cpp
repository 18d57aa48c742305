// Row pictures: file names, storing through ".part" with each failure stage, finding and reading
// back, the data URL, dropping, and the clipboard entries of a stored picture or a preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "inject/clipboard_paste.hpp"
#include "platform/linux/image_codec_linux.hpp"
#include "socket/row_pictures.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

namespace fs = std::filesystem;

// Reads a whole fixture file from the source tree's tests/fixtures/images folder into a byte
// string, so tests can compare stored files byte for byte with what was sent.
std::string fixture(const std::string& name) {
  return testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
}

// Each test gets its own temporary folder, a captured forensic log, SORVANE_FORENSIC_PATH pointing
// into that folder, and a simulated desktop installed for the test's life. Members are built in
// declaration order, not in the order of the initializer list: tmp_ must come before env_, whose
// value is built from it, and sim_ must come before scoped_, whose initializer calls desktop().
class RowPictures : public ::testing::Test {
 protected:
  RowPictures()
      : log_(),
        env_("SORVANE_FORENSIC_PATH", (tmp_ / "window-forensics.log").string()),
        scoped_(desktop()) {}
  // Starts from the simulator's desktop and swaps in the gdk-pixbuf codec, so the real PNG, JPEG
  // and WebP fixtures go through an actual decoder.
  platform::Desktop desktop() {
    auto d = sim_->desktop();
    d.images = platform::make_gdk_pixbuf_codec();
    return d;
  }
  // The folder that the calls without a folder argument (keep_row_picture, timeline_image,
  // timeline_images_drop) use under env_; the store, find and remove calls are given it
  // explicitly.
  fs::path folder() const { return tmp_ / "timeline-images"; }

  testing::TempDir tmp_;
  // Made first: the log stays where it was opened; the variable then moves the pictures' folder.
  testing::ForensicCapture log_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::SimDesktop> sim_ = testing::SimDesktop::create();
  testing::ScopedDesktop scoped_;
};

// Stems keep the letters, digits, '-', '.' and '_' seen here with their case, and turn every other
// character into '_', one per code point, so the three Han characters give "___". A leading '.'
// gets a '_' in front and an empty id gives "_", so "../etc/passwd" becomes "_.._etc_passwd" with
// no separator left.
TEST(RowPictureNames, StemsAndBase64) {
  EXPECT_EQ(picture_file_stem("req:42"), "req_42");
  EXPECT_EQ(picture_file_stem(".x"), "_.x");
  EXPECT_EQ(picture_file_stem(""), "_");
  EXPECT_EQ(picture_file_stem("中文图"), "___");
  EXPECT_EQ(picture_file_stem("../etc/passwd"), "_.._etc_passwd");
  EXPECT_EQ(picture_file_stem("ok-1.b_C"), "ok-1.b_C");

  // Standard alphabet with '=' padding: 3 bytes give 4 characters, 2 bytes end in one '=', 1 byte
  // ends in two. The bytes FB FF BF split into the 6-bit groups 62, 63, 62, 63, which are '+' and
  // '/' in that alphabet.
  EXPECT_EQ(base64_encode(std::string_view("abc")), "YWJj");
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  EXPECT_EQ(base64_encode(std::string_view("a")), "YQ==");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST_F(RowPictures, StoredAsReceivedUnderTheRowStemAndFoundAgain) {
  const std::string png = fixture("alpha.png");
  // keep_row_picture decodes the base64 and writes the bytes unchanged under the row's stem, with
  // the extension of the media type. It writes through a ".part" file, which is gone afterwards.
  EXPECT_TRUE(keep_row_picture("req:42", base64_encode(png), "image/png"));
  EXPECT_EQ(testing::read_all(folder() / "req_42.png"), png);
  EXPECT_FALSE(fs::exists(folder() / "req_42.png.part"));
  // Only the owner may read, write or enter the folder; masking with perms::all drops the special
  // bits before the comparison with owner_all.
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another kind for the same row leaves the PNG, which is found first.
  ASSERT_TRUE(
      store_row_picture(folder(), "req:42", base64_encode(fixture("photo.jpg")), "image/jpeg")
          .is_ok());
  EXPECT_TRUE(fs::exists(folder() / "req_42.jpg"));
  // With both req_42.png and req_42.jpg present, lookup returns the PNG; an id with no file gives
  // nullopt.
  EXPECT_EQ(find_row_picture(folder(), "req:42"), folder() / "req_42.png");
  EXPECT_EQ(find_row_picture(folder(), "req:43"), std::nullopt);
  // A successful keep writes no refusal line.
  EXPECT_TRUE(log_.matching("picture NOT kept").empty());
}

TEST_F(RowPictures, DataUrlNamesTheMediaTypeOfTheExtension) {
  const std::string webp = fixture("pic.webp");
  ASSERT_TRUE(keep_row_picture("e1", base64_encode(webp), "image/webp"));
  // The media type in the URL follows the stored file's extension, and the payload is the file
  // re-encoded, equal to what was sent.
  EXPECT_EQ(timeline_image("e1"), "data:image/webp;base64," + base64_encode(webp));
  EXPECT_EQ(timeline_image("e2"), std::nullopt);
  // A folder where a picture should be is no picture.
  fs::create_directories(folder() / "d.png");
  EXPECT_EQ(timeline_image("d"), std::nullopt);
}

// A link or a file in the folder's place, or a link in a picture's place, is never followed:
// nothing is written or read outside the program's folder, and the program goes on.
TEST_F(RowPictures, LinksAreNeverFollowedOutOfTheFolder) {
  const std::string b64 = base64_encode(fixture("alpha.png"));
  testing::TempDir outside;
  // The folder's place is a link to a directory outside: the keep fails and nothing appears in the
  // linked directory.
  fs::create_directory_symlink(outside.path(), folder());
  EXPECT_FALSE(keep_row_picture("l1", b64, "image/png"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A picture reached only through that link is neither read nor removed; remove_row_pictures
  // reports 0 removed and the file stays.
  testing::write_all(outside / "l2.png", fixture("alpha.png"));
  EXPECT_EQ(timeline_image("l2"), std::nullopt);
  EXPECT_EQ(remove_row_pictures(folder(), std::vector<std::string>{"l2"}), 0u);
  EXPECT_TRUE(fs::exists(outside / "l2.png"));

  // On a symlink fs::remove deletes the link itself, so the outside directory stays for the later
  // steps.
  fs::remove(folder());
  // A regular file in the folder's place makes both storing and reading fail without throwing.
  testing::write_all(folder(), "a file");
  EXPECT_FALSE(keep_row_picture("l3", b64, "image/png"));
  EXPECT_EQ(timeline_image("l3"), std::nullopt);

  fs::remove(folder());
  fs::create_directory(folder());
  // Inside a real folder, a picture name that is a link to an outside file is not read.
  fs::create_symlink(outside / "l2.png", folder() / "l4.png");
  EXPECT_EQ(timeline_image("l4"), std::nullopt);
  // A link planted at the part file's name is not written through.
  fs::create_symlink(outside / "victim", folder() / "l5.png.part");
  EXPECT_FALSE(keep_row_picture("l5", b64, "image/png"));
  EXPECT_FALSE(fs::exists(outside / "victim"));
  // Only the three failed keeps (l1, l3, l5) write a refusal line; the refused reads and the
  // removal write none.
  EXPECT_EQ(log_.matching("picture NOT kept").size(), 3u);
}

TEST_F(RowPictures, RefusedPayloadIsNotStoredAndTheReasonIsLogged) {
  // JPEG bytes sent as image/png are refused by their content. Nothing is stored under either
  // extension, and the log names both the declared and the detected type, exactly once.
  EXPECT_FALSE(keep_row_picture("req:9", base64_encode(fixture("photo.jpg")), "image/png"));
  EXPECT_FALSE(fs::exists(folder() / "req_9.png"));
  EXPECT_FALSE(fs::exists(folder() / "req_9.jpg"));
  EXPECT_EQ(log_.matching("[timeline] row req:9 picture NOT kept").size(), 1u);
  EXPECT_TRUE(
      log_.contains("[timeline] row req:9 picture NOT kept — image_mime says image/png "
                    "but the bytes are image/jpeg"));
}

// Each failure carries the stage and the path it hit; describe_row_picture_error renders it as
// "stage path: system message".
TEST_F(RowPictures, EachFileStageNamesItsPathAndLeavesNoPartFile) {
  const std::string b64 = base64_encode(fixture("alpha.png"));

  // mkdir: the folder's place is taken by a file.
  testing::write_all(folder(), "x");
  // Creating the folder fails when a regular file holds its name, and the error points at the
  // folder.
  auto mkdir = store_row_picture(folder(), "r", b64, "image/png");
  ASSERT_TRUE(mkdir.is_err());
  EXPECT_EQ(mkdir.error().stage, "mkdir");
  EXPECT_EQ(mkdir.error().path, folder());
  // The file is removed so the next stages can create the real folder.
  fs::remove(folder());

  // write: the ".part" name is taken by a folder.
  fs::create_directories(folder() / "w.png.part");
  auto write = store_row_picture(folder(), "w", b64, "image/png");
  ASSERT_TRUE(write.is_err());
  EXPECT_EQ(describe_row_picture_error(write.error()),
            "write " + (folder() / "w.png.part").string() + ": Is a directory");
  EXPECT_TRUE(log_.contains("[timeline] row w picture NOT kept — write " +
                            (folder() / "w.png.part").string() + ": Is a directory"));

  // rename: the final name is taken by a folder that is not empty.
  fs::create_directories(folder() / "n.png" / "inside");
  auto rename = store_row_picture(folder(), "n", b64, "image/png");
  ASSERT_TRUE(rename.is_err());
  EXPECT_EQ(rename.error().stage, "rename");
  EXPECT_EQ(rename.error().path, folder() / "n.png");
  EXPECT_FALSE(fs::exists(folder() / "n.png.part"));
}

// Drop ids with no stored picture remove nothing and log nothing. Of a, b and c only the two
// stored ones count, so the line says 2, and both are gone afterwards.
TEST_F(RowPictures, DropRemovesOnlyExistingPicturesAndLogsOnlyAboveZero) {
  ASSERT_TRUE(keep_row_picture("a", base64_encode(fixture("alpha.png")), "image/png"));
  ASSERT_TRUE(keep_row_picture("b", base64_encode(fixture("photo.jpg")), "image/jpeg"));
  const std::vector<std::string> none = {"x", "y"};
  timeline_images_drop(none);
  EXPECT_TRUE(log_.matching("trimmed row picture").empty());

  const std::vector<std::string> ids = {"a", "b", "c"};
  timeline_images_drop(ids);
  EXPECT_TRUE(log_.contains("[timeline] 2 trimmed row picture(s) removed with their rows"));
  EXPECT_EQ(find_row_picture(folder(), "a"), std::nullopt);
  EXPECT_EQ(find_row_picture(folder(), "b"), std::nullopt);
}

// The stored original wins over the preview: "p" has a PNG on disk, so its JPEG preview is
// ignored. A preview is used only when no file exists.
TEST_F(RowPictures, ClipboardEntriesComeFromTheOriginalElseAPngPreview) {
  const std::string png = fixture("alpha.png");
  const std::string png_b64 = base64_encode(png);
  const std::string jpeg_b64 = base64_encode(fixture("photo.jpg"));
  ASSERT_TRUE(keep_row_picture("p", png_b64, "image/png"));
  ASSERT_TRUE(keep_row_picture("j", jpeg_b64, "image/jpeg"));

  // An empty formats list marks a case expected to fail; outcome then holds the error text.
  struct Case {
    const char* id;
    std::optional<std::string> thumb;
    std::string outcome;  // the source word, or the error text
    std::vector<platform::ClipFormat> formats;
  };
  // A PNG original yields a PNG entry and then a DIB, while a JPEG original yields only the DIB. A
  // preview must be PNG: a JPEG preview is refused by the same content check as a stored picture.
  const std::vector<Case> cases = {
      {"p", jpeg_b64, "original", {sim_->formats.png, sim_->formats.dib}},
      {"j", std::nullopt, "original", {sim_->formats.dib}},
      {"none", png_b64, "thumbnail", {sim_->formats.png, sim_->formats.dib}},
      {"none", jpeg_b64, "image_mime says image/png but the bytes are image/jpeg", {}},
      {"none",
       std::nullopt,
       "copy image: this row has neither an original on disk nor a preview",
       {}},
  };
  for (const auto& c : cases) {
    auto r = decode_row_picture_for_clipboard(folder(), c.id, c.thumb);
    if (c.formats.empty()) {
      ASSERT_TRUE(r.is_err()) << c.id;
      EXPECT_EQ(r.error(), c.outcome) << c.id;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << c.id;
    EXPECT_EQ(picture_source_word(r.value().source), c.outcome) << c.id;
    std::vector<platform::ClipFormat> formats;
    // Entry order is compared, so the PNG entry must stay ahead of the DIB.
    for (auto& e : r.value().entries) formats.push_back(e.format);
    EXPECT_EQ(formats, c.formats) << c.id;
  }

  // A stored file that no longer decodes is refused with the decoder's text.
  testing::write_all(folder() / "bad.jpg", "\xFF\xD8\xFF garbage");
  auto bad = decode_row_picture_for_clipboard(folder(), "bad", std::nullopt);
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().rfind("image decode failed: ", 0), 0u) << bad.error();
}

// capsule_copy_image decodes the row's picture as above, puts the entries on the clipboard under
// the program's ownership and returns the source word.
TEST_F(RowPictures, CapsuleCopyPutsThePictureOnTheClipboard) {
  const std::string png = fixture("alpha.png");
  ASSERT_TRUE(keep_row_picture("p", base64_encode(png), "image/png"));
  // Another application first owns the clipboard with text, so the test sees both ownership and
  // content replaced.
  sim_->external_copy("editor", {{sim_->formats.text, {'x'}}});

  auto copied = capsule_copy_image("p", base64_encode(fixture("photo.jpg")));
  ASSERT_TRUE(copied.is_ok());
  EXPECT_EQ(copied.value(), "original");
  EXPECT_EQ(sim_->clipboard_owner(), "sorvane");
  auto entries = sim_->clipboard_entries();
  ASSERT_EQ(entries.size(), 2u);
  // The PNG entry is the stored file's bytes unchanged; only the format of the DIB entry is
  // checked.
  EXPECT_EQ(entries[0], (platform::ClipboardEntry{sim_->formats.png, {png.begin(), png.end()}}));
  EXPECT_EQ(entries[1].format, sim_->formats.dib);
  EXPECT_TRUE(log_.contains("[shell] capsule_copy_image row=p wrote=original"));

  auto missing = capsule_copy_image("gone", std::nullopt);
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error(), "copy image: this row has neither an original on disk nor a preview");

  // The simulated desktop fails a clipboard write with a System error of code 3, which reaches the
  // caller as "X11 error: 3".
  sim_->write_failure = std::pair{
      std::size_t{1}, platform::DesktopError{platform::DesktopError::Kind::System, 3, "x"}};
  auto failed = capsule_copy_image("p", std::nullopt);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error(), "X11 error: 3");
  // Only the successful copy writes a capsule_copy_image line; the missing-picture and
  // failed-write calls write none.
  EXPECT_EQ(log_.matching("capsule_copy_image").size(), 1u);
}

// A copy made while a paste holds inject::clipboard_lock waits for it. No clipboard write happens
// while the lock is held, and exactly one happens after it is released.
TEST_F(RowPictures, CapsuleCopyWaitsForARunningPasteToEnd) {
  ASSERT_TRUE(keep_row_picture("p", base64_encode(fixture("photo.jpg")), "image/jpeg"));
  const auto writes = sim_->writes();
  std::future<util::Result<std::string, std::string>> copy;
  {
    // This scope holds the lock the way a running paste does.
    auto paste = inject::clipboard_lock().lock();
    copy = std::async(std::launch::async, [] { return capsule_copy_image("p", std::nullopt); });
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(sim_->writes(), writes);
  }
  // get() runs after the scope has released the lock, so the waiting copy can finish.
  ASSERT_TRUE(copy.get().is_ok());
  EXPECT_EQ(sim_->writes(), writes + 1);
}

}  // namespace
}  // namespace sorvane::socket
