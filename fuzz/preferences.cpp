// The small preference files read at start: update-prefs.json (read from its folder) and
// app-learning.json. What the learning reader accepts is written again and read back the same.
#include "fuzz_support.hpp"
#include "inject/app_learning.hpp"
#include "update/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  std::string_view bytes = fuzz::as_text(data, size);
  fuzz::write_scratch(update::kPrefsFileName, bytes);
  update::UpdatePrefs prefs = update::read_update_prefs(fuzz::scratch_dir());
  (void)update::serialise_update_prefs(prefs);
  if (auto names = inject::parse_app_learning(bytes); names.is_ok()) {
    auto again = inject::parse_app_learning(inject::serialize_app_learning(names.value()));
    fuzz::require(again.is_ok() && again.value() == names.value());
  }
  return 0;
}
