// Cost of one model evaluation and of the parameter lookup.
//
//   equations + refreshOutputs, 17 state codes and all 56 codes, against a
//   plain loop-free evaluation of the 17 rates with its own arrays (every
//   power computed where it stands, no lookups): the floor;
//   param_t with 1 and with 10,000 perturbation records not in force, and a
//   walk over the 10,000 records for comparison.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "model/model.hpp"

using namespace tavix;

namespace {

using Clock = std::chrono::steady_clock;

// Each timed loop adds to this and main prints it as the checksum, so the compiler cannot drop the
// timed work as unused.
double sink = 0;  // keeps the results alive

// Reads P[1..70] and y[1..17] but writes d from entry 0, so d[k] is the rate of y[k+1].
// plainRatesHoisted must stay term for term the same, or the two timings stop being comparable.
void plainRates(const double* P, const double* y, double L, double* d) {
  using std::pow;
  // Complement of the light level, held at zero for L above 1: L = 0.25 gives 0.75, L = 1.5 gives
  // 0 rather than -0.5.
  double Dark = 1 - L;
  if (Dark < 0) Dark = 0;
  // P[k] is P(k), y[k] is y(k): both arrays have an unused entry 0
  d[0] = L * P[1] * y[13] + P[2] * pow(y[9], P[3]) / (pow(P[4], P[3]) + pow(y[9], P[3])) -
         P[5] * y[1] / (P[6] + y[1]);
  d[1] = P[66] * y[14] + P[7] * y[1] - P[8] * y[2] + P[9] * y[3] - P[10] * y[2] / (P[11] + y[2]);
  // P[8] * y[2] and P[9] * y[3] stand in d[1] with the opposite sign, so this exchange moves
  // material between the two states without changing their sum. The pairs d[4]/d[5], d[7]/d[8] and
  // d[10]/d[11] are built the same way.
  d[2] = P[8] * y[2] - P[9] * y[3] - P[12] * y[3] / (P[13] + y[3]);
  // A rising saturation in y[12] times a falling one in y[3]. With y[12] = P[16] and y[3] = P[17]
  // each factor is 1/2, so production is a quarter of P[14].
  d[3] = P[14] * pow(y[12], P[15]) / (pow(P[16], P[15]) + pow(y[12], P[15])) *
             (pow(P[17], P[18]) / (pow(P[17], P[18]) + pow(y[3], P[18]))) -
         P[19] * y[4] / (P[20] + y[4]);
  d[4] = P[67] * y[15] + P[21] * y[4] - P[22] * y[5] + P[23] * y[6] -
         (Dark * P[24] + P[25]) * (y[5] / (P[26] + y[5]));
  d[5] = P[22] * y[5] - P[23] * y[6] - (Dark * P[27] + P[28]) * (y[6] / (P[29] + y[6]));
  d[6] = P[30] * pow(y[6], P[31]) / (pow(P[32], P[31]) + pow(y[6], P[31])) -
         P[33] * y[7] / (P[34] + y[7]);
  d[7] = P[68] * y[16] + P[35] * y[7] - P[36] * y[8] + P[37] * y[9] - P[38] * y[8] / (P[39] + y[8]);
  d[8] = P[36] * y[8] - P[37] * y[9] - P[40] * y[9] / (P[41] + y[9]);
  // With L = 0 only P[44] is left to drive production; light adds P[43] to it and a separate term
  // proportional to y[13].
  d[9] = (L * P[42] * y[13] +
          (L * P[43] + P[44]) * pow(P[45], P[48]) / (pow(P[45], P[48]) + pow(y[6], P[48]))) *
             (pow(P[46], P[47]) / (pow(P[46], P[47]) + pow(y[3], P[47]))) -
         P[49] * y[10] / (P[50] + y[10]);
  d[10] = P[69] * y[17] + P[51] * y[10] - P[52] * y[11] + P[53] * y[12] -
          P[54] * y[11] / (P[55] + y[11]);
  d[11] = P[52] * y[11] - P[53] * y[12] - P[56] * y[12] / (P[57] + y[12]);
  d[12] = P[70] + Dark * P[58] - P[61] * y[13] / (P[59] + y[13]) - P[60] * L * y[13];
  // The last four rates share their loss constants with d[0], d[3], d[6] and d[9], so a change to
  // P[5], for example, acts on both y[1] and y[14].
  d[13] = P[62] - P[5] * y[14] / (P[6] + y[14]);
  d[14] = P[63] - P[19] * y[15] / (P[20] + y[15]);
  d[15] = P[64] - P[33] * y[16] / (y[16] + P[34]);
  d[16] = P[65] - P[49] * y[17] / (y[17] + P[50]);
}

// The same rates with the six parameter powers computed once (K[0..5]) and
// each state power once: the arithmetic that equations itself does, without
// any of its lookups or bookkeeping.
void plainRatesHoisted(const double* P, const double* K, const double* y, double L, double* d) {
  using std::pow;
  double Dark = 1 - L;
  if (Dark < 0) Dark = 0;
  // Each of these powers appears in both numerator and denominator, or is needed once in a
  // repression factor; y[3] and y[6] are each raised to two different exponents and so need two
  // powers.
  const double a = pow(y[9], P[3]), b = pow(y[12], P[15]), c = pow(y[3], P[18]);
  const double e = pow(y[6], P[31]), f = pow(y[6], P[48]), g = pow(y[3], P[47]);
  // The K indices follow the order of the table in nsPlain: K[0] is P[4] to the power P[3].
  // Reordering one side without the other gives wrong rates with no error.
  d[0] = L * P[1] * y[13] + P[2] * a / (K[0] + a) - P[5] * y[1] / (P[6] + y[1]);
  d[1] = P[66] * y[14] + P[7] * y[1] - P[8] * y[2] + P[9] * y[3] - P[10] * y[2] / (P[11] + y[2]);
  d[2] = P[8] * y[2] - P[9] * y[3] - P[12] * y[3] / (P[13] + y[3]);
  d[3] = P[14] * b / (K[1] + b) * (K[2] / (K[2] + c)) - P[19] * y[4] / (P[20] + y[4]);
  d[4] = P[67] * y[15] + P[21] * y[4] - P[22] * y[5] + P[23] * y[6] -
         (Dark * P[24] + P[25]) * (y[5] / (P[26] + y[5]));
  d[5] = P[22] * y[5] - P[23] * y[6] - (Dark * P[27] + P[28]) * (y[6] / (P[29] + y[6]));
  d[6] = P[30] * e / (K[3] + e) - P[33] * y[7] / (P[34] + y[7]);
  d[7] = P[68] * y[16] + P[35] * y[7] - P[36] * y[8] + P[37] * y[9] - P[38] * y[8] / (P[39] + y[8]);
  d[8] = P[36] * y[8] - P[37] * y[9] - P[40] * y[9] / (P[41] + y[9]);
  d[9] = (L * P[42] * y[13] + (L * P[43] + P[44]) * K[4] / (K[4] + f)) * (K[5] / (K[5] + g)) -
         P[49] * y[10] / (P[50] + y[10]);
  d[10] = P[69] * y[17] + P[51] * y[10] - P[52] * y[11] + P[53] * y[12] -
          P[54] * y[11] / (P[55] + y[11]);
  d[11] = P[52] * y[11] - P[53] * y[12] - P[56] * y[12] / (P[57] + y[12]);
  d[12] = P[70] + Dark * P[58] - P[61] * y[13] / (P[59] + y[13]) - P[60] * L * y[13];
  d[13] = P[62] - P[5] * y[14] / (P[6] + y[14]);
  d[14] = P[63] - P[19] * y[15] / (P[20] + y[15]);
  d[15] = P[64] - P[33] * y[16] / (y[16] + P[34]);
  d[16] = P[65] - P[49] * y[17] / (y[17] + P[50]);
}

constexpr int kEvals = 400000;
constexpr double kDt = 240.0 / kEvals;  // ten 12:12 days, one evaluation per step

// The fixed seed makes every call return the same set, so the model and the plain loops work on
// equal parameters. All values are positive, which keeps the denominators above zero for positive
// states.
std::vector<double> params() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> rate(0.2, 3.0), hill(1.0, 4.0);
  std::vector<double> p(70);
  for (int k = 1; k <= 70; ++k) {
    // These are the parameters that plainRates uses as exponents; they get their own range. The
    // list is one-based, while p is filled at k - 1.
    const bool exponent = k == 3 || k == 15 || k == 18 || k == 31 || k == 47 || k == 48;
    p[k - 1] = exponent ? hill(rng) : rate(rng);
  }
  return p;
}

Inputs setUp(const std::vector<int>& ops, std::vector<ParamChange> pet) {
  Inputs in;
  Grid light{0, 2, {}};
  // Each day appends two (time, level) rows: day 1 gives (24, 1) and (36, 0). Day 10 is included,
  // so the table runs to hour 252, past the last evaluation just before 240.
  for (int day = 0; day <= 10; ++day) {
    for (const double v : {24.0 * day, 1.0, 24.0 * day + 12, 0.0}) light.values.push_back(v);
    light.rows += 2;
  }
  in.light = light;
  in.params = params();
  in.param_changes = std::move(pet);
  in.outputs = ops;
  return in;
}

// States that move a little from one evaluation to the next.
void stateAt(int i, double* y) {
  // Gives 0.5 to 2.1 across the 17 states plus at most 0.000999, repeating every 1000 calls. The
  // array is zero-based here.
  for (int k = 0; k < 17; ++k) y[k] = 0.5 + 0.1 * k + 1e-6 * (i % 1000);
}

// Setup stays outside the timed span. ops must not be empty, because its size is the divisor of
// the index into the outputs.
double nsModel(const std::vector<int>& ops) {
  model::Model m(setUp(ops, {}));
  double y[17], d[17];
  const auto start = Clock::now();
  for (int i = 0; i < kEvals; ++i) {
    stateAt(i, y);
    m.equations(i * kDt, y, d);
    sink += d[i % 17] + m.outputs()[i % ops.size()];
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kEvals;
}

double nsPlain(bool hoisted) {
  const std::vector<double> p = params();
  double P[71], y[18], d[17];
  P[0] = y[0] = 0;
  for (int k = 1; k <= 70; ++k) P[k] = p[k - 1];
  const double K[6] = {std::pow(P[4], P[3]),   std::pow(P[16], P[15]), std::pow(P[17], P[18]),
                       std::pow(P[32], P[31]), std::pow(P[45], P[48]), std::pow(P[46], P[47])};
  const auto start = Clock::now();
  for (int i = 0; i < kEvals; ++i) {
    // The shift by one puts the first state in y[1], as the one-based formulas expect.
    stateAt(i, y + 1);
    const double t = i * kDt;
    // Reproduces the light table of setUp: hour 30 folds to 6 and is lit, hour 36 folds to 12 and
    // is dark.
    const double L = std::fmod(t, 24.0) < 12 ? 1.0 : 0.0;
    if (hoisted) {
      plainRatesHoisted(P, K, y, L, d);
    } else {
      plainRates(P, y, L, d);
    }
    sink += d[i % 17];
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kEvals;
}

std::vector<ParamChange> farRecords(int n) {
  // windows that open long after the simulated ten days
  std::vector<ParamChange> pet(n);
  // Window i covers 1000 + i to 1000.5 + i, so no two overlap and the first opens well after hour
  // 240. The parameter number cycles through 1..70 and the last field through three letters.
  for (int i = 0; i < n; ++i) pet[i] = {1 + i % 70, 1000.0 + i, 1000.5 + i, 2.0, "afx"[i % 3]};
  return pet;
}

double nsParamT(int n) {
  model::Model m(setUp({}, farRecords(n)));
  m.param_t(0);  // the cache is built at the first lookup
  const auto start = Clock::now();
  for (int i = 0; i < kEvals; ++i) sink += m.param_t(i * kDt)[i % 70];
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kEvals;
}

// Milliseconds to build the parameter cache at the first lookup.
double msBuild(std::vector<ParamChange> pet) {
  model::Model m(setUp({}, std::move(pet)));
  const auto start = Clock::now();
  sink += m.param_t(0)[0];
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<ParamChange> nestedRecords(int n) {
  // every window still open when the next one opens: n records in force at once
  std::vector<ParamChange> pet(n);
  // Window i runs from 0.01 i to 1000 - 0.01 i. For 10,000 records the innermost is 99.99 to
  // 900.01, and all are open in that stretch. From i = 50,000 on, a window would no longer open
  // before it closes.
  for (int i = 0; i < n; ++i) pet[i] = {1 + i % 70, 0.01 * i, 1000.0 - 0.01 * i, 1.0001, 'f'};
  return pet;
}

double nsWalk(int n) {
  const std::vector<ParamChange> pet = farRecords(n);
  const std::vector<double> base = params();
  std::vector<double> P(base.size());
  // Far fewer rounds than kEvals, since each one visits every record: 2000 walks over 10,000
  // records are already 20 million checks.
  constexpr int kWalks = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kWalks; ++i) {
    const double t = i * (240.0 / kWalks);
    // Restarts from the base values, as the additions below would otherwise pile up from one walk
    // to the next.
    P = base;
    for (const ParamChange& r : pet) {
      // A record whose off lies before its on stays in force from on onwards: on = 10, off = 0
      // holds at every t >= 10. The windows of farRecords all open later than t gets, so here the
      // cost is the test itself.
      if (t >= r.on && (t < r.off || r.on > r.off)) P[r.param - 1] += r.size;
    }
    sink += P[i % 70];
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kWalks;
}

}  // namespace

int main() {
  std::vector<int> states = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};
  std::vector<int> all(56);
  std::iota(all.begin(), all.end(), 1);

  const double plain = nsPlain(false);
  const double hoisted = nsPlain(true);
  const double m17 = nsModel(states);
  const double m56 = nsModel(all);
  std::printf("%-52s %10s %8s\n", "evaluation", "ns/eval", "x plain");
  std::printf("%-52s %10.1f %8.2f\n", "plain 17 rates, every power computed", plain, 1.0);
  std::printf("%-52s %10.1f %8.2f\n", "plain 17 rates, powers computed once", hoisted,
              hoisted / plain);
  std::printf("%-52s %10.1f %8.2f\n", "equations + refreshOutputs, 17 state codes", m17,
              m17 / plain);
  std::printf("%-52s %10.1f %8.2f\n", "equations + refreshOutputs, all 56 codes", m56,
              m56 / plain);
  std::printf("\n%-52s %10s\n", "parameter lookup", "ns/call");
  std::printf("%-52s %10.1f\n", "param_t, 1 record not in force", nsParamT(1));
  std::printf("%-52s %10.1f\n", "param_t, 10000 records not in force", nsParamT(10000));
  std::printf("%-52s %10.1f\n", "walk over 10000 records (for comparison)", nsWalk(10000));
  std::printf("\n%-52s %10s\n", "parameter cache build (first lookup)", "ms");
  std::printf("%-52s %10.2f\n", "10000 records, disjoint windows", msBuild(farRecords(10000)));
  std::printf("%-52s %10.2f\n", "10000 records, nested windows (all overlap)",
              msBuild(nestedRecords(10000)));
  std::printf("\n(checksum %g)\n", sink);
  return 0;
}
