#include "BlockEdges.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Grey of the minor image between pixel centres; false outside it.
bool Grey(const unsigned char* image, int w, int h, double x, double y, double& grey)
{
    if (!(x >= 0.0 && y >= 0.0 && x <= w - 1.0 && y <= h - 1.0)) return false;
    const int ix = std::min(static_cast<int>(x), w - 2), iy = std::min(static_cast<int>(y), h - 2);
    const double fx = x - ix, fy = y - iy;
    const unsigned char* p = image + static_cast<size_t>(iy) * w + ix;
    grey = (1.0 - fy) * ((1.0 - fx) * p[0] + fx * p[1]) + fy * ((1.0 - fx) * p[w] + fx * p[w + 1]);
    return true;
}

struct Line {
    double x, y, dx, dy; // a point and the unit direction
};

// The block's edge near its side a..b: along the side's middle part, the
// centre of the grey's rise from the dark block outwards in each cross
// section, and the line through those points; each pass centres the cross
// sections on the previous line. Blur rounds a solid block's corners, and a
// refinement near the corner alone finds it inside the block; the middle
// of each side stays straight.
bool FitEdge(const unsigned char* image, int w, int h, Vector2f a, Vector2f b, Vector2f centre, int reach,
             Line& line)
{
    double ax = a.x, ay = a.y, bx = b.x, by = b.y;
    for (int pass = 0; pass < 3; ++pass) {
        const double length = std::hypot(bx - ax, by - ay);
        if (!(length >= 20.0)) return false;
        const double dx = (bx - ax) / length, dy = (by - ay) / length;
        double nx = -dy, ny = dx;
        if ((centre.x - ax) * nx + (centre.y - ay) * ny > 0.0) {
            nx = -nx;
            ny = -ny;
        }
        std::vector<double> xs, ys;
        for (double t = 0.2 * length; t <= 0.8 * length; t += 1.0) {
            const double px = ax + dx * t, py = ay + dy * t;
            double weight = 0.0, moment = 0.0, g0 = 0.0, g1 = 0.0;
            bool inside = Grey(image, w, h, px - nx * reach, py - ny * reach, g0);
            for (int s = -reach; inside && s < reach; ++s) {
                inside = Grey(image, w, h, px + nx * (s + 1), py + ny * (s + 1), g1);
                const double rise = g1 - g0;
                if (rise > 0.0) {
                    weight += rise;
                    moment += rise * (s + 0.5);
                }
                g0 = g1;
            }
            // a cross section leaving the picture or without a clear rise
            if (!inside || weight < 20.0) continue;
            xs.push_back(px + nx * moment / weight);
            ys.push_back(py + ny * moment / weight);
        }
        if (xs.size() < 10) return false;
        double mx = 0.0, my = 0.0;
        for (size_t i = 0; i < xs.size(); ++i) {
            mx += xs[i];
            my += ys[i];
        }
        mx /= static_cast<double>(xs.size());
        my /= static_cast<double>(xs.size());
        double sxx = 0.0, syy = 0.0, sxy = 0.0;
        for (size_t i = 0; i < xs.size(); ++i) {
            sxx += (xs[i] - mx) * (xs[i] - mx);
            syy += (ys[i] - my) * (ys[i] - my);
            sxy += (xs[i] - mx) * (ys[i] - my);
        }
        // the principal direction of the points
        const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        double ux = std::cos(angle), uy = std::sin(angle);
        if (ux * dx + uy * dy < 0.0) {
            ux = -ux;
            uy = -uy;
        }
        line = {mx, my, ux, uy};
        // the side's ends onto the fitted line for the next pass
        const double ta = (ax - mx) * ux + (ay - my) * uy, tb = (bx - mx) * ux + (by - my) * uy;
        ax = mx + ux * ta;
        ay = my + uy * ta;
        bx = mx + ux * tb;
        by = my + uy * tb;
    }
    return true;
}

bool Cross(const Line& p, const Line& q, Vector2f& out)
{
    const double den = p.dx * q.dy - p.dy * q.dx;
    if (!(std::fabs(den) > 0.5)) return false;
    const double t = ((q.x - p.x) * q.dy - (q.y - p.y) * q.dx) / den;
    out = Vector2f(static_cast<float>(p.x + p.dx * t), static_cast<float>(p.y + p.dy * t));
    return true;
}

} // namespace

void RefineBlockCorners(const unsigned char* image, int w, int h, Vector2f* q, float mostMove, int reach)
{
    const Vector2f centre = (q[0] + q[1] + q[2] + q[3]) * 0.25f;
    Line top, bottom, left, right;
    if (!FitEdge(image, w, h, q[0], q[1], centre, reach, top) ||
        !FitEdge(image, w, h, q[2], q[3], centre, reach, bottom) ||
        !FitEdge(image, w, h, q[0], q[2], centre, reach, left) ||
        !FitEdge(image, w, h, q[1], q[3], centre, reach, right))
        return;
    Vector2f c[4];
    if (!Cross(top, left, c[0]) || !Cross(top, right, c[1]) || !Cross(bottom, left, c[2]) ||
        !Cross(bottom, right, c[3]))
        return;
    for (int i = 0; i < 4; ++i)
        if (!((c[i] - q[i]).Length() < mostMove)) return;
    std::copy(c, c + 4, q);
}

