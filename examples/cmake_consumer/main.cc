// Trains a small network with kelvane's fast trainer and evaluates it,
// through the installed headers and kelvane::kelvane. Exits 1 if a number
// is wrong: the evaluation against a forward pass by hand, the fit against
// the curve it was given.
#include <kelvane/ann/predictor.h>
#include <kelvane/lm/train_lm.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// One input, two tanh units, one linear output: the flat weights are each
// transition's biases, then its weights column by column.
bool EvaluatesAsByHand() {
  const std::vector<double> w = {0.1, -0.2, 0.5, -1.5, 0.3, 2.0, -0.7};
  const std::vector<double> x = {-1.0, 0.25, 2.0};
  std::vector<double> y(x.size());
  size_t bad = 0;
  const kelvane::ann::Predictor<double> predictor({1, 2}, w.data());
  if (!predictor.Predict(x.data(), x.size(), y.data(), 1, &bad)) return false;
  for (size_t k = 0; k < x.size(); ++k) {
    const double by_hand = w[4] + w[5] * std::tanh(w[0] + w[2] * x[k]) +
                           w[6] * std::tanh(w[1] + w[3] * x[k]);
    if (std::abs(y[k] - by_hand) > 1e-12) {
      std::printf("sample %zu: %.17g, by hand %.17g\n", k, y[k], by_hand);
      return false;
    }
  }
  return true;
}

// y = sin(x) on [-2, 2] with five units: a good fit's error is far below
// the curve's variance (about 0.4).
bool FitsASine() {
  std::vector<double> x(60), y(60);
  for (size_t k = 0; k < x.size(); ++k) {
    x[k] = -2.0 + 4.0 * static_cast<double>(k) / 59.0;
    y[k] = std::sin(x[k]);
  }
  kelvane::lm::TrainLMOptions options;
  options.layers = {1, 5};
  options.max_iterations = 200;
  kelvane::lm::LocalSamples samples;
  samples.inputs = x.data();
  samples.targets = y.data();
  samples.num_samples = x.size();
  kelvane::lm::TrainLMResult result;
  const kelvane::Status status =
      kelvane::lm::TrainLM(options, samples, &result);
  if (!status.ok()) {
    std::printf("TrainLM: %s\n", status.message().c_str());
    return false;
  }
  std::vector<double> fitted(x.size());
  size_t bad = 0;
  const kelvane::ann::Predictor<double> predictor(options.layers,
                                                  result.weights.data());
  if (!predictor.Predict(x.data(), x.size(), fitted.data(), 1, &bad)) {
    return false;
  }
  double squares = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    squares += (fitted[k] - y[k]) * (fitted[k] - y[k]);
  }
  const double mse = squares / static_cast<double>(x.size());
  std::printf("sin(x) with 5 units: mean squared error %.3g after %zu steps\n",
              mse, result.iterations);
  return mse < 1e-4;
}

}  // namespace

int main() {
  const bool evaluates = EvaluatesAsByHand();
  const bool fits = FitsASine();
  std::puts(evaluates && fits ? "ok" : "FAILED");
  return evaluates && fits ? 0 : 1;
}
