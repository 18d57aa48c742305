// The injection tests pin applications through the process-wide app learning, which saves its
// file under the local application folder: for this test binary that folder lies in a
// temporary folder of its own, set before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.hpp"

namespace sorvane::inject {
namespace {

class LearningFolder : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }

 private:
  testing::TempDir dir_;
};

[[maybe_unused]] const auto* const kLearningFolder =
    ::testing::AddGlobalTestEnvironment(new LearningFolder);

}  // namespace
}  // namespace sorvane::inject
