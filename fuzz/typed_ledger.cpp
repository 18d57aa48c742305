// typed-ledger.json: whatever the reader accepts is written again and read back the same.
#include "fuzz_support.hpp"
#include "socket/typed_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  auto entries = socket::parse_typed_ledger(fuzz::as_text(data, size));
  if (entries.is_err()) return 0;
  auto again = socket::parse_typed_ledger(socket::serialize_typed_ledger(entries.value()));
  fuzz::require(again.is_ok() && again.value() == entries.value());
  return 0;
}
