// Step-size rule of the published one-step pairs (Shampine and Reichelt):
// after an accepted step, grow by 0.8 * err^(-1/(p+1)) up to 5x, and not at
// all right after a rejection (avoids reject/accept oscillation); after a
// first rejection shrink by the same factor but at most to 0.1x; after
// repeated rejections halve.
#pragma once

namespace solvers::core {

constexpr double kSafety = 0.8;
constexpr double kMaxGrowth = 5.0;
constexpr double kMaxShrink = 0.1;

// err: scaled estimate (<= 1 passes); p: order of the error estimate.
double growAfterAccept(double absh, double err, int p, bool had_failures);
double shrinkAfterReject(double absh, double err, int p, int failures);

}  // namespace solvers::core
