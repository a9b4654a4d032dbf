/*
 * Runs a table of interpreter version strings against a major.minor series and checks which are
 * accepted, then checks the macro that spells such a series from two numbers. The strings range
 * from bare numbers to full banners with build details, and a null one must be refused.
 */
#include "python/python_version.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kelvane {
namespace python {
namespace {

struct VersionCase {
  const char* series;
  const char* version;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The null check
// matters because streaming a null char pointer is undefined.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.series << " against " << (c.version ? c.version : "(null)");
}

class PythonVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersionTest, AcceptsOnlyTheSeries) {
  EXPECT_EQ(IsCompatiblePythonVersion(GetParam().version, GetParam().series),
            GetParam().accepted)
      << GetParam().version;
}

// A matching prefix is not enough: 3.110 and 3.119.1 begin with 3.11 but go on with another digit,
// so the minor number differs. What follows in 3.11+, 3.11.4 or 3.13.0rc3 is no digit straight
// after the minor, so these pass.
INSTANTIATE_TEST_SUITE_P(
    Versions, PythonVersionTest,
    ::testing::Values(
        VersionCase{"3.11", "3.11.4 (main, Jun  7 2023, 12:45:48) [GCC 11.3.0]",
                    true},
        VersionCase{"3.11", "3.11.0rc1", true},
        VersionCase{"3.11", "3.11", true}, VersionCase{"3.11", "3.11+", true},
        VersionCase{"3.11", "3.12.0", false},
        VersionCase{"3.11", "3.1.5", false},
        VersionCase{"3.11", "3.110", false},
        VersionCase{"3.11", "3.119.1", false},
        VersionCase{"3.11", "3.10.12", false},
        VersionCase{"3.11", "2.11.0", false}, VersionCase{"3.11", "3.1", false},
        VersionCase{"3.11", "", false}, VersionCase{"3.11", nullptr, false},
        VersionCase{"3.13", "3.13.5 (main, Jun 25 2025, 18:55:22) [GCC 14.2.0]",
                    true},
        VersionCase{"3.13", "3.13.0rc3", true},
        VersionCase{"3.13", "3.130", false}, VersionCase{"3.13", "3.1", false},
        VersionCase{"3.13", "3.14.0", false},
        VersionCase{"3.13", "3.11.4", false},
        VersionCase{"3.13", nullptr, false}));

// The series comes from the numbers of the headers the module is built with.
TEST(PythonSeriesTest, SpellsMajorDotMinor) {
  EXPECT_STREQ(KELVANE_PYTHON_SERIES(3, 11), "3.11");
  EXPECT_STREQ(KELVANE_PYTHON_SERIES(3, 14), "3.14");
// A macro as the minor number must be expanded before it is turned into text; stringified
// directly, it would give its own name instead of 13.
#define KELVANE_TEST_MINOR 13
  EXPECT_STREQ(KELVANE_PYTHON_SERIES(3, KELVANE_TEST_MINOR), "3.13");
#undef KELVANE_TEST_MINOR
}

}  // namespace
}  // namespace python
}  // namespace kelvane
