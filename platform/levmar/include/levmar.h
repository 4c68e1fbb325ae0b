#pragma once
// Levenberg-Marquardt least squares with a forward-difference Jacobian.
//
// Minimises ||x - f(p)||^2 over the m parameters p, given n >= m
// measurements x (NULL means all zero). The _bc_ form keeps p inside the box
// [lb, ub] (either may be NULL for no bound on that side).
//
// opts (NULL for defaults): [0] mu scale tau, [1] eps1 on ||J^T e||_inf,
// [2] eps2 on the relative step ||Dp||_2 / ||p||_2, [3] eps3 on ||e||_2^2,
// [4] difference delta (negative: central differences of step |delta|).
//
// info (may be NULL), LM_INFO_SZ entries:
//   [0] ||e||_2^2 at the initial p
//   [1] ||e||_2^2, [2] ||J^T e||_inf, [3] ||Dp||_2^2, [4] mu / max_i (J^T J)_ii
//       at the final p
//   [5] iterations, [6] stop reason:
//       1 small gradient J^T e, 2 small Dp, 3 itmax reached,
//       4 singular matrix, 5 no further error reduction possible,
//       6 small ||e||_2, 7 func returned NaN or Inf
//   [7] function evaluations, [8] Jacobian evaluations,
//   [9] linear systems solved
//
// work: LM_DIF_WORKSZ(m, n) floats, or NULL to allocate internally.
// covar (may be NULL): m x m covariance of the result.
// Returns the number of iterations, or LM_ERROR (-1) on bad arguments
// (n < m, lb > ub, allocation failure).

#define LM_OPTS_SZ 5
#define LM_INFO_SZ 10
#define LM_ERROR (-1)
#define LM_INIT_MU 1E-03
#define LM_STOP_THRESH 1E-17
#define LM_DIFF_DELTA 1E-06

#define LM_DIF_WORKSZ(npar, nmeas) \
    (4 * (nmeas) + 4 * (npar) + (nmeas) * (npar) + (npar) * (npar))
#define LM_BC_DIF_WORKSZ(npar, nmeas) LM_DIF_WORKSZ(npar, nmeas)

#ifdef __cplusplus
extern "C" {
#endif

int slevmar_dif(void (*func)(float* p, float* hx, int m, int n, void* adata),
                float* p, float* x, int m, int n, int itmax, float* opts,
                float* info, float* work, float* covar, void* adata);

// dscl: optional per-parameter scale (NULL for none); the fit runs on p / dscl.
int slevmar_bc_dif(void (*func)(float* p, float* hx, int m, int n, void* adata),
                   float* p, float* x, int m, int n, float* lb, float* ub,
                   float* dscl, int itmax, float* opts, float* info,
                   float* work, float* covar, void* adata);

#ifdef __cplusplus
}
#endif
