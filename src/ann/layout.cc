#include "ann/layout.h"

#include "common/checked_math.h"

namespace kelvane {
namespace ann {

Layout::Layout(const std::vector<size_t>& layers, size_t num_outputs)
    : layers_(layers) {
  layers_.push_back(num_outputs);
  size_t total = 0;
  for (size_t t = 0; t + 1 < layers_.size(); ++t) {
    ToIndexOrThrow(layers_[t]);
    bias_offsets_.push_back(total);
    total = AddOrThrow(total, layers_[t + 1]);
    weight_offsets_.push_back(total);
    total = AddOrThrow(total, MulOrThrow(layers_[t + 1], layers_[t]));
  }
  // A count beyond the index range is left to the callers' checks:
  // ann_train reports it as a wrong weight count.
  num_parameters_ = total;
}

}  // namespace ann
}  // namespace kelvane
