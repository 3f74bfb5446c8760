// Parameter vector in force at a time, state changes at an instant, and the
// times at which the right-hand side may jump.
//
// The parameter vector in force is the base parameters with the parameter
// changes in force at t applied in file order. A record is in force when
// t >= on && (t < off || on > off): the window [on, off), endless from `on`
// when on > off, and never when on == off or either bound is NaN. Between two
// consecutive window edges the set of records in force is constant, so the
// vector is computed once per elementary interval that a lookup reaches, and
// looked up with a cursor: the cost of a lookup does not grow with the number
// of records, and windows that start past every time looked up cost nothing
// beyond the records themselves.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <array>
#include <cstdint>
#include <iterator>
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

// Records per interval position 1..m+1, in file order (a counting sort).
void bucket(const std::vector<std::uint32_t>& pos, const std::vector<std::uint32_t>& rec,
            std::size_t positions, std::vector<std::uint32_t>& off,
            std::vector<std::uint32_t>& out) {
  off.assign(positions + 1, 0);
  for (const std::uint32_t p : pos) ++off[p + 1];
  for (std::size_t k = 1; k < off.size(); ++k) off[k] += off[k - 1];
  out.resize(rec.size());
  std::vector<std::uint32_t> fill(off.begin(), off.end() - 1);
  for (std::size_t j = 0; j < rec.size(); ++j) out[fill[pos[j]]++] = rec[j];
}

// A record that starts at or after the horizon is in force at no time before
// it; an infinite horizon takes every record (one starting at +inf is in
// force at t = +inf).
bool inCache(const ParamChange& r, double horizon) {
  return hasWindow(r) && (r.on < horizon || std::isinf(horizon));
}

// The horizon of a cache that answers a lookup at t: beyond t, and at least
// twice the last one, so a run that goes forward builds O(log t) times.
double nextHorizon(double t, const Cache& c) {
  double h = std::max(1.0, 2.0 * std::abs(t));  // +inf for an infinite t; NaN goes to 1
  if (c.built) h = std::max(h, 2.0 * c.horizon);
  return h;
}

void build(Cache& c, const std::vector<double>& base, const std::vector<ParamChange>& pet,
           double horizon) {
  // the vectors already handed out stay where they are
  std::deque<std::vector<double>> vectors = std::move(c.vectors);
  std::deque<std::array<double, detail::kParamPowers>> power_sets = std::move(c.power_sets);
  c = Cache{};
  c.vectors = std::move(vectors);
  c.power_sets = std::move(power_sets);
  c.horizon = horizon;
  for (const ParamChange& r : pet) {
    if (!inCache(r, horizon)) continue;
    c.edges.push_back(r.on);
    if (r.on < r.off) c.edges.push_back(r.off);  // an endless window has no end edge
  }
  std::sort(c.edges.begin(), c.edges.end());
  c.edges.erase(std::unique(c.edges.begin(), c.edges.end()), c.edges.end());
  const std::size_t m = c.edges.size();

  // Record r is in force exactly on the intervals [first, last): interval k
  // (k >= 1) starts at e_{k-1}, and the predicate is constant on it.
  const auto pos = [&](double e) {
    return static_cast<std::uint32_t>(std::lower_bound(c.edges.begin(), c.edges.end(), e) -
                                      c.edges.begin()) + 1;
  };
  std::vector<std::uint32_t> sPos, sRec, ePos, eRec;
  for (std::size_t i = 0; i < pet.size(); ++i) {
    const ParamChange& r = pet[i];
    if (!inCache(r, horizon)) continue;
    sPos.push_back(pos(r.on));
    sRec.push_back(static_cast<std::uint32_t>(i));
    ePos.push_back(r.on < r.off ? pos(r.off) : static_cast<std::uint32_t>(m + 1));
    eRec.push_back(static_cast<std::uint32_t>(i));
  }
  bucket(sPos, sRec, m + 2, c.start_off, c.start_rec);
  bucket(ePos, eRec, m + 2, c.end_off, c.end_rec);
  c.slot.assign(m + 1, -1);
  c.act.resize(base.size());
  c.fold.resize(base.size());
  c.cur = base;
  c.at = 0;
  c.built = true;
}

bool inRange(const ParamChange& r, std::size_t n) {
  return r.param >= 1 && static_cast<std::size_t>(r.param) <= n;
}

// The state at interval c.at moved by the records `add` coming into force
// and `drop` leaving it (each range in file order).
void move(Cache& c, const std::vector<double>& base, const std::vector<ParamChange>& pet,
          std::span<const std::uint32_t> drop, std::span<const std::uint32_t> add) {
  struct Touch {
    int param;
    std::uint32_t rec;
    bool add;
  };
  std::vector<Touch> touched;
  for (const std::uint32_t i : drop) {
    c.active.erase(i);
    if (inRange(pet[i], base.size())) {
      touched.push_back({pet[i].param, i, false});
    } else {
      --c.out_of_range;
    }
  }
  for (const std::uint32_t i : add) {
    c.active.insert(i);
    if (inRange(pet[i], base.size())) {
      touched.push_back({pet[i].param, i, true});
    } else {
      ++c.out_of_range;
    }
  }
  std::sort(touched.begin(), touched.end(), [](const Touch& a, const Touch& b) {
    return a.param != b.param ? a.param < b.param : a.rec < b.rec;
  });
  std::vector<std::uint32_t> drops, adds, tail;
  for (std::size_t j = 0; j < touched.size();) {
    const int q = touched[j].param;
    drops.clear();
    adds.clear();
    for (; j < touched.size() && touched[j].param == q; ++j) {
      (touched[j].add ? adds : drops).push_back(touched[j].rec);
    }
    std::vector<std::uint32_t>& act = c.act[q - 1];
    std::vector<double>& fold = c.fold[q - 1];
    // the folds before the first record that changes stay as they are: a
    // record that comes into force after the others in file order costs one
    // change, a whole batch one pass
    std::uint32_t first = adds.empty() ? drops.front() : adds.front();
    if (!drops.empty()) first = std::min(first, drops.front());
    const std::size_t p =
        static_cast<std::size_t>(std::lower_bound(act.begin(), act.end(), first) - act.begin());
    tail.clear();
    std::size_t d = 0;
    for (std::size_t k = p; k < act.size(); ++k) {
      while (d < drops.size() && drops[d] < act[k]) ++d;
      if (d < drops.size() && drops[d] == act[k]) continue;
      tail.push_back(act[k]);
    }
    act.resize(p);
    std::merge(tail.begin(), tail.end(), adds.begin(), adds.end(), std::back_inserter(act));
    fold.resize(p);
    double v = p > 0 ? fold[p - 1] : base[q - 1];
    for (std::size_t k = p; k < act.size(); ++k) {
      const ParamChange& r = pet[act[k]];
      v = changed(v, r.type, r.size);
      fold.push_back(v);
    }
    c.cur[q - 1] = act.empty() ? base[q - 1] : fold.back();
  }
}

// Stores a vector and its powers; returns the interval.
Interval store(Cache& c, std::vector<double> v, std::string error) {
  Interval iv;
  iv.error = std::move(error);
  if (v.size() >= static_cast<std::size_t>(kParams)) {
    const auto P = [&](int k) { return v[k - 1]; };
    std::array<double, detail::kParamPowers> pw{};
    detail::paramPowers(P, pw.data());
    iv.powers = c.power_sets.size();
    c.power_sets.push_back(pw);
  }
  iv.vector = c.vectors.size();
  c.vectors.push_back(std::move(v));
  return iv;
}

// The interval k, built when first reached.
const Interval& intervalNo(Cache& c, std::size_t k, const std::vector<double>& base,
                           const std::vector<ParamChange>& pet) {
  if (c.slot[k] >= 0) return c.built_intervals[static_cast<std::size_t>(c.slot[k])];
  const auto range = [](const std::vector<std::uint32_t>& off,
                        const std::vector<std::uint32_t>& rec, std::size_t pos) {
    return std::span<const std::uint32_t>(rec.data() + off[pos], off[pos + 1] - off[pos]);
  };
  while (c.at < k) {
    ++c.at;  // across edge e_{at-1}: the records ending there go, those starting come
    move(c, base, pet, range(c.end_off, c.end_rec, c.at), range(c.start_off, c.start_rec, c.at));
  }
  while (c.at > k) {
    move(c, base, pet, range(c.start_off, c.start_rec, c.at), range(c.end_off, c.end_rec, c.at));
    --c.at;
  }
  Interval iv;
  if (c.active.empty() && k > 0) {
    // nothing in force: the base vector of interval 0
    iv = intervalNo(c, 0, base, pet);
  } else if (c.out_of_range == 0) {
    iv = store(c, c.cur, {});
  } else {
    // a record that names an entry outside the base vector is in force (it
    // may lengthen the vector or fail): walked over all records in force
    std::vector<double> walk = base;
    std::string error;
    for (const std::uint32_t i : c.active) {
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
    iv = store(c, std::move(walk), std::move(error));
  }
  c.slot[k] = static_cast<std::int32_t>(c.built_intervals.size());
  c.built_intervals.push_back(std::move(iv));
  return c.built_intervals.back();
}

std::size_t intervalIndexAt(Cache& c, double t) {
  if (std::isnan(t)) return 0;  // no record is in force at NaN
  const std::size_t m = c.edges.size();
  std::size_t k = c.cursor;
  if (k < m && t >= c.edges[k] && (k + 1 >= m || t < c.edges[k + 1])) {
    ++k;  // the next interval: the usual move of a run going forward
  } else if (!(k == 0 || t >= c.edges[k - 1]) || !(k == m || t < c.edges[k])) {
    k = static_cast<std::size_t>(std::upper_bound(c.edges.begin(), c.edges.end(), t) -
                                 c.edges.begin());
  }
  c.cursor = k;
  return k;
}

}  // namespace

detail::ParamCache& Model::builtCache(double t) {
  // built on first use: a run that fails before its first evaluation never
  // pays for it (a NaN t is answered by any cache: nothing is in force then)
  if (!cache_.built ||
      (!std::isnan(t) && !(t < cache_.horizon) && !std::isinf(cache_.horizon))) {
    build(cache_, params_, param_changes_, nextHorizon(t, cache_));
  }
  return cache_;
}

detail::ParamInForce Model::paramInForce(double t) {
  regime_.valid = false;  // the cursor may move: the regime is found again
  Cache& c = builtCache(t);
  const Interval& iv = intervalNo(c, intervalIndexAt(c, t), params_, param_changes_);
  if (!iv.error.empty()) throw Failure("At t = " + formatNumber(t) + " h: " + iv.error);
  detail::ParamInForce out;
  const std::vector<double>& v = c.vectors[iv.vector];
  out.P = {v.data(), v.size()};
  out.powers = iv.powers != Interval::kNone ? c.power_sets[iv.powers].data() : nullptr;
  return out;
}

void Model::paramSpan(double& lo, double& hi) const {
  // interval k of the cursor is [e_{k-1}, e_k): intervalAt keeps the cursor
  // for every t' in it
  const Cache& c = cache_;
  const std::size_t k = c.cursor;
  if (k > 0 && !(c.edges[k - 1] <= lo)) lo = c.edges[k - 1];
  if (k < c.edges.size() && !(c.edges[k] >= hi)) hi = c.edges[k];
  if (!(c.horizon >= hi)) hi = c.horizon;  // the records past it are not in the cache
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
  for (double e : builtCache(b).edges) keep(e);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavix::model
