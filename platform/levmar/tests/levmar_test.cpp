/*
 * Runs the least-squares solvers slevmar_dif and slevmar_bc_dif on small problems whose answers
 * can be worked out by hand. A model function fills hx from the parameters p, and the solver hands
 * it the caller's last argument as data. Where the measurement pointer is null the target is zero,
 * so hx is the residual itself. The tests then read the fitted p and the info array: starting and
 * final squared error in 0 and 1, iterations in 5, stop reason in 6.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "levmar.h"

namespace {

// r = (10 (p1 - p0^2), 1 - p0): minimum 0 at (1, 1)
void Rosenbrock(float* p, float* hx, int, int, void*)
{
    hx[0] = 10.0f * (p[1] - p[0] * p[0]);
    hx[1] = 1.0f - p[0];
}

struct Samples {
    std::vector<float> t;
    std::vector<float> y;
};

// y = a exp(-b t) + c
void Exponential(float* p, float* hx, int, int n, void* data)
{
    const Samples* s = static_cast<const Samples*>(data);
    for (int i = 0; i < n; ++i) hx[i] = p[0] * std::exp(-p[1] * s->t[i]) + p[2];
}

Samples ExponentialSamples(bool noisy)
{
    Samples s;
    for (int i = 0; i < 40; ++i) {
        // Times run from 0 to 9.75, where 5 exp(-0.7 t) has fallen to about 0.005. This flat tail
        // lets the fit tell a and c apart.
        float t = 0.25f * i;
        // fixed alternating disturbance keeps the run deterministic
        float noise = noisy ? ((i % 2) ? 0.01f : -0.01f) : 0.0f;
        s.t.push_back(t);
        s.y.push_back(5.0f * std::exp(-0.7f * t) + 1.0f + noise);
    }
    return s;
}

// r = (p0 - 3, p1 + 1, p0 p1 / 10)
void OffCentre(float* p, float* hx, int, int, void*)
{
    hx[0] = p[0] - 3.0f;
    hx[1] = p[1] + 1.0f;
    hx[2] = 0.1f * p[0] * p[1];
}

void NotANumber(float*, float* hx, int, int n, void*)
{
    for (int i = 0; i < n; ++i) hx[i] = std::numeric_limits<float>::quiet_NaN();
}

bool Converged(float reason)
{
    // Small gradient, small step and small error, in that order. Reasons are whole numbers stored
    // as float, so exact comparison works.
    return reason == 1.0f || reason == 2.0f || reason == 6.0f;
}

}  // namespace

TEST(Levmar, rosenbrock_reaches_its_zero_residual_minimum)
{
    float p[2] = {-1.2f, 1.0f};
    float info[LM_INFO_SZ];
    int iterations = slevmar_dif(Rosenbrock, p, nullptr, 2, 2, 1000, nullptr, info, nullptr, nullptr, nullptr);
    EXPECT_GT(iterations, 0);
    EXPECT_NEAR(p[0], 1.0f, 1e-4f);
    EXPECT_NEAR(p[1], 1.0f, 1e-4f);
    EXPECT_TRUE(Converged(info[6])) << info[6];
    // The start gives residuals 10 (1 - 1.44) = -4.4 and 1 + 1.2 = 2.2, so the starting error is
    // 19.36 + 4.84 = 24.2.
    EXPECT_NEAR(info[0], 4.4f * 4.4f + 2.2f * 2.2f, 1e-4f);
    EXPECT_LT(info[1], 1e-8f);
    EXPECT_EQ(info[5], float(iterations));
    // one evaluation at the start and m per Jacobian, plus one per trial step
    EXPECT_EQ(info[7], 1.0f + 2.0f * info[8] + info[9]);
}

TEST(Levmar, exponential_fit_recovers_model_and_stops_on_small_step)
{
    struct Case {
        bool noisy;
        float delta;  // negative asks for central differences
    };
    const Case cases[] = {{false, 1e-3f}, {true, 1e-3f}, {false, -1e-3f}, {true, -1e-3f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.noisy ? "noisy" : "exact") + (c.delta < 0 ? " central" : " forward"));
        Samples s = ExponentialSamples(c.noisy);
        float p[3] = {1.0f, 0.1f, 0.0f};
        // In order: damping scale, thresholds for gradient, step and error, and the difference
        // step, whose sign picks the scheme.
        float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, c.delta};
        float info[LM_INFO_SZ];
        int n = static_cast<int>(s.y.size());
        int iterations = slevmar_dif(Exponential, p, s.y.data(), 3, n, 400, opts, info, nullptr, nullptr, &s);
        EXPECT_GT(iterations, 0);
        EXPECT_LT(iterations, 400);
        EXPECT_NEAR(p[0], 5.0f, 2e-2f);
        EXPECT_NEAR(p[1], 0.7f, 5e-3f);
        EXPECT_NEAR(p[2], 1.0f, 1e-2f);
        EXPECT_TRUE(Converged(info[6])) << info[6];
        if (c.noisy) {
            // the residual cannot reach the error threshold
            EXPECT_EQ(info[6], 2.0f);
            // Forty disturbances of 0.01 give 40 * 0.0001 = 0.004. The fit can absorb a little of
            // this, hence the tolerance.
            EXPECT_NEAR(info[1], 40 * 1e-4f, 1e-4f);
        }
    }
}

TEST(Levmar, stop_reasons_for_start_at_minimum_iteration_limit_and_nan)
{
    struct Case {
        const char* name;
        void (*func)(float*, float*, int, int, void*);
        float start[2];
        int itmax;
        float reason;
        int iterations;
    };
    // At (1, 1) both residuals are exactly zero in float, so the error test succeeds with no
    // iteration done. NaN model values make the first error sum NaN, which ends the run at once
    // with reason 7.
    const Case cases[] = {
        {"already at the minimum", Rosenbrock, {1.0f, 1.0f}, 100, 6.0f, 0},
        {"iteration limit", Rosenbrock, {-1.2f, 1.0f}, 3, 3.0f, 3},
        {"model gives NaN", NotANumber, {0.0f, 0.0f}, 100, 7.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float p[2] = {c.start[0], c.start[1]};
        float info[LM_INFO_SZ];
        EXPECT_EQ(slevmar_dif(c.func, p, nullptr, 2, 2, c.itmax, nullptr, info, nullptr, nullptr, nullptr),
                  c.iterations);
        EXPECT_EQ(info[6], c.reason);
        EXPECT_EQ(info[5], float(c.iterations));
    }
}

TEST(Levmar, gradient_threshold_stops_before_any_step)
{
    float p[2] = {-1.2f, 1.0f};
    // At the start the gradient J^T r is about (-107.8, -44), far below a threshold of 1e6, so the
    // first check already ends the run.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e6f, 1e-15f, 1e-20f, 1e-6f};
    float info[LM_INFO_SZ];
    EXPECT_EQ(slevmar_dif(Rosenbrock, p, nullptr, 2, 2, 100, opts, info, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(info[6], 1.0f);
    EXPECT_EQ(p[0], -1.2f);
}

TEST(Levmar, box_bounded_minimum_lies_on_the_bound)
{
    // unconstrained minimum near (3, -1); p0 is capped at 2
    float lb[2] = {0.0f, -5.0f};
    float ub[2] = {2.0f, 5.0f};
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "scaled" : "unscaled");
        float p[2] = {0.5f, 4.0f};
        // Unequal factors make a missed conversion show: both passes must give the same answer in
        // the caller's units.
        float dscl[2] = {2.0f, 0.5f};
        float info[LM_INFO_SZ];
        int iterations = slevmar_bc_dif(OffCentre, p, nullptr, 2, 3, lb, ub, scaled ? dscl : nullptr, 400,
                                        nullptr, info, nullptr, nullptr, nullptr);
        EXPECT_GT(iterations, 0);
        EXPECT_FLOAT_EQ(p[0], 2.0f);
        // with p0 = 2: minimise (p1 + 1)^2 + (0.2 p1)^2 -> p1 = -1 / 1.04
        EXPECT_NEAR(p[1], -1.0f / 1.04f, 1e-4f);
        // The first residual stays at -1 on the bound, so the error is at least 1 and reason 6
        // cannot occur.
        EXPECT_TRUE(info[6] == 1.0f || info[6] == 2.0f) << info[6];
    }
}

TEST(Levmar, start_outside_the_box_is_projected_inside)
{
    float lb[2] = {-2.0f, -2.0f};
    float ub[2] = {0.5f, 2.0f};
    // Both coordinates break the box, one above and one below. The free minimum (1, 1) is outside
    // it too.
    float p[2] = {10.0f, -10.0f};
    float info[LM_INFO_SZ];
    slevmar_bc_dif(Rosenbrock, p, nullptr, 2, 2, lb, ub, nullptr, 400, nullptr, info, nullptr, nullptr, nullptr);
    // on p0 = 0.5 the best p1 is 0.25
    EXPECT_FLOAT_EQ(p[0], 0.5f);
    EXPECT_NEAR(p[1], 0.25f, 1e-4f);
}

TEST(Levmar, refuses_fewer_measurements_than_parameters_and_bad_boxes)
{
    float p[3] = {1.0f, 2.0f, 3.0f};
    float info[LM_INFO_SZ] = {};
    // Two measurements cannot determine three parameters; both entry points must refuse, the
    // bounded one even with null bounds.
    EXPECT_EQ(slevmar_dif(OffCentre, p, nullptr, 3, 2, 100, nullptr, info, nullptr, nullptr, nullptr), LM_ERROR);
    EXPECT_EQ(slevmar_bc_dif(OffCentre, p, nullptr, 3, 2, nullptr, nullptr, nullptr, 100, nullptr, info, nullptr,
                             nullptr, nullptr),
              LM_ERROR);
    // Only the first pair is reversed, 1 above 0; one such pair is enough for refusal.
    float lb[2] = {1.0f, 0.0f};
    float ub[2] = {0.0f, 1.0f};
    EXPECT_EQ(slevmar_bc_dif(OffCentre, p, nullptr, 2, 3, lb, ub, nullptr, 100, nullptr, info, nullptr, nullptr,
                             nullptr),
              LM_ERROR);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 2.0f);
    EXPECT_EQ(p[2], 3.0f);
}

TEST(Levmar, caller_work_buffer_is_used_within_its_size_and_covariance_follows_it)
{
    // straight line y = 2 + 3 t through five points with residual noise
    struct Line {
        float t[5] = {0, 1, 2, 3, 4};
    } line;
    auto model = [](float* p, float* hx, int, int n, void* data) {
        const Line* l = static_cast<const Line*>(data);
        for (int i = 0; i < n; ++i) hx[i] = p[0] + p[1] * l->t[i];
    };
    // These are 2 + 3 t with +0.1 and -0.1 in turn. The disturbances average 0.02 and have no
    // slope, so the best line is 2.02 + 3 t.
    float y[5] = {2.1f, 4.9f, 8.1f, 10.9f, 14.1f};
    const int m = 2, n = 5;
    const int worksz = LM_DIF_WORKSZ(m, n);
    // One block holds the work area, then the m * m covariance, then four guard values that must
    // survive.
    std::vector<float> block(worksz + m * m + 4, 1234.5f);
    float* covar = block.data() + worksz;
    float p[2] = {0.0f, 0.0f};
    // The model is linear in p, so a difference step as large as 1 adds no truncation error.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 1.0f};
    float info[LM_INFO_SZ];
    slevmar_dif(model, p, y, m, n, 100, opts, info, block.data(), covar, &line);
    EXPECT_NEAR(p[0], 2.02f, 1e-4f);
    EXPECT_NEAR(p[1], 3.0f, 1e-4f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(block[worksz + m * m + i], 1234.5f);
    // sigma^2 (J^T J)^-1 with J^T J = [[5, 10], [10, 30]]
    float sigma2 = info[1] / (n - m);
    // The determinant is 5 * 30 - 10 * 10 = 50. The residuals are 0.08 three times and -0.12
    // twice, so info[1] is about 0.048, sigma2 about 0.016 and this entry about 0.0096.
    EXPECT_NEAR(covar[0], sigma2 * 30.0f / 50.0f, 1e-5f);
    EXPECT_NEAR(covar[1], sigma2 * -10.0f / 50.0f, 1e-5f);
    EXPECT_NEAR(covar[2], covar[1], 1e-7f);
    EXPECT_NEAR(covar[3], sigma2 * 5.0f / 50.0f, 1e-5f);
}

TEST(Levmar, linear_lens_polynomial_fit_reproduces_parameters)
{
    // h(a) = 1000 a + k1 a^3 + k2 a^5 + k3 a^7 + k4 a^9 at twelve angles
    struct Rows {
        float angle[12];
    } rows;
    const float k[4] = {-60.0f, 8.0f, -1.5f, 0.1f};
    float heights[12];
    auto lens = [](float a, const float* c) {
        float a2 = a * a;
        return 1000.0f * a + a * a2 * (c[0] + a2 * (c[1] + a2 * (c[2] + a2 * c[3])));
    };
    for (int i = 0; i < 12; ++i) {
        rows.angle[i] = 0.12f * (i + 1);
        heights[i] = lens(rows.angle[i], k);
    }
    auto model = [](float* p, float* hx, int, int n, void* data) {
        const Rows* r = static_cast<const Rows*>(data);
        for (int i = 0; i < n; ++i) {
            float a = r->angle[i], a2 = a * a;
            hx[i] = 1000.0f * a + a * a2 * (p[0] + a2 * (p[1] + a2 * (p[2] + a2 * p[3])));
        }
    };
    float p[4] = {0, 0, 0, 0};
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 1.0f};
    float info[LM_INFO_SZ];
    slevmar_dif(model, p, heights, 4, 12, 400, opts, info, nullptr, nullptr, &rows);
    // The powers a^3 to a^9 look alike over this range, so rounding in the heights can shift
    // weight between coefficients; the tolerances allow for that.
    EXPECT_NEAR(p[0], k[0], 0.5f);
    EXPECT_NEAR(p[1], k[1], 0.5f);
    EXPECT_NEAR(p[2], k[2], 0.2f);
    EXPECT_NEAR(p[3], k[3], 0.05f);
    EXPECT_TRUE(Converged(info[6])) << info[6];
}
