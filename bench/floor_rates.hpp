// The cached-powers floor of a model evaluation: the 17 rates written out
// once more with the six parameter powers computed once (K[0..5]) and each
// state power once, the arithmetic that Model::equations itself does without
// any of its lookups or bookkeeping. Shared by the benches that compare with it.
#pragma once

#include <cmath>

namespace bench {

// P[k] is P(k), y[k] is y(k): both arrays have an unused entry 0.
inline void plainRatesHoisted(const double* P, const double* K, const double* y, double L, double* d) {
  using std::pow;
  double Dark = 1 - L;
  if (Dark < 0) Dark = 0;
  const double a = pow(y[9], P[3]), b = pow(y[12], P[15]), c = pow(y[3], P[18]);
  const double e = pow(y[6], P[31]), f = pow(y[6], P[48]), g = pow(y[3], P[47]);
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


// K from P, in the order plainRatesHoisted reads them.
inline void cachedPowers(const double* P, double* K) {
  K[0] = std::pow(P[4], P[3]);
  K[1] = std::pow(P[16], P[15]);
  K[2] = std::pow(P[17], P[18]);
  K[3] = std::pow(P[32], P[31]);
  K[4] = std::pow(P[45], P[48]);
  K[5] = std::pow(P[46], P[47]);
}

}  // namespace bench
