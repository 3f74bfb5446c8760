// The output catalogue: the 56 quantities a run can record, computed from the
// latest evaluation when the outputs are read. Each term has the grouping it has in
// the rate equations, so a code and the rate that contains it agree bitwise.
#include <cstddef>
#include <span>
#include <vector>

#include "model/internal.hpp"
#include "model/output_terms.hpp"
#include "model/model.hpp"

namespace tavix::model {
namespace {

// Turns the snapshot that an evaluation leaves in ev_ into one recorded value per requested code.
// equations() or outputsWithoutRates() fills the snapshot and marks it stale; the next outputs()
// call walks the codes, has outputValue() compute each from the snapshot alone, and stores the
// results in output_. Further reads return the stored values until a new point is taken.
struct OneBased {
  const double* d;
  double operator()(int k) const { return d[k - 1]; }
};

// Value of output code c (1..56) at evaluation ev.
double outputValue(int c, const detail::Evaluation& ev) {
  const OneBased P{ev.P};
  const OneBased Y{ev.y};
  return detail::outputTerm<double>(c, P, Y, ev.powers, ev.ypow, ev.ld1, ev.dark);
}

}  // namespace

std::span<const double> Model::outputs() {
  detail::Evaluation& ev = ev_;
  if (ev.stale) {
    ev.stale = false;
    if (outputs_all_states_) {
      // every code a state: copies, no catalogue
      const int* state = output_state_.data();
      double* out = output_.data();
      for (std::size_t i = 0, n = output_state_.size(); i < n; ++i) out[i] = ev.y[state[i]];
      return output_;
    }
    const detail::Evaluation local = ev;  // the outputs cannot alias a local copy
    const int* codes = outputs_.data();
    double* out = output_.data();
    for (std::size_t i = 0, n = outputs_.size(); i < n; ++i) {
      const int c = codes[i];
      if (c >= 1 && c <= kOutputCodes) out[i] = outputValue(c, local);
    }
  }
  return output_;
}

}  // namespace tavix::model
