/*
 * Tests the affine map y = scale·x + offset that normalises one input: fitting it to data by mean
 * and deviation or by range, running it over strided values in place, and folding it into a
 * network's first layer. Fits read the same buffer that Evaluate later overwrites, so a test that
 * needs both must fit first. Data without a usable spread falls back to scale 1, which must keep
 * the results finite.
 */
#include "ann/normalize_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ann/generic_evaluator.h"

namespace kelvane {
namespace ann {
namespace {

TEST(NormalizeFunctionTest, IdentityChangesNothing) {
  const NormalizeFunction identity;
  std::vector<double> values = {1.5, -2.0, 1e300};
  const std::vector<double> before = values;
  identity.Evaluate(values.data(), values.size(), 1);
  EXPECT_EQ(values, before);

  GenericEvaluator<double> net({2, 2});
  std::vector<double> flat(net.num_parameters());
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = 0.5 * i - 1;
  net.set_weights(flat.data());
  identity.Apply(1, &net);
  EXPECT_EQ(net.weights(), flat);
}

// The mean is 3 and the squared deviations sum to 10. Dividing by n - 1 = 4 gives the variance
// 2.5; dividing by n would give 2 and fail.
TEST(NormalizeFunctionTest, GaussianUsesSampleVariance) {
  std::vector<double> values = {1, 2, 3, 4, 5};
  const auto f = NormalizeFunction::Gaussian(values.data(), 5, 1);
  EXPECT_NEAR(f.scale, 1 / std::sqrt(2.5), 1e-15);
  EXPECT_NEAR(f.offset, -3 / std::sqrt(2.5), 1e-15);
  f.Evaluate(values.data(), 5, 1);
  EXPECT_NEAR(values[2], 0.0, 1e-15);
  EXPECT_NEAR(values[4], 2 / std::sqrt(2.5), 1e-15);
}

// The target range is [-1, 1]: for 2 to 10 the scale is 2 / 8 = 0.25 and the offset -(2 + 10) / 8
// = -1.5, so the midpoint 6 maps to 0.
TEST(NormalizeFunctionTest, MinMax11MapsRangeOntoUnitInterval) {
  std::vector<double> values = {2, 4, 10};
  const auto f = NormalizeFunction::MinMax11(values.data(), 3, 1);
  EXPECT_DOUBLE_EQ(f.scale, 0.25);
  EXPECT_DOUBLE_EQ(f.offset, -1.5);
  std::vector<double> probe = {2, 10, 6};
  f.Evaluate(probe.data(), 3, 1);
  EXPECT_EQ(probe, (std::vector<double>{-1, 1, 0}));
}

TEST(NormalizeFunctionTest, StrideTouchesOnlyAddressedValues) {
  std::vector<double> values(12, 100.0);
  // The data 0, 1, 2, 3 sit at indices 0, 3, 6 and 9. Reading any of the 100s between them would
  // shift both fits.
  for (size_t k = 0; k < 4; ++k) values[3 * k] = static_cast<double>(k);
  const auto gaussian = NormalizeFunction::Gaussian(values.data(), 4, 3);
  const auto minmax = NormalizeFunction::MinMax11(values.data(), 4, 3);
  EXPECT_NEAR(gaussian.offset, -1.5 * gaussian.scale, 1e-15);
  EXPECT_DOUBLE_EQ(minmax.scale, 2.0 / 3.0);
  minmax.Evaluate(values.data(), 4, 3);
  for (size_t p = 0; p < values.size(); ++p) {
    if (p % 3 == 0 && p < 12) {
      // p / 3 is integer division and recovers the original value: index 6 held 2, which maps to
      // -1 + 4/3 = 1/3.
      EXPECT_NEAR(values[p], -1.0 + 2.0 * (p / 3) / 3.0, 1e-15);
    } else {
      EXPECT_EQ(values[p], 100.0) << p;
    }
  }
}

TEST(NormalizeFunctionTest, ApplyFoldsIntoFirstLayer) {
  GenericEvaluator<double> net({2, 2});
  // b0 = (0, 0), W0 rows (1, 2) and (3, 4), column-major; then the output.
  const std::vector<double> flat = {0, 0, 1, 3, 2, 4, 7, 8, 9};
  net.set_weights(flat.data());
  NormalizeFunction f;
  f.scale = 2;
  f.offset = -1;
  // The first argument picks input 1, the second column of W0. Since w·(2x - 1) = 2w·x - w, the
  // column (2, 4) doubles to (4, 8) and the biases drop by (2, 4); input 0 and the output layer
  // stay as they were.
  f.Apply(1, &net);
  EXPECT_EQ(net.weights(), (std::vector<double>{-2, -4, 1, 3, 4, 8, 7, 8, 9}));
}

// Zero or non-finite spread: the input is only centred, so it becomes 0 and
// stays finite.
TEST(NormalizeFunctionTest, InputsWithoutSpreadAreCentred) {
  const double kBig = std::numeric_limits<double>::max();
  struct Case {
    std::vector<double> values;
    double gaussian_centre;
    double minmax_centre;
  };
  // A single value leaves n - 1 = 0 as the variance's divisor, and for the two extremes the range
  // overflows to infinity although their centre, 0, is finite.
  const std::vector<Case> cases = {
      {{4.0, 4.0, 4.0}, 4.0, 4.0},
      {{-7.5}, -7.5, -7.5},
      {{-kBig, kBig}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto g =
        NormalizeFunction::Gaussian(c.values.data(), c.values.size(), 1);
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ(g.offset, -c.gaussian_centre);
    const auto m =
        NormalizeFunction::MinMax11(c.values.data(), c.values.size(), 1);
    EXPECT_EQ(m.scale, 1.0);
    EXPECT_EQ(m.offset, -c.minmax_centre);
  }
  std::vector<double> constant = {4.0, 4.0};
  NormalizeFunction::Gaussian(constant.data(), 2, 1)
      .Evaluate(constant.data(), 2, 1);
  EXPECT_EQ(constant, (std::vector<double>{0.0, 0.0}));
}

// With the smallest positive double as the range, 2 / range overflows to infinity, while its
// squared deviations underflow to zero.
TEST(NormalizeFunctionTest, TinySpreadWhoseReciprocalOverflowsIsCentred) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> values = {0.0, tiny};
  const auto m = NormalizeFunction::MinMax11(values.data(), 2, 1);
  EXPECT_TRUE(std::isfinite(m.scale));
  EXPECT_TRUE(std::isfinite(m.offset));
  const auto g = NormalizeFunction::Gaussian(values.data(), 2, 1);
  EXPECT_TRUE(std::isfinite(g.scale));
  EXPECT_TRUE(std::isfinite(g.offset));
}

}  // namespace
}  // namespace ann
}  // namespace kelvane
