// The timeline import: an archive's records.jsonl lines, picture members and refused names
// (read_portable_archive), and the line splitting on its own.
#include "fuzz_support.hpp"
#include "portable/archive_read.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  std::string_view bytes = fuzz::as_text(data, size);
  for (const std::string& line : portable::split_record_lines(bytes)) {
    fuzz::require(!line.empty() && line.find('\n') == std::string::npos && util::is_valid_utf8(line));
  }
  auto path = fuzz::write_scratch("timeline.zip", bytes);
  if (auto read = portable::read_portable_archive(path.string()); read.is_ok()) {
    (void)portable::to_json(read.value()).dump();
  }
  return 0;
}
