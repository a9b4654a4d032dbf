// The vectorised tanh against the C library, the threaded predictor against
// the reference evaluator, and the thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "ann/generic_evaluator.h"
#include "ann/predictor.h"
#include "parallel/thread_pool.h"
#include "random_fill.h"
#include "simd_levels.h"

namespace kelvane {
namespace {

int64_t Ordered(double x) {
  int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
}

TEST(VectorTanh, WithinTwoUlpOfTheCLibraryOnEveryLevel) {
  std::mt19937_64 rng(1);
  std::vector<double> x;
  std::uniform_real_distribution<double> wide(-20.0, 20.0);
  std::uniform_real_distribution<double> exponent(-30.0, 1.5);
  for (int k = 0; k < 500000; ++k) x.push_back(wide(rng));
  for (int k = 0; k < 500000; ++k) {
    x.push_back((k % 2 ? -1.0 : 1.0) * std::pow(10.0, exponent(rng)));
  }
  x.insert(x.end(), {0.0, -0.0, 1e-310, -1e-310, 710.0, -710.0, 1e300,
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()});
  for (const simd::Kernels* kernels : RunnableLevels()) {
    SCOPED_TRACE(simd::LevelName(kernels->level));
    std::vector<double> y = x;
    kernels->vector_tanh(y.data(), static_cast<Eigen::Index>(y.size()));
    int64_t worst = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      const int64_t ulps = std::llabs(Ordered(y[k]) - Ordered(std::tanh(x[k])));
      worst = std::max(worst, ulps);
    }
    EXPECT_LE(worst, 2);
    // Every length, so that each tail goes through the padded vector.
    for (Eigen::Index n = 1; n <= 17; ++n) {
      std::vector<double> part(x.begin(), x.begin() + n);
      kernels->vector_tanh(part.data(), n);
      for (Eigen::Index k = 0; k < n; ++k) EXPECT_EQ(part[k], y[k]);
    }
    double nan = std::nan("");
    kernels->vector_tanh(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
  }
}

template <typename T>
void ExpectPredictorMatchesEvaluator(double tolerance) {
  const std::vector<size_t> layers{5, 8, 6};
  ann::GenericEvaluator<double> reference(layers);
  const size_t num_samples = 1300;  // blocks of 512 and a short one
  std::vector<double> inputs(5 * num_samples), targets(1),
      weights(reference.num_parameters());
  FillRandomProblem(4, 0.6, &inputs, &targets, &weights);
  reference.set_weights(weights.data());
  const Eigen::MatrixXd expected = reference.Evaluate(
      Eigen::Map<const Eigen::MatrixXd>(inputs.data(), 5, num_samples));
  const std::vector<T> w(weights.begin(), weights.end());
  const std::vector<T> x(inputs.begin(), inputs.end());
  const ann::Predictor<T> predictor(layers, w.data());
  for (int threads : {1, 3}) {
    parallel::ThreadPool pool(threads);
    std::vector<T> same(num_samples), converted(num_samples);
    predictor.Predict(x.data(), num_samples, same.data(), &pool);
    predictor.Predict(inputs.data(), num_samples, converted.data(), &pool);
    for (size_t k = 0; k < num_samples; ++k) {
      EXPECT_NEAR(same[k], expected(0, k), tolerance);
      EXPECT_NEAR(converted[k], expected(0, k), tolerance);
    }
  }
}

TEST(Predictor, MatchesReferenceEvaluator) {
  ExpectPredictorMatchesEvaluator<double>(1e-13);
  ExpectPredictorMatchesEvaluator<float>(2e-5);
}

TEST(ThreadPool, RunsEveryIndexOnceAndRethrows) {
  for (int threads : {1, 2, 5}) {
    parallel::ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{1000}}) {
      std::vector<std::atomic<int>> seen(count);
      pool.ParallelFor(count, [&](size_t index, int slot) {
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, threads);
        ++seen[index];
      });
      for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
    EXPECT_THROW(pool.ParallelFor(100,
                                  [](size_t index, int) {
                                    if (index == 37)
                                      throw std::range_error("x");
                                  }),
                 std::range_error);
    // Still usable afterwards.
    std::atomic<int> total{0};
    pool.ParallelFor(10, [&](size_t, int) { ++total; });
    EXPECT_EQ(total.load(), 10);
  }
}

}  // namespace
}  // namespace kelvane
