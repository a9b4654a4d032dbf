#include "python/python_version.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kelvane {
namespace python {
namespace {

struct VersionCase {
  const char* version;
  bool accepted;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << (c.version ? c.version : "(null)");
}

class PythonVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersionTest, AcceptsOnlyThe311Series) {
  EXPECT_EQ(IsCompatiblePythonVersion(GetParam().version), GetParam().accepted)
      << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PythonVersionTest,
    ::testing::Values(
        VersionCase{"3.11.4 (main, Jun  7 2023, 12:45:48) [GCC 11.3.0]", true},
        VersionCase{"3.11.0rc1", true}, VersionCase{"3.11", true},
        VersionCase{"3.11+", true}, VersionCase{"3.12.0", false},
        VersionCase{"3.1.5", false}, VersionCase{"3.110", false},
        VersionCase{"3.119.1", false}, VersionCase{"3.10.12", false},
        VersionCase{"2.11.0", false}, VersionCase{"3.1", false},
        VersionCase{"", false}, VersionCase{nullptr, false}));

}  // namespace
}  // namespace python
}  // namespace kelvane
