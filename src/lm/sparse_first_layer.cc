#include "lm/sparse_first_layer.h"

#include <limits>

#include "common/available_memory.h"
#include "common/member_sums.h"
#include "lm/cost_model.h"
#include "simd/kernels.h"

namespace kelvane {
namespace lm {
namespace {

// Whether summing over e entries per row (h units, B later parameters)
// costs well below rank updates of whole rows of P values.
bool Pays(double e, double h, double b, double p) {
  const double scattered = e * e * h * h / 2.0 + e * h * h + e * b * h;
  const double sparse = kScatterCost * scattered + b * b / 2.0 + (b + h) * h;
  return sparse < kSparseWorthwhile * p * p / 2.0;
}

// Bytes of `copies` sets of sums and of the entries.
double Bytes(double d, double h, double b, double entries, double copies) {
  const double sums = d * (d + 1.0) / 2.0 * h * h + 2.0 * d * h * (h + b);
  return copies * sums * sizeof(double) + entries * sizeof(uint32_t);
}

// Where the packed block (a, b), b <= a, of the first layer's pair sums
// starts (in blocks of h x h values).
size_t PairBlock(size_t a, size_t b) { return a * (a + 1) / 2 + b; }

// The pair sums u_a u_b g gᵀ of a row's entries, b's no later than a's,
// into their packed blocks: each a contiguous h x h run, so that a row's
// pairs touch one cache line each rather than h columns of JᵀJ. kH: h fixed
// at compile time (0: h given), so that the few units of a typical first
// layer need no inner loops.
template <int kH>
void AddPairs(Eigen::Index h, const double* g, const double* u,
              const uint32_t* columns, size_t count, double* pairs) {
  const Eigen::Index n = kH > 0 ? kH : h;
  const auto area = static_cast<size_t>(n * n);
  for (size_t e = 0; e < count; ++e) {
    double* row = pairs + PairBlock(columns[e], 0) * area;
    for (size_t f = 0; f <= e; ++f) {
      const double w = u[e] * u[f];
      double* target = row + columns[f] * area;
      for (Eigen::Index r = 0; r < n; ++r) {
        const double wg = w * g[r];
        for (Eigen::Index i = 0; i < n; ++i) target[r * n + i] += wg * g[i];
      }
    }
  }
}

}  // namespace

std::unique_ptr<SparseFirstLayer> SparseFirstLayer::Of(
    const ann::Layout& layout, const double* inputs, size_t num_samples,
    size_t copies) {
  const size_t d = layout.num_inputs();
  if (num_samples == 0 || d == 0 || d > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  std::vector<size_t> zeros(d, 0);
  for (size_t k = 0; k < num_samples; ++k) {
    const double* x = inputs + k * d;
    for (size_t a = 0; a < d; ++a) zeros[a] += x[a] == 0.0 ? 1 : 0;
  }
  // Entries per row: the non-zeros of columns of mostly zeros, every value
  // of the others.
  double entries = 0.0;
  for (size_t a = 0; a < d; ++a) {
    const bool centred = 2 * zeros[a] >= num_samples;
    entries +=
        static_cast<double>(centred ? num_samples - zeros[a] : num_samples);
  }
  entries /= static_cast<double>(num_samples);
  const auto h = static_cast<double>(layout.rows(0));
  const auto p = static_cast<double>(layout.num_parameters());
  const double b = p - h * static_cast<double>(d + 1);
  if (!Pays(entries, h, b, p)) return nullptr;
  const auto available = static_cast<double>(AvailableMemory());
  const double bytes = Bytes(static_cast<double>(d), h, b,
                             entries * static_cast<double>(num_samples),
                             static_cast<double>(copies));
  if (available > 0.0 && bytes > kSparseMemoryShare * available) return nullptr;
  std::unique_ptr<SparseFirstLayer> layer(new SparseFirstLayer(layout, inputs));
  layer->Build(zeros, num_samples);
  return layer;
}

void SparseFirstLayer::Build(const std::vector<size_t>& zeros,
                             size_t num_samples) {
  const size_t d = layout_.num_inputs();
  h_ = static_cast<Eigen::Index>(layout_.rows(0));
  d_ = static_cast<Eigen::Index>(d);
  b_ = static_cast<Eigen::Index>(layout_.num_parameters()) - first_rows();
  centred_.resize(d);
  for (size_t a = 0; a < d; ++a) centred_[a] = 2 * zeros[a] >= num_samples;
  starts_.assign(1, 0);
  starts_.reserve(num_samples + 1);
  for (size_t k = 0; k < num_samples; ++k) {
    const double* x = inputs_ + k * d;
    for (size_t a = 0; a < d; ++a) {
      if (!centred_[a] || x[a] != 0.0) {
        columns_.push_back(static_cast<uint32_t>(a));
      }
    }
    starts_.push_back(columns_.size());
  }
}

void SparseFirstLayer::Sums::Reset(const SparseFirstLayer& layer) {
  const Eigen::Index h = layer.h_;
  const auto d = static_cast<size_t>(layer.d_);
  s.setZero(h, h * layer.d_);
  r.setZero(layer.b_, h * layer.d_);
  w.setZero(h, layer.d_);
  pairs.setZero(static_cast<Eigen::Index>(PairBlock(d, 0)) * h * h);
  c.setZero(h, h);
  m.setZero(layer.b_, h);
  tail.setZero(layer.b_, layer.b_);
  tail_jtr.setZero(layer.b_);
}

void SparseFirstLayer::Sums::Add(const Sums& other) {
  AddMembers(this, other, &Sums::s, &Sums::r, &Sums::w, &Sums::pairs, &Sums::c,
             &Sums::m);
  tail.triangularView<Eigen::Lower>() += other.tail;
}

void SparseFirstLayer::Add(const Eigen::Ref<const Eigen::MatrixXd>& jacobian,
                           const Eigen::Ref<const Eigen::VectorXd>& residual,
                           const size_t* samples, const Scaling& scaling,
                           Sums* sums) const {
  const auto g = jacobian.topRows(h_);
  sums->c.noalias() += g * g.transpose();
  if (b_ > 0) {
    const auto q = jacobian.bottomRows(b_);
    sums->m.noalias() += q * g.transpose();
    simd::Active().add_normal_equations(q, residual, &sums->tail,
                                        &sums->tail_jtr);
  }
  for (Eigen::Index k = 0; k < jacobian.cols(); ++k) {
    AddRow(jacobian.col(k).data(), samples[k], scaling, sums);
  }
}

const uint32_t* SparseFirstLayer::Entries(size_t sample, const Scaling& scaling,
                                          std::vector<double>* values) const {
  const size_t begin = starts_[sample];
  const size_t count = starts_[sample + 1] - begin;
  const uint32_t* columns = columns_.data() + begin;
  const double* x = inputs_ + sample * static_cast<size_t>(d_);
  values->resize(count);
  for (size_t e = 0; e < count; ++e) {
    const uint32_t a = columns[e];
    const double offset = centred_[a] ? 0.0 : scaling.input_offset[a];
    (*values)[e] = x[a] * scaling.input_scale[a] + offset;
  }
  return columns;
}

void SparseFirstLayer::AddGradient(
    const Eigen::Ref<const Eigen::MatrixXd>& jacobian,
    const Eigen::Ref<const Eigen::VectorXd>& residual, const size_t* samples,
    const Scaling& scaling, Sums* sums) const {
  const Eigen::Index h = h_;
  for (Eigen::Index k = 0; k < jacobian.cols(); ++k) {
    const double* g = jacobian.col(k).data();
    const uint32_t* columns = Entries(samples[k], scaling, &sums->values);
    for (size_t e = 0; e < sums->values.size(); ++e) {
      const double ru = residual[k] * sums->values[e];
      double* w = sums->w.data() + columns[e] * h;
      for (Eigen::Index r = 0; r < h; ++r) w[r] += ru * g[r];
    }
  }
}

void SparseFirstLayer::AddRow(const double* g, size_t sample,
                              const Scaling& scaling, Sums* sums) const {
  const double* q = g + first_rows();
  const uint32_t* columns = Entries(sample, scaling, &sums->values);
  const std::vector<double>& u = sums->values;
  const size_t count = u.size();
  const Eigen::Index h = h_;
  for (size_t e = 0; e < count; ++e) {
    const uint32_t a = columns[e];
    double* s = sums->s.data() + a * h * h;
    double* cross = sums->r.data() + a * h * b_;
    for (Eigen::Index r = 0; r < h; ++r) {
      const double ug = u[e] * g[r];
      for (Eigen::Index i = 0; i < h; ++i) s[r * h + i] += ug * g[i];
      for (Eigen::Index i = 0; i < b_; ++i) cross[r * b_ + i] += ug * q[i];
    }
  }
  double* pairs = sums->pairs.data();
  switch (h) {
    case 1:
      return AddPairs<1>(h, g, u.data(), columns, count, pairs);
    case 2:
      return AddPairs<2>(h, g, u.data(), columns, count, pairs);
    case 3:
      return AddPairs<3>(h, g, u.data(), columns, count, pairs);
    case 4:
      return AddPairs<4>(h, g, u.data(), columns, count, pairs);
    default:
      return AddPairs<0>(h, g, u.data(), columns, count, pairs);
  }
}

void SparseFirstLayer::Finish(const Sums& total, const Scaling& scaling,
                              Eigen::MatrixXd* jtj,
                              Eigen::VectorXd* jtr) const {
  const Eigen::Index h = h_;
  // x̂'s zero points (the bias's is 1).
  Eigen::VectorXd zero(d_ + 1);
  zero[0] = 1.0;
  for (Eigen::Index a = 0; a < d_; ++a) {
    zero[a + 1] = Zero(scaling, static_cast<size_t>(a));
    // Σ r x̂_a g = Σ r u_a g + o_a Σ r g, the latter the bias's part.
    jtr->segment(h * (a + 1), h) += total.w.col(a) + zero[a + 1] * jtr->head(h);
  }
  Eigen::MatrixXd block(h, h);
  for (Eigen::Index c = 0; c <= d_; ++c) {
    auto cross = jtj->block(first_rows(), c * h, b_, h);
    cross.noalias() += zero[c] * total.m;
    if (c > 0) cross += total.r.middleCols((c - 1) * h, h);
    for (Eigen::Index b = c; b <= d_; ++b) {
      Block(total, zero, b, c, &block);
      auto target = jtj->block(b * h, c * h, h, h);
      if (b == c) {
        target.triangularView<Eigen::Lower>() += block;
      } else {
        target += block;
      }
    }
  }
  jtj->bottomRightCorner(b_, b_).triangularView<Eigen::Lower>() += total.tail;
}

void SparseFirstLayer::Block(const Sums& total, const Eigen::VectorXd& zero,
                             Eigen::Index b, Eigen::Index c,
                             Eigen::MatrixXd* block) const {
  const Eigen::Index h = h_;
  // Block (b, c) of x̂'s indices, b >= c: the pairs' sum, then
  // S_b o_c + o_b S_c + o_b o_c C (S and the pairs are 0 for the bias).
  block->noalias() = zero[b] * zero[c] * total.c;
  if (c > 0) {
    block->noalias() += zero[b] * total.s.middleCols((c - 1) * h, h);
    const size_t at =
        PairBlock(static_cast<size_t>(b - 1), static_cast<size_t>(c - 1)) *
        static_cast<size_t>(h * h);
    *block += Eigen::Map<const Eigen::MatrixXd>(total.pairs.data() + at, h, h);
  }
  if (b > 0) block->noalias() += zero[c] * total.s.middleCols((b - 1) * h, h);
}

}  // namespace lm
}  // namespace kelvane
