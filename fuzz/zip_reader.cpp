// The ZIP reader on an archive file as found on disk: the central directory, then every entry's
// data offset and content.
#include "fuzz_support.hpp"
#include "portable/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  auto path = fuzz::write_scratch("archive.zip", fuzz::as_text(data, size));
  auto archive = portable::read_central_directory(path.string());
  if (archive.is_err()) return 0;
  portable::ZipArchive& a = archive.value();
  const auto entries = a.entries;
  for (const auto& entry : entries) {
    (void)portable::entry_data_offset(a, entry);
    (void)portable::read_zip_entry(a, entry.name);
  }
  return 0;
}
