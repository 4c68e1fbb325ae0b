// Levenberg-Marquardt with the gain-ratio damping update (mu shrinks by
// max(1/3, 1 - (2 rho - 1)^3) on success, grows by a doubling factor on
// failure) and a finite-difference Jacobian recomputed at every accepted
// step. Box bounds: parameters held at a bound by the gradient are frozen
// for the step and the trial point is projected onto the box.

#include "levmar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

namespace {

template <typename T>
using ModelFn = void (*)(T* p, T* hx, int m, int n, void* adata);

// Holds the fit's inputs and converts between scaled and caller units. Lower, Upper and Clamp work
// in the units of p, so with a scale of 4 a bound of 2 becomes 0.5, and Eval scales back before it
// calls the model. p is the caller's own array and is changed in place.
template <typename T>
struct Problem {
    ModelFn<T> func;
    T* p;          // fit variables (p / dscl while running)
    const T* x;    // measurements, null for zeros
    int m;
    int n;
    const T* lb;
    const T* ub;
    const T* dscl;
    void* adata;
    std::vector<T> unscaled;
    int nfev = 0;

    double Lower(int j) const
    {
        if (!lb) return -std::numeric_limits<double>::infinity();
        return dscl ? double(lb[j]) / dscl[j] : double(lb[j]);
    }
    double Upper(int j) const
    {
        if (!ub) return std::numeric_limits<double>::infinity();
        return dscl ? double(ub[j]) / dscl[j] : double(ub[j]);
    }
    T Clamp(int j, double v) const
    {
        double lo = Lower(j), hi = Upper(j);
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        return T(v);
    }
    // Evaluates the model at q into out; false when it gave NaN or Inf.
    bool Eval(T* q, T* out)
    {
        // Counted before the call, so failed evaluations and those made for the Jacobian are
        // included.
        ++nfev;
        if (dscl) {
            for (int j = 0; j < m; ++j) unscaled[j] = q[j] * dscl[j];
            func(unscaled.data(), out, m, n, adata);
        } else {
            func(q, out, m, n, adata);
        }
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(double(out[i]))) return false;
        }
        return true;
    }
    // Fills e with x - f(p) and returns its squared norm, summed in double so that small terms are
    // not lost beside a large total.
    double Residuals(const T* hx, T* e) const
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            e[i] = (x ? x[i] : T(0)) - hx[i];
            sum += double(e[i]) * e[i];
        }
        return sum;
    }
};

// Views into one block of 4n + 4m + n*m + m*m values, which must match both LM_DIF_WORKSZ and the
// size computed in Fit. For m = 3 and n = 10 that is 40 + 12 + 30 + 9 = 91.
template <typename T>
struct Work {
    T* e;      // x - f(p)
    T* hx;     // f(p)
    T* hxn;    // f at the trial point, scratch for the Jacobian
    T* hxa;    // scratch for the Jacobian
    T* jac;    // n x m, row-major
    T* mat;    // J^T J above the diagonal, Cholesky factor on and below it
    T* g;      // J^T e
    T* h;      // step
    T* pn;     // trial point
    // Kept apart because the factor overwrites the diagonal of mat; SolveStep can thus run again
    // with another mu without rebuilding J^T J.
    T* diag;   // diagonal of J^T J

    Work(T* w, int m, int n)
    {
        e = w; w += n;
        hx = w; w += n;
        hxn = w; w += n;
        hxa = w; w += n;
        jac = w; w += size_t(n) * m;
        mat = w; w += size_t(m) * m;
        g = w; w += m;
        h = w; w += m;
        pn = w; w += m;
        diag = w;
    }
};

// Forward differences (central when delta < 0), kept inside the box.
template <typename T>
bool Jacobian(Problem<T>& pr, Work<T>& w, double delta)
{
    // w.hx must hold f at the current p, since one-sided differences start from it; w.hxa and
    // w.hxn are scratch. Each parameter is moved in place and restored before the next one, also
    // when an evaluation fails.
    const int m = pr.m, n = pr.n;
    bool central = delta < 0.0;
    delta = std::fabs(delta);
    for (int j = 0; j < m; ++j) {
        T saved = pr.p[j];
        // The step grows with the parameter so that rounding does not swallow it: p = 5 with delta
        // 1e-6 gives 5e-4, while p = 0 gives 1e-6.
        double d = std::max(delta, 1e-4 * std::fabs(double(saved)));
        double lo = pr.Lower(j), hi = pr.Upper(j);
        bool upOk = double(saved) + d <= hi;
        bool downOk = double(saved) - d >= lo;
        if (!upOk && !downOk) {
            // box narrower than the step: use the wider side
            d = (hi - saved >= saved - lo) ? hi - saved : -(saved - lo);
        } else if (!upOk) {
            d = -d;
        }
        bool useCentral = central && upOk && downOk;
        pr.p[j] = T(double(saved) + d);
        // The step really taken after rounding to T. For p = 5 in float, 5e-4 becomes about
        // 5.002e-4, and dividing by the intended step would bias the column.
        double dd = double(pr.p[j]) - double(saved);
        bool ok = dd != 0.0 && pr.Eval(pr.p, w.hxa);
        if (ok && useCentral) {
            pr.p[j] = T(double(saved) - d);
            double dm = double(saved) - double(pr.p[j]);
            ok = pr.Eval(pr.p, w.hxn);
            dd += dm;
            for (int i = 0; ok && i < n; ++i)
                w.jac[size_t(i) * m + j] = T((double(w.hxa[i]) - w.hxn[i]) / dd);
        } else if (ok) {
            for (int i = 0; i < n; ++i)
                w.jac[size_t(i) * m + j] = T((double(w.hxa[i]) - w.hx[i]) / dd);
        } else if (dd == 0.0) {
            // The parameter cannot move, as when both bounds are equal. A zero column makes its
            // gradient zero, so the solved step leaves it in place too.
            for (int i = 0; i < n; ++i) w.jac[size_t(i) * m + j] = T(0);
            ok = true;
        }
        pr.p[j] = saved;
        if (!ok) return false;
    }
    for (size_t k = 0; k < size_t(n) * m; ++k) {
        if (!std::isfinite(double(w.jac[k]))) return false;
    }
    return true;
}

// Builds J^T J and g = J^T e from the current Jacobian and residuals. Only the upper triangle and
// diag are written, because the product is symmetric and SolveStep needs the rest of mat for its
// factor. Since e is x - f(p), g points the way the error falls.
template <typename T>
void NormalEquations(int m, int n, Work<T>& w)
{
    for (int a = 0; a < m; ++a) {
        for (int b = a; b < m; ++b) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) s += double(w.jac[size_t(i) * m + a]) * w.jac[size_t(i) * m + b];
            if (a == b) w.diag[a] = T(s);
            else w.mat[size_t(a) * m + b] = T(s);
        }
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += double(w.jac[size_t(i) * m + a]) * w.e[i];
        w.g[a] = T(s);
    }
}

// Reads J^T J from where NormalEquations put it, for either order of i and j; the result is still
// right after SolveStep has run.
template <typename T>
double NormalAt(int m, const Work<T>& w, int i, int j)
{
    if (i == j) return w.diag[i];
    return i < j ? w.mat[size_t(i) * m + j] : w.mat[size_t(j) * m + i];
}

// Solves (A + mu I) h = g over the free parameters (frozen ones get h = 0).
template <typename T>
bool SolveStep(int m, Work<T>& w, double mu, const std::vector<char>& frozen)
{
    T* L = w.mat;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s;
            // A frozen parameter gets the row and column of the identity, which cuts it off from
            // the others; its right-hand side below is zero.
            if (frozen[i] || frozen[j]) s = (i == j) ? 1.0 : 0.0;
            else s = NormalAt(m, w, i, j) + (i == j ? mu : 0.0);
            for (int k = 0; k < j; ++k) s -= double(L[size_t(i) * m + k]) * L[size_t(j) * m + k];
            if (i == j) {
                // Written so that NaN fails too. During the iterations Fit answers a failure with
                // a larger mu, which lifts the diagonal.
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                L[size_t(i) * m + i] = T(std::sqrt(s));
            } else {
                L[size_t(i) * m + j] = T(s / L[size_t(j) * m + j]);
            }
        }
    }
    for (int i = 0; i < m; ++i) {
        double s = frozen[i] ? 0.0 : double(w.g[i]);
        for (int k = 0; k < i; ++k) s -= double(L[size_t(i) * m + k]) * w.h[k];
        w.h[i] = T(s / L[size_t(i) * m + i]);
    }
    for (int i = m - 1; i >= 0; --i) {
        double s = w.h[i];
        for (int k = i + 1; k < m; ++k) s -= double(L[size_t(k) * m + i]) * w.h[k];
        w.h[i] = T(s / L[size_t(i) * m + i]);
    }
    for (int i = 0; i < m; ++i) {
        if (!std::isfinite(double(w.h[i]))) return false;
    }
    return true;
}

// Parameters sitting on a bound that the gradient pushes against.
template <typename T>
double FreeGradient(const Problem<T>& pr, const Work<T>& w, std::vector<char>& frozen)
{
    double gmax = 0.0;
    for (int j = 0; j < pr.m; ++j) {
        double gj = w.g[j];
        // g is the direction of descent, so at the lower bound a negative entry would push the
        // parameter out. With p = 0 and a lower bound of 0, g = -3 freezes it and g = 3 leaves it
        // free.
        frozen[j] = (double(pr.p[j]) <= pr.Lower(j) && gj < 0.0) ||
                    (double(pr.p[j]) >= pr.Upper(j) && gj > 0.0);
        if (!frozen[j]) gmax = std::max(gmax, std::fabs(gj));
    }
    return gmax;
}

// Computes the inverse of J^T J times err / (n - m), with a divisor of one when n equals m.
// SolveStep is called only for its factor and overwrites w.h. A J^T J that cannot be factored, for
// example because of a zero column, gives an all-zero covar.
template <typename T>
void Covariance(const Problem<T>& pr, Work<T>& w, double err, T* covar)
{
    const int m = pr.m;
    std::vector<char> none(m, 0);
    // factor J^T J (mu = 0), then invert column by column
    bool ok = SolveStep(m, w, 0.0, none);
    double sigma2 = err / std::max(1, pr.n - m);
    const T* L = w.mat;
    std::vector<double> col(m);
    for (int c = 0; c < m && ok; ++c) {
        // Column c of the inverse solves A col = unit vector c, by the same two substitutions as
        // in SolveStep.
        for (int i = 0; i < m; ++i) {
            double s = (i == c) ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= double(L[size_t(i) * m + k]) * col[k];
            col[i] = s / L[size_t(i) * m + i];
        }
        for (int i = m - 1; i >= 0; --i) {
            double s = col[i];
            for (int k = i + 1; k < m; ++k) s -= double(L[size_t(k) * m + i]) * col[k];
            col[i] = s / L[size_t(i) * m + i];
        }
        for (int i = 0; i < m; ++i) {
            double v = col[i] * sigma2;
            // Entry (i, c) belongs to two parameters, so both scales are needed to return to the
            // caller's units.
            if (pr.dscl) v *= double(pr.dscl[i]) * pr.dscl[c];
            covar[size_t(i) * m + c] = T(v);
        }
    }
    if (!ok) std::fill(covar, covar + size_t(m) * m, T(0));
}

// Checks the arguments, scales p in place, then repeats: freeze, solve, project, try, and accept
// or reject. The result counts the steps attempted, rejected ones included. Once p is scaled,
// failures end the loop through stop and do not return, so that p is scaled back at the end.
template <typename T>
int Fit(ModelFn<T> func, T* p, T* x, int m, int n, T* lb, T* ub, T* dscl, int itmax,
        T* opts, T* info, T* work, T* covar, void* adata)
{
    if (!func || !p || m <= 0) {
        std::fprintf(stderr, "levmar: invalid arguments\n");
        return LM_ERROR;
    }
    if (n < m) {
        std::fprintf(stderr, "levmar: cannot solve a problem with fewer measurements (%d) than unknowns (%d)\n",
                     n, m);
        return LM_ERROR;
    }
    for (int j = 0; j < m; ++j) {
        // The negated test rejects NaN bounds too. Equal bounds are allowed and pin the parameter.
        if (lb && ub && !(lb[j] <= ub[j])) {
            std::fprintf(stderr, "levmar: lower bound %d exceeds the upper one\n", j);
            return LM_ERROR;
        }
        if (dscl && !(dscl[j] > T(0) && std::isfinite(double(dscl[j])))) {
            std::fprintf(stderr, "levmar: scale %d is not positive\n", j);
            return LM_ERROR;
        }
    }

    double tau = LM_INIT_MU, eps1 = LM_STOP_THRESH, eps2 = LM_STOP_THRESH, eps3 = LM_STOP_THRESH;
    double delta = LM_DIFF_DELTA;
    if (opts) {
        tau = opts[0]; eps1 = opts[1]; eps2 = opts[2]; eps3 = opts[3]; delta = opts[4];
        if (delta == 0.0) delta = LM_DIFF_DELTA;
    }

    std::vector<T> own;
    if (!work) {
        size_t size = 4 * size_t(n) + 4 * size_t(m) + size_t(n) * m + size_t(m) * m;
        try {
            own.resize(size);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "levmar: out of memory\n");
            return LM_ERROR;
        }
        work = own.data();
    }
    Work<T> w(work, m, n);

    Problem<T> pr{func, p, x, m, n, lb, ub, dscl, adata, {}};
    if (dscl) pr.unscaled.resize(m);
    for (int j = 0; j < m; ++j) {
        if (dscl) p[j] = p[j] / dscl[j];
        p[j] = pr.Clamp(j, p[j]);
    }

    int k = 0, stop = 0, njev = 0, nlss = 0;
    double err = 0.0, initErr = 0.0, lastStep2 = 0.0, gInf = 0.0, mu = 0.0, nu = 2.0;
    std::vector<char> frozen(m, 0);

    if (!pr.Eval(p, w.hx)) {
        stop = 7;
    } else {
        err = initErr = pr.Residuals(w.hx, w.e);
        ++njev;
        if (!Jacobian(pr, w, delta)) stop = 7;
    }
    if (!stop) {
        NormalEquations(m, n, w);
        double dmax = 0.0;
        for (int j = 0; j < m; ++j) dmax = std::max(dmax, double(w.diag[j]));
        // Damping starts in proportion to the largest diagonal entry: with tau 1e-3 and dmax 250,
        // mu is 0.25. An all-zero diagonal counts as 1, so that mu does not start at zero.
        mu = tau * (dmax > 0.0 ? dmax : 1.0);
    }

    while (!stop) {
        // These tests come before the step, so an itmax of zero still evaluates the model and its
        // Jacobian, but takes no step.
        gInf = FreeGradient(pr, w, frozen);
        if (err <= eps3) { stop = 6; break; }
        if (gInf <= eps1) { stop = 1; break; }
        if (k >= itmax) { stop = 3; break; }
        ++k;

        ++nlss;
        if (!SolveStep(m, w, mu, frozen)) {
            // Failures in a row multiply mu by 2, then 4, then 8, so damping grows ever faster.
            // The attempt has already used an iteration, so itmax limits these retries as well.
            mu *= nu;
            nu *= 2.0;
            if (!std::isfinite(mu)) stop = 4;
            continue;
        }

        double step2 = 0.0, p2 = 0.0;
        for (int j = 0; j < m; ++j) {
            w.pn[j] = pr.Clamp(j, double(p[j]) + w.h[j]);
            // The step as really taken, after projection and rounding; the stop test and the gain
            // rely on it. With p = 0.9, an upper bound of 1 and h = 0.5, h becomes 0.1.
            w.h[j] = T(double(w.pn[j]) - p[j]);
            step2 += double(w.h[j]) * w.h[j];
            p2 += double(p[j]) * p[j];
        }
        lastStep2 = step2;
        if (std::sqrt(step2) <= eps2 * (std::sqrt(p2) + eps2)) { stop = 2; break; }

        // p still holds the last accepted point here, so that point is the result when the trial
        // fails.
        if (!pr.Eval(w.pn, w.hxn)) { stop = 7; break; }
        double errNew = 0.0;
        for (int i = 0; i < n; ++i) {
            double r = double(x ? x[i] : T(0)) - w.hxn[i];
            errNew += r * r;
        }
        // predicted decrease of the linear model for the step taken
        double gain = 0.0;
        for (int a = 0; a < m; ++a) {
            double ah = 0.0;
            for (int b = 0; b < m; ++b) ah += NormalAt(m, w, a, b) * w.h[b];
            gain += double(w.h[a]) * w.g[a] - 0.5 * double(w.h[a]) * ah;
        }
        // A gain of zero or less gives -1, so the trial is rejected without dividing by it.
        double rho = gain > 0.0 ? (err - errNew) / gain : -1.0;
        if (rho > 0.0 && errNew < err) {
            std::copy(w.pn, w.pn + m, p);
            // hx must be updated before the Jacobian runs, which takes it as the base point and
            // may overwrite hxn.
            std::copy(w.hxn, w.hxn + n, w.hx);
            err = pr.Residuals(w.hx, w.e);
            ++njev;
            if (!Jacobian(pr, w, delta)) { stop = 7; break; }
            NormalEquations(m, n, w);
            double r = 2.0 * rho - 1.0;
            // rho = 1 gives the factor 1/3, rho = 0.5 keeps mu, and rho = 0.1 gives 1.512, so an
            // accepted step with a small rho still raises mu.
            mu *= std::max(1.0 / 3.0, 1.0 - r * r * r);
            nu = 2.0;
        } else {
            mu *= nu;
            nu *= 2.0;
            if (!std::isfinite(mu) || !std::isfinite(nu)) stop = 5;
        }
    }

    if (info) {
        double dmax = 0.0;
        for (int j = 0; j < m; ++j) dmax = std::max(dmax, double(w.diag[j]));
        info[0] = T(initErr);
        info[1] = T(err);
        info[2] = T(gInf);
        info[3] = T(lastStep2);
        info[4] = T(dmax > 0.0 ? mu / dmax : mu);
        info[5] = T(k);
        info[6] = T(stop);
        info[7] = T(pr.nfev);
        info[8] = T(njev);
        info[9] = T(nlss);
    }
    if (covar) Covariance(pr, w, err, covar);
    if (dscl) {
        for (int j = 0; j < m; ++j) p[j] = p[j] * dscl[j];
    }
    return k;
}

}  // namespace

extern "C" int slevmar_dif(void (*func)(float* p, float* hx, int m, int n, void* adata),
                           float* p, float* x, int m, int n, int itmax, float* opts,
                           float* info, float* work, float* covar, void* adata)
{
    // Without bounds Lower and Upper are infinite, so no finite parameter is clamped or frozen.
    return Fit<float>(func, p, x, m, n, nullptr, nullptr, nullptr, itmax, opts, info, work, covar, adata);
}

extern "C" int slevmar_bc_dif(void (*func)(float* p, float* hx, int m, int n, void* adata),
                              float* p, float* x, int m, int n, float* lb, float* ub,
                              float* dscl, int itmax, float* opts, float* info,
                              float* work, float* covar, void* adata)
{
    return Fit<float>(func, p, x, m, n, lb, ub, dscl, itmax, opts, info, work, covar, adata);
}
