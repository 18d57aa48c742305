// libFuzzer target over the ZIP reader: the input is the archive file. Every reading path runs:
// the central directory, each stored entry by name, and each entry through the inflate stream.
// Built and run by hand with clang (not part of the CMake build):
//   tests/portable/fuzz/run.sh [seconds]
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "portable/zip.hpp"
#include "portable/zip_stream.hpp"

using namespace sorvane::portable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto archive = read_central_directory(path);
  ::close(fd);
  if (archive.is_err()) return 0;
  std::vector<std::uint8_t> buf(4096);
  for (const auto& e : archive.value().entries) {
    (void)read_zip_entry(archive.value(), e.name);
    auto r = ZipEntryReader::open(archive.value(), e);
    if (r.is_err()) continue;
    while (true) {
      auto n = r.value().read(buf);
      if (n.is_err() || n.value() == 0) break;
    }
  }
  return 0;
}
