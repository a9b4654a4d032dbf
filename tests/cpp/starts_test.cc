// Several starts: screened ones, and ones trained concurrently while the
// calling thread serves their records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "lm/train_lm.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

struct Problem {
  std::vector<double> inputs;
  std::vector<double> targets;

  explicit Problem(size_t num_samples = 400)
      : inputs(2 * num_samples), targets(num_samples) {
    std::vector<double> unused(1);
    FillRandomProblem(5, 1.0, &inputs, &targets, &unused);
    for (size_t k = 0; k < targets.size(); ++k) {
      targets[k] = std::sin(2.0 * inputs[2 * k]) * inputs[2 * k + 1];
    }
  }
  LocalSamples Samples() const {
    LocalSamples samples;
    samples.inputs = inputs.data();
    samples.targets = targets.data();
    samples.num_samples = targets.size();
    return samples;
  }
  TrainLMOptions Options(size_t starts, int threads) const {
    TrainLMOptions options;
    options.layers = {2, 5};
    options.seed = 3;
    options.num_starts = starts;
    options.num_threads = threads;
    options.tolerance = 0.0;
    return options;
  }
};

// The screened leader is the start with the lowest objective after the
// screening iterations, and it goes on from where it stood: its history is
// that of its screening, then the rest, as if it had never paused.
TEST(Starts, ScreeningLetsTheBestScreenedStartGoOn) {
  const Problem problem;
  TrainLMOptions all = problem.Options(4, 2);
  all.max_iterations = 3;
  std::vector<std::vector<double>> losses(4);
  all.callback = [&](const IterationRecord& r) {
    losses[r.start].push_back(r.loss);
    return true;
  };
  TrainLMResult unscreened;
  ASSERT_TRUE(TrainLM(all, problem.Samples(), &unscreened).ok());
  size_t leader = 0;
  for (size_t s = 0; s < 4; ++s) {
    ASSERT_EQ(losses[s].size(), 4u);
    if (losses[s].back() < losses[leader].back()) leader = s;
  }
  TrainLMOptions screened = problem.Options(4, 2);
  screened.max_iterations = 9;
  screened.screen_iterations = 3;
  std::vector<IterationRecord> records;
  screened.callback = [&](const IterationRecord& r) {
    records.push_back(r);
    return true;
  };
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(screened, problem.Samples(), &result).ok());
  EXPECT_EQ(result.best_start, leader);
  ASSERT_EQ(result.history.size(), 10u);
  for (size_t k = 0; k < result.history.size(); ++k) {
    EXPECT_EQ(result.history[k].iteration, k);
    EXPECT_EQ(result.history[k].start, leader);
    if (k <= 3) {
      EXPECT_EQ(result.history[k].loss, losses[leader][k]);
    }
  }
  // 4 starts' screening, then the leader's six iterations, each once.
  EXPECT_EQ(records.size(), 4u * 4u + 6u);
  EXPECT_LE(result.loss, losses[leader].back());
}

// Concurrent starts: the callback runs on the calling thread, sees every
// start's records in order, and a stop from it ends all of them.
TEST(Starts, ConcurrentStartsServeRecordsOnTheCallingThread) {
  const Problem problem;
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool stop : {false, true}) {
    TrainLMOptions options = problem.Options(4, 4);
    options.max_iterations = 5;
    std::vector<size_t> next(4, 0);
    int records = 0;
    bool in_order = true, on_caller = true;
    options.callback = [&](const IterationRecord& r) {
      on_caller = on_caller && std::this_thread::get_id() == caller;
      in_order = in_order && r.iteration == next[r.start]++;
      ++records;
      return !(stop && r.iteration == 2);
    };
    TrainLMResult result;
    ASSERT_TRUE(TrainLM(options, problem.Samples(), &result).ok());
    EXPECT_TRUE(on_caller);
    EXPECT_TRUE(in_order);
    if (stop) {
      EXPECT_EQ(result.reason, StopReason::kCallback);
      // Every start stops at its next record at the latest.
      for (const size_t n : next) EXPECT_LE(n, 4u);
    } else {
      EXPECT_EQ(records, 4 * 6);
      EXPECT_EQ(next, std::vector<size_t>(4, 6));
    }
  }
}

// The interrupt is polled on the calling thread while the runners work
// (here on iterations far longer than the poll interval), and stops every
// start.
TEST(Starts, ConcurrentStartsPollTheInterrupt) {
  const Problem problem(20000);
  TrainLMOptions options = problem.Options(3, 3);
  options.layers = {2, 24};
  options.max_iterations = 100000;
  std::atomic<int> polls{0};
  options.interrupt = [&] { return ++polls == 3; };
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, problem.Samples(), &result).ok());
  EXPECT_EQ(result.reason, StopReason::kCallback);
  EXPECT_GE(polls.load(), 3);
  EXPECT_LT(result.iterations, 1000u);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane
