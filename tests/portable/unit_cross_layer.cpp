// The page's export plan against the core's archive writer. The plan of a
// fixed timeline, as the page builds it, is kept in tests/fixtures/portable/export_plan.json (the
// Vitest suite jnl_cross_layer checks the page still builds exactly that). Written here with the
// core's writer, the archive's size is the plan's `bytes` to the byte, every picture member is
// named by the digest the core itself reports for that row, and Python's zipfile reads it all.
#include <gtest/gtest.h>

#include "portable/archive_read.hpp"
#include "portable/export_archive.hpp"
#include "portable/tools.hpp"
#include "socket/row_pictures.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::portable {
namespace {

namespace fs = std::filesystem;

TEST(PortableCrossLayer, ThePagesPlanIsTheArchiveTheCoreWrites) {
  const auto plan = util::Json::parse(testing::read_all(testing::source_dir() / "tests/fixtures/portable/export_plan.json"));
  testing::TempDir tmp;
  const fs::path pictures = tmp.path() / "timeline-images";
  fs::create_directories(pictures);
  for (const auto& [row, file] : plan.at("pictures").items()) {
    const std::string name = file.get<std::string>();
    testing::write_all(pictures / (socket::picture_file_stem(row) + name.substr(name.rfind('.'))),
                       testing::read_all(testing::source_dir() / "tests/fixtures/images" / name));
  }
  std::vector<AttachmentRef> refs;
  for (const auto& a : plan.at("attachments")) {
    refs.push_back({a.at("name").get<std::string>(), a.at("row_id").get<std::string>()});
    // The member name carries the digest the core reports for that row's picture.
    const auto digest = picture_digest(pictures, refs.back().row_id);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(refs.back().name, "att/" + digest->sha16 + "." + digest->ext);
  }
  const auto lines = plan.at("lines").get<std::vector<std::string>>();
  const std::string path = (tmp.path() / "export.zip").string();
  auto written = write_portable_archive(path, lines, plan.at("readme").get<std::string>(), refs, pictures);
  ASSERT_TRUE(written.is_ok());
  EXPECT_EQ(written.value().records, lines.size() - 1);
  EXPECT_EQ(written.value().attachments, 3u);
  EXPECT_EQ(fs::file_size(path), plan.at("bytes").get<std::uint64_t>());
  EXPECT_EQ(written.value().bytes, plan.at("bytes").get<std::uint64_t>());

  const auto info = test::python_zip_info(path);
  EXPECT_TRUE(info["testzip"].is_null());
  ASSERT_EQ(info["members"].size(), 5u);
  EXPECT_EQ(info["members"][0]["name"], "records.jsonl");
  EXPECT_EQ(info["members"][1]["name"], "README.txt");
}

}  // namespace
}  // namespace sorvane::portable
