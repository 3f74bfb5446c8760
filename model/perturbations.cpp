// Parameter vector in force at a time, state changes at an instant, and the
// times at which the right-hand side may jump.
//
// The parameter vector in force is the base parameters with the parameter
// changes in force at t applied in file order. A record is in force when
// t >= on && (t < off || on > off): the window [on, off), endless from `on`
// when on > off, and never when on == off or either bound is NaN. Between two
// consecutive window edges the set of records in force is constant, so the
// vector is computed once per elementary interval and looked up with a cursor:
// the cost of a lookup does not grow with the number of records.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/internal.hpp"
#include "model/rates.hpp"
#include "model/model.hpp"

namespace tavix::model {
namespace {

// A perturbation that names an entry this far beyond the end would lengthen
// the vector by gigabytes; no input of this model needs more.
constexpr int kMaxEntryNumber = 100000;

// One change to a value: "a" sets, "f" multiplies, any other kind adds.
double changed(double value, char type, double size) {
  if (type == 'a') return size;
  if (type == 'f') return value * size;
  return value + size;
}

enum class IndexError { kNone, kBelowOne, kBeyondEnd, kTooFar };

// Applies one change to entry k (1-based) of v. "a" beyond the end lengthens
// v with zeros; the other kinds read the entry first and fail there.
IndexError applyChange(std::vector<double>& v, int k, char type, double size) {
  if (k < 1) return IndexError::kBelowOne;
  const std::size_t idx = static_cast<std::size_t>(k) - 1;
  if (idx >= v.size()) {
    if (type != 'a') return IndexError::kBeyondEnd;
    if (k > kMaxEntryNumber) return IndexError::kTooFar;
    v.resize(idx + 1, 0.0);
  }
  v[idx] = changed(v[idx], type, size);
  return IndexError::kNone;
}

std::string indexMessage(IndexError e, const std::string& what, const char* noun, int k,
                         const std::string& holds) {
  const std::string names = what + " names " + noun + " " + std::to_string(k);
  switch (e) {
    case IndexError::kBelowOne:
      return names + "; " + noun + " numbers start at 1 (" + holds + ").";
    case IndexError::kBeyondEnd:
      return names + ", beyond the end (" + holds + ").";
    case IndexError::kTooFar:
      return names + "; at most " + std::to_string(kMaxEntryNumber) + " is allowed (" + holds +
             ").";
    case IndexError::kNone:
      break;
  }
  return {};
}

using detail::Interval;
using Cache = detail::ParamCache;

bool hasWindow(const ParamChange& r) { return r.on < r.off || r.on > r.off; }  // NaN: none

Interval makeInterval(Cache& c, const std::vector<double>& v, std::string error) {
  Interval iv;
  iv.offset = c.pool.size();
  iv.length = v.size();
  c.pool.insert(c.pool.end(), v.begin(), v.end());
  iv.error = std::move(error);
  if (v.size() >= static_cast<std::size_t>(kParams)) {
    iv.has_powers = true;
    iv.powers = c.powers.size();
    const auto P = [&](int k) { return v[k - 1]; };
    c.powers.resize(c.powers.size() + detail::kParamPowers);
    double* pw = c.powers.data() + iv.powers;
    detail::paramPowers(P, pw);
  }
  return iv;
}

void build(Cache& c, const std::vector<double>& base, const std::vector<ParamChange>& pet) {
  c = Cache{};
  for (const ParamChange& r : pet) {
    if (!hasWindow(r)) continue;  // never in force
    c.edges.push_back(r.on);
    if (r.on < r.off) c.edges.push_back(r.off);  // an endless window has no end edge
  }
  std::sort(c.edges.begin(), c.edges.end());
  c.edges.erase(std::unique(c.edges.begin(), c.edges.end()), c.edges.end());
  const std::size_t m = c.edges.size();

  // Record r is in force exactly on the intervals [first, last): interval k
  // (k >= 1) starts at e_{k-1}, and the predicate is constant on it.
  std::vector<std::vector<std::size_t>> starts(m + 2), ends(m + 2);
  for (std::size_t i = 0; i < pet.size(); ++i) {
    const ParamChange& r = pet[i];
    if (!hasWindow(r)) continue;
    const auto pos = [&](double e) {
      return static_cast<std::size_t>(std::lower_bound(c.edges.begin(), c.edges.end(), e) -
                                      c.edges.begin()) + 1;
    };
    starts[pos(r.on)].push_back(i);
    ends[r.on < r.off ? pos(r.off) : m + 1].push_back(i);
  }

  // Records that name an entry of the base vector change that entry only, so an
  // interval's vector differs from the previous one in the entries whose
  // records start or end at its edge: each of those is folded again from its
  // base value over its records in force, in file order. While a record that
  // names an entry outside the base vector is in force (it may lengthen the
  // vector or fail), the interval's vector is walked over all records in force.
  const auto inRange = [&](const ParamChange& r) {
    return r.param >= 1 && static_cast<std::size_t>(r.param) <= base.size();
  };
  std::set<std::size_t> active;                        // record indices in force, file order
  std::vector<std::set<std::size_t>> byParam(base.size());  // ... of in-range records, per entry
  std::size_t outOfRange = 0;                          // records in force naming other entries
  std::vector<double> cur = base;                      // the in-range records applied
  std::vector<double> walk;
  std::vector<int> touched;
  c.intervals.reserve(m + 1);
  for (std::size_t k = 0; k <= m; ++k) {
    touched.clear();
    for (std::size_t i : ends[k]) {
      active.erase(i);
      if (inRange(pet[i])) {
        byParam[pet[i].param - 1].erase(i);
        touched.push_back(pet[i].param);
      } else {
        --outOfRange;
      }
    }
    for (std::size_t i : starts[k]) {
      active.insert(i);
      if (inRange(pet[i])) {
        byParam[pet[i].param - 1].insert(i);
        touched.push_back(pet[i].param);
      } else {
        ++outOfRange;
      }
    }
    for (int q : touched) {
      double v = base[q - 1];
      for (std::size_t i : byParam[q - 1]) v = changed(v, pet[i].type, pet[i].size);
      cur[q - 1] = v;
    }
    if (active.empty() && k > 0) {
      // nothing in force: share the base vector of interval 0
      const Interval shared = c.intervals[0];
      c.intervals.push_back(shared);
      continue;
    }
    if (outOfRange == 0) {
      c.intervals.push_back(makeInterval(c, cur, {}));
      continue;
    }
    walk = base;
    std::string error;
    for (std::size_t i : active) {
      const ParamChange& r = pet[i];
      const IndexError e = applyChange(walk, r.param, r.type, r.size);
      if (e != IndexError::kNone) {
        error = indexMessage(e,
                             "The parameter change of record " + std::to_string(i + 1) +
                                 " of the .pmpt file (on " + formatNumber(r.on) + " h, off " +
                                 formatNumber(r.off) + " h)",
                             "parameter", r.param,
                             "Params.txt holds " + std::to_string(base.size()) + " numbers");
        break;
      }
    }
    c.intervals.push_back(makeInterval(c, walk, std::move(error)));
  }
  c.built = true;
}

const Interval& intervalAt(Cache& c, double t) {
  if (std::isnan(t)) return c.intervals[0];  // no record is in force at NaN
  const std::size_t m = c.edges.size();
  std::size_t k = c.cursor;
  while (k < m && t >= c.edges[k]) ++k;
  while (k > 0 && t < c.edges[k - 1]) --k;
  c.cursor = k;
  return c.intervals[k];
}

}  // namespace

detail::ParamCache& Model::builtCache() {
  // built on first use: a run that fails before its first evaluation never
  // pays for it
  if (!cache_.built) build(cache_, params_, param_changes_);
  return cache_;
}

detail::ParamInForce Model::paramInForce(double t) {
  regime_.valid = false;  // the cursor may move: the regime is found again
  Cache& c = builtCache();
  const Interval& iv = intervalAt(c, t);
  if (!iv.error.empty()) throw Failure("At t = " + formatNumber(t) + " h: " + iv.error);
  detail::ParamInForce out;
  out.P = {c.pool.data() + iv.offset, iv.length};
  out.powers = iv.has_powers ? c.powers.data() + iv.powers : nullptr;
  return out;
}

void Model::paramSpan(double& lo, double& hi) const {
  // interval k of the cursor is [e_{k-1}, e_k): intervalAt keeps the cursor
  // for every t' in it
  const Cache& c = cache_;
  const std::size_t k = c.cursor;
  if (k > 0 && !(c.edges[k - 1] <= lo)) lo = c.edges[k - 1];
  if (k < c.edges.size() && !(c.edges[k] >= hi)) hi = c.edges[k];
}

std::span<const double> Model::param_t(double t) { return paramInForce(t).P; }

std::vector<double> Model::state_t(std::span<const double> yt, double t) const {
  std::vector<double> y(yt.begin(), yt.end());
  // the records whose time equals t, in file order
  const auto first = std::lower_bound(
      state_change_order_.begin(), state_change_order_.end(), t,
      [this](std::size_t k, double v) { return state_changes_[k].time < v; });
  for (auto it = first; it != state_change_order_.end() && state_changes_[*it].time == t; ++it) {
    const std::size_t k = *it;
    const StateChange& r = state_changes_[k];
    const IndexError e = applyChange(y, r.state, r.type, r.size);
    if (e != IndexError::kNone) {
      throw Failure(indexMessage(e,
                                 "The state change of record " + std::to_string(k + 1) +
                                     " of the .stpt file (at t = " + formatNumber(r.time) + " h)",
                                 "state", r.state,
                                 "the state has " + std::to_string(y.size()) + " values"));
    }
    const std::size_t idx = static_cast<std::size_t>(r.state) - 1;
    if (y[idx] < 0) y[idx] = 0;
  }
  return y;
}

std::vector<double> Model::discontinuities(double a, double b) {
  std::vector<double> out;
  const auto keep = [&](double x) {
    if (a < x && x < b) out.push_back(x);
  };
  if (light_channels_ > 0 && light_->cols >= 2) {
    // A row time is a switch only where the light that drives the model
    // (channel 1) differs on its two sides: from the left the last row
    // before it is in force (the first row before the schedule starts),
    // from the right the last row at it. Rows that repeat the light in force,
    // and a pulse of zero length (two rows at one time), change no rate: a
    // step that ended there would only cost steps and restarts.
    const Grid& L = *light_;
    for (std::size_t r = 0; r < L.rows; ++r) {
      const double x = L(r, 0);
      if (r + 1 < L.rows && L(r + 1, 0) == x) continue;  // the last row at x decides
      std::size_t before = r;
      while (before > 0 && !(L(before, 0) < x)) --before;
      const double left = L(before, 1);
      const double right = L(r, 1);
      if (!(left == right)) keep(x);  // NaN on either side counts as a change
    }
  }
  for (double e : builtCache().edges) keep(e);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavix::model
