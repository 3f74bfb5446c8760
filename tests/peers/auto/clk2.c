/* AUTO-07p equation file of the clock model in two parameters: as clk.c,
   with PAR(2) the factor on the second parameter (tavix_auto_rhs2 of the
   shared object named by TAVIX_AUTO_RHS, tests/peers/auto_rhs.cpp); the
   start point from the file TAVIX_AUTO_START (17 states, PAR(1)); PAR(2)
   starts at 1; PAR(11) the period (AUTO's own). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "auto_f2c.h"

typedef int (*rhs_fn)(double, double, const double*, double*, double*, double*);

static rhs_fn rhs(void) {
  static rhs_fn fn = 0;
  if (!fn) {
    const char* path = getenv("TAVIX_AUTO_RHS");
    void* lib = path ? dlopen(path, RTLD_NOW) : 0;
    if (!lib) {
      fprintf(stderr, "clk.c: cannot open TAVIX_AUTO_RHS: %s\n", dlerror());
      exit(2);
    }
    fn = (rhs_fn)dlsym(lib, "tavix_auto_rhs2");
    if (!fn) exit(2);
  }
  return fn;
}

int func(integer ndim, const doublereal* u, const integer* icp, const doublereal* par, integer ijac,
         doublereal* f, doublereal* dfdu, doublereal* dfdp) {
  (void)ndim;
  (void)icp;
  double dp[34];
  if (rhs()(par[0], par[1], u, f, ijac >= 1 ? dfdu : 0, ijac >= 2 ? dp : 0) != 0) exit(3);
  if (ijac >= 2) {
    for (int i = 0; i < 17; ++i) {
      dfdp[i] = dp[i];            /* column of PAR(1) */
      dfdp[ndim + i] = dp[17 + i]; /* column of PAR(2) */
    }
  }
  return 0;
}

int stpnt(integer ndim, doublereal t, doublereal* u, doublereal* par) {
  (void)t;
  const char* path = getenv("TAVIX_AUTO_START");
  FILE* f = path ? fopen(path, "r") : 0;
  if (!f) exit(4);
  for (int i = 0; i < ndim; ++i) {
    if (fscanf(f, "%lf", &u[i]) != 1) exit(4);
  }
  if (fscanf(f, "%lf", &par[0]) != 1) exit(4);
  par[1] = 1.0;
  fclose(f);
  return 0;
}

int bcnd(integer ndim, const doublereal* par, const integer* icp, integer nbc, const doublereal* u0,
         const doublereal* u1, integer ijac, doublereal* fb, doublereal* dbc) {
  return 0;
}
int icnd(integer ndim, const doublereal* par, const integer* icp, integer nint, const doublereal* u,
         const doublereal* uold, const doublereal* udot, const doublereal* upold, integer ijac,
         doublereal* fi, doublereal* dint) {
  return 0;
}
int fopt(integer ndim, const doublereal* u, const integer* icp, const doublereal* par, integer ijac,
         doublereal* fs, doublereal* dfdu, doublereal* dfdp) {
  return 0;
}
int pvls(integer ndim, const void* u, doublereal* par) { return 0; }
