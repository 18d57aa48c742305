#include "version/app_version.hpp"

namespace sorvane {

// A test-only build compiles this file once more with SORVANE_TEST_APP_VERSION (an older copy to
// update from); every shipped build takes the text below, which scripts/package.sh also reads.
#ifdef SORVANE_TEST_APP_VERSION
const std::string_view kAppVersion = SORVANE_TEST_APP_VERSION;
#else
const std::string_view kAppVersion = "0.3.119";
#endif

}  // namespace sorvane
