/*
 * Checks the Yeo-Johnson transform twice: one value at a time against closed forms, and in place
 * over a row-major buffer with one lambda per column. A NaN lambda leaves its column untouched.
 * The row version returns how many values it got through, so a result below rows times columns is
 * the index of the value that stopped it.
 */
#include "ann/power_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvane {
namespace ann {
namespace {

// Yeo-Johnson's closed forms, written out by hand.
TEST(PowerTransformTest, MatchesTheClosedForms) {
  struct Case {
    double x, lambda, expected;
  };
  const Case cases[] = {
      {3.0, 0.0, std::log(4.0)},
      {3.0, 0.5, (2.0 - 1.0) / 0.5},
      {3.0, 1.0, 3.0},
      {3.0, -1.0, (1.0 / 4.0 - 1.0) / -1.0},
      {-3.0, 0.0, -(16.0 - 1.0) / 2.0},
      {-3.0, 1.0, -3.0},
      {-3.0, 2.0, -std::log(4.0)},
      {0.0, 0.3, 0.0},
      {1e-300, 0.3, 1e-300},  // exact near 0 (expm1, log1p)
  };
  for (const Case& c : cases) {
    // The relative part vanishes when the expected value is 0, so the tiny absolute term keeps the
    // bound positive.
    EXPECT_NEAR(YeoJohnson(c.x, c.lambda), c.expected,
                1e-14 * std::abs(c.expected) + 1e-320)
        << "x " << c.x << ", lambda " << c.lambda;
  }
}

TEST(PowerTransformTest, RowsTransformOnlyInputsWithALambda) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> lambdas = {0.0, nan, 1.0};
  std::vector<double> rows = {3.0, 3.0, 3.0, 1.0, nan, -2.0};
  // 6 is 2 rows of 3 inputs, the whole buffer: the NaN at index 4 sits in the column without a
  // lambda and does not stop the pass.
  EXPECT_EQ(YeoJohnsonRows(lambdas.data(), 3, rows.data(), 2), 6u);
  EXPECT_DOUBLE_EQ(rows[0], std::log(4.0));
  EXPECT_EQ(rows[1], 3.0);
  EXPECT_TRUE(std::isnan(rows[4]));  // left for the prediction to refuse
  EXPECT_DOUBLE_EQ(rows[5], -2.0);
}

TEST(PowerTransformTest, StopsAtTheFirstValueThatIsOrBecomesNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> lambdas = {0.0, nan};
  // With lambda 0 a negative x maps to -((1 - x)^2 - 1) / 2, so -1e300 squares past the largest
  // double. It is at row 1, column 0, hence index 2.
  std::vector<double> overflow = {1.0, 0.0, -1e300, 0.0};
  EXPECT_EQ(YeoJohnsonRows(lambdas.data(), 2, overflow.data(), 2), 2u);
  std::vector<double> missing = {1.0, 0.0, nan, 0.0};
  EXPECT_EQ(YeoJohnsonRows(lambdas.data(), 2, missing.data(), 2), 2u);
}

}  // namespace
}  // namespace ann
}  // namespace kelvane
