// The protected records: credentials.bin and credentials-cloud.bin are AES-GCM blobs
// (open_with_key) around compact JSON. The input is tried both as a blob and as the JSON inside
// one; what the reader accepts is written again and read back the same.
#include "fuzz_support.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/credentials.hpp"

namespace {

const std::string kKey(32, '\x5a');

void read_records(std::string_view json) {
  using namespace sorvane;
  if (auto c = socket::deserialize_credentials(json); c.is_ok()) {
    auto again = socket::deserialize_credentials(socket::serialize_credentials(c.value()));
    fuzz::require(again.is_ok() && again.value() == c.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  std::string_view bytes = fuzz::as_text(data, size);
  if (auto plain = platform::open_with_key(kKey, bytes); plain.is_ok()) read_records(plain.value());
  read_records(bytes);
  // Sealing then opening gives the bytes back.
  auto sealed = platform::seal_with_key(kKey, bytes);
  fuzz::require(sealed.is_ok());
  auto opened = platform::open_with_key(kKey, sealed.value());
  fuzz::require(opened.is_ok() && opened.value() == bytes);
  return 0;
}
