// Staging an update package: the layout check of the verified package, its extraction into a
// fresh folder and the check of the staged tree. Nothing may be written outside that folder.
#include "fuzz_support.hpp"
#include "update/staging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  namespace fs = std::filesystem;
  auto package = fuzz::write_scratch("package.zip", fuzz::as_text(data, size));
  fs::path staging = fuzz::scratch_dir() / "staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  (void)update::open_package_zip(package, update::kPortableTopFolder);
  if (update::extract_update_zip(package, staging).is_ok()) {
    (void)update::check_staged_tree(staging / update::kPortableTopFolder);
  }
  // Only the package and the staging folder are in the scratch folder afterwards.
  for (const auto& item : fs::directory_iterator(fuzz::scratch_dir())) {
    fuzz::require(item.path() == package || item.path() == staging);
  }
  fs::remove_all(staging, ec);
  return 0;
}
