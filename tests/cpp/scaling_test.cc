#include "lm/scaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lm/local_normal_equation_source.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

// Mean and standard deviation of x * scale + offset over a column,
// computed plainly on the mapped values.
void MappedMoments(const std::vector<double>& data, size_t columns, size_t c,
                   double scale, double offset, double* mean, double* sd) {
  const size_t n = data.size() / columns;
  *mean = 0.0;
  for (size_t k = 0; k < n; ++k)
    *mean += (data[k * columns + c] * scale + offset) / n;
  double squares = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double d = data[k * columns + c] * scale + offset - *mean;
    squares += d * d;
  }
  *sd = std::sqrt(squares / static_cast<double>(n));
}

// Columns of any finite magnitude map to mean 0 and deviation 1; constant
// and noise-spread columns carry no information, exactly.
TEST(StandardScaling, AnyMagnitudeAndColumnsWithoutSpread) {
  const size_t n = 1000;
  const size_t columns = 5;
  std::vector<double> noise(n), targets(n), unused;
  FillRandomProblem(3, 1.0, &noise, &targets, &unused);
  std::vector<double> data(n * columns);
  for (size_t k = 0; k < n; ++k) {
    data[k * columns + 0] = 1e300 * noise[k];
    data[k * columns + 1] = 1e-300 * noise[k] + 5e-300;
    data[k * columns + 2] = 0.1;                             // constant
    data[k * columns + 3] = 1e6 * (1.0 + 1e-15 * noise[k]);  // last digits
    data[k * columns + 4] = 3.0 * noise[k] - 7.0;
  }
  const Scaling s = StandardScaling(data.data(), targets.data(), n, columns, 1);
  for (size_t c : {size_t{0}, size_t{1}, size_t{4}}) {
    ASSERT_TRUE(s.informative(c));
    double mean = 0.0, sd = 0.0;
    MappedMoments(data, columns, c, s.input_scale[c], s.input_offset[c], &mean,
                  &sd);
    EXPECT_NEAR(mean, 0.0, 1e-12) << c;
    EXPECT_NEAR(sd, 1.0, 1e-12) << c;
  }
  for (size_t c : {size_t{2}, size_t{3}}) {
    EXPECT_FALSE(s.informative(c)) << c;
    EXPECT_EQ(s.input_offset[c], 0.0);
  }
  EXPECT_EQ(s.input_mean[2], 0.1);
  EXPECT_NEAR(s.input_mean[3], 1e6, 1e-6);
}

// Targets offset by up to 1e15 train as the unit ones do: the same scale,
// and the source's standardised targets (from the sums of a zero network's
// residuals) keep variance 1, where the offset used to leave them
// unscaled (taken for rounding noise) or rounded to its precision.
TEST(StandardScaling, TargetsIgnoreTheirOffset) {
  const size_t n = 1000;
  std::vector<double> inputs(n), base(n);
  for (size_t k = 0; k < n; ++k) {
    inputs[k] = static_cast<double>(k);
    // Eighths: exact at every offset below 2^50.
    base[k] = static_cast<double>((k * 7) % 23) / 8.0;
  }
  const LocalNormalEquationSource::Net net({1});
  const std::vector<double> zero(net.num_parameters(), 0.0);
  parallel::ThreadPool pool(1);
  const double unit =
      StandardScaling(inputs.data(), base.data(), n, 1, 1).target_scale[0];
  for (const double offset : {0.0, 1e6, 1e12, 1e15}) {
    std::vector<double> targets = base;
    for (double& t : targets) t += offset;
    const Scaling s = StandardScaling(inputs.data(), targets.data(), n, 1, 1);
    EXPECT_NEAR(s.target_scale[0], unit, 1e-14 * unit) << offset;
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(), n, &s,
                                     nullptr, &pool);
    NormalEquations eq;
    source.Evaluate(zero.data(), &eq);
    // Residuals -y': the bias's gradient entry is -sum y'.
    const double count = static_cast<double>(n);
    const double mean = -net.Biases(eq.jtr.data(), 0)[0] / count;
    const double variance = eq.sum_squares / count - mean * mean;
    EXPECT_NEAR(variance, 1.0, 1e-12) << offset;
  }
}

// With two_valued_by_gap, a column of exactly two values (of any finite
// magnitude, here a gap beyond the largest double) maps onto values one
// apart around mean 0; other columns, and all without the option, keep
// deviation 1.
TEST(StandardScaling, TwoValuedColumnsByTheirGap) {
  const size_t n = 200;
  const size_t columns = 4;
  std::vector<double> data(n * columns), targets(n);
  for (size_t k = 0; k < n; ++k) {
    data[k * columns + 0] = k % 2 == 0 ? -1e308 : 1.5e308;
    data[k * columns + 1] = k % 50 == 0 ? 1.0 : 0.0;  // a rare category
    data[k * columns + 2] = k % 3 == 0 ? 3.0 : 7.0;
    data[k * columns + 3] = static_cast<double>(k % 3);  // three values
    targets[k] = static_cast<double>(k);
  }
  const double low[] = {-1e308, 0.0, 3.0}, high[] = {1.5e308, 1.0, 7.0};
  for (const bool by_gap : {false, true}) {
    const Scaling s = StandardScaling(data.data(), targets.data(), n, columns,
                                      1, nullptr, by_gap);
    for (size_t c = 0; c < columns; ++c) {
      double mean = 0.0, sd = 0.0;
      MappedMoments(data, columns, c, s.input_scale[c], s.input_offset[c],
                    &mean, &sd);
      EXPECT_NEAR(mean, 0.0, 1e-12) << c;
      if (by_gap && c < 3) {
        const double gap =
            high[c] * s.input_scale[c] - low[c] * s.input_scale[c];
        EXPECT_NEAR(gap, 1.0, 1e-12) << c;
      } else {
        EXPECT_NEAR(sd, 1.0, 1e-12) << c;
      }
    }
  }
}

// Folding and unfolding are inverse; the weights of an input without
// information move into the biases at its mean.
TEST(StandardScaling, FoldAndUnfoldAreInverse) {
  const ScaledNet net({3, 4});
  Scaling s{{2.0, 0.0, 0.5}, {-1.0, 0.0, 3.0}, {4.0}, {-2.0}, {0.0, 7.0, 0.0}};
  std::vector<double> raw(net.num_parameters()), unused_a, unused_b;
  FillRandomProblem(5, 1.0, &unused_a, &unused_b, &raw);
  for (size_t r = 0; r < 4; ++r) raw[net.weight_offset(0) + 4 * 1 + r] = 0.0;
  const Eigen::VectorXd trained = UnfoldScaling(net, s, raw);
  const std::vector<double> back = FoldScaling(net, s, trained);
  for (size_t k = 0; k < raw.size(); ++k)
    EXPECT_NEAR(back[k], raw[k], 1e-12) << k;

  raw[net.weight_offset(0) + 4 * 1 + 2] = 0.25;  // the constant input used
  const Eigen::VectorXd moved = UnfoldScaling(net, s, raw);
  EXPECT_EQ(moved[static_cast<Eigen::Index>(net.weight_offset(0) + 4 + 2)],
            0.0);
  EXPECT_NEAR(moved[static_cast<Eigen::Index>(net.bias_offset(0) + 2)] -
                  trained[static_cast<Eigen::Index>(net.bias_offset(0) + 2)],
              0.25 * 7.0, 1e-12);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane
