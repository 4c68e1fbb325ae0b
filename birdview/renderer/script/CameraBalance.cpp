// The four cameras' colour balance: brightness and colour of the ground two
// neighbouring cameras both see in their shared corner, turned into a
// per-camera offset smoothed over 20 frames, the cameras' mean luminance
// and the rear camera's red-scale strength.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "ConfigInstance.h"
#include "MeshWork.h"

namespace {

// A NaN passes through unchanged, since both comparisons with it are false; callers that may hold
// one must test for it first.
float Clamp(float v, float low, float high) { return std::min(std::max(v, low), high); }

}  // namespace

// Takes a ground or wall point through the camera's projection to the stored position of its
// pixel. A point outside the picture takes the nearest border pixel and a non-finite coordinate
// becomes 0, so there is a position for each point. Width and height must not be 0, or the upper
// limit would be -1.
TexelPos BalanceSamplePos(const Vector3f& point, int camera, unsigned width, unsigned height)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    Vector2f pixel = config->CameraPixelToPixel(config->WorldToCameraPixel(point, camera, nullptr), camera);
    pixel.x = Clamp(std::isfinite(pixel.x) ? pixel.x : 0, 0, float(width) - 1);
    pixel.y = Clamp(std::isfinite(pixel.y) ? pixel.y : 0, 0, float(height) - 1);
    return VideoTextureManager::GetInstance()->GetDataPos(camera, pixel.x, pixel.y);
}

// Projects fixed world points into the pictures once, so UpdateSample only has to read pixels. It
// must run again when the calibration or picture size changes. With no picture size yet the lists
// stay empty, and the empty m_rearSamples is what makes UpdateSample skip its work.
void MeshWork::UpdateConfig()
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    m_sampledWidth = video->GetWidth();
    m_sampledHeight = video->GetHeight();
    m_rearSamples.clear();
    for (Samples& s : m_samples) s = Samples{};
    if (m_sampledWidth == 0 || m_sampledHeight == 0) return;
    const unsigned W = m_sampledWidth, H = m_sampledHeight;

    const Vector2f rect = config->GetCalibRectSize();
    const float w = rect.x, l = rect.y, U = config->GetLengthScalar() * 1000;
    // Corner K[i] lies between sides i-1 and i of the calibration rectangle, n[i] points outward
    // from side i and M[i] is the middle of that side. The index order matters: corner i is the
    // start of camera i and the end of the camera before it.
    const Vector3f K[4] = {Vector3f(l / 2, 0, -w / 2), Vector3f(l / 2, 0, w / 2), Vector3f(-l / 2, 0, w / 2),
                           Vector3f(-l / 2, 0, -w / 2)};
    const Vector3f n[4] = {Vector3f(1, 0, 0), Vector3f(0, 0, 1), Vector3f(-1, 0, 0), Vector3f(0, 0, -1)};
    const Vector3f M[4] = {Vector3f(l / 2, 0, 0), Vector3f(0, 0, w / 2), Vector3f(-l / 2, 0, 0), Vector3f(0, 0, -w / 2)};

    // 21 x 5 points on an upright plane 500 beyond the rear side: z runs from -2U to 2U and the
    // height y from 0 to 4U/5.
    for (int a = 0; a <= 20; ++a)
        for (int b = 0; b <= 4; ++b)
            m_rearSamples.push_back(BalanceSamplePos(Vector3f(-l / 2 - 500, b * U / 5, -2 * U + a * U / 5), 2, W, H));
    for (int i = 0; i < kBalanceCameras; ++i) {
        const int prev = (i + 3) % 4;
        for (int s = 0; s < 20; ++s)
            for (int t = 0; t < 20; ++t) {
                // The 20 x 20 grid covers a square of side U outward from the corner, both ends
                // included: s = 19 gives exactly U. The same point is projected into both cameras,
                // so their means describe the same piece of ground.
                const Vector3f point = K[i] + (n[i] * float(s) + n[prev] * float(t)) * (U / 19);
                m_samples[i].start.push_back(BalanceSamplePos(point, i, W, H));
                m_samples[prev].end.push_back(BalanceSamplePos(point, prev, W, H));
            }
        const Vector3f& across = n[(i + 1) % 4];
        for (int s = 0; s < 10; ++s)
            for (int t = 0; t < 10; ++t) {
                // A 10 x 10 grid centred on the side, from -U/2 to U/2 along it and from 0 to U
                // outward, which only camera i samples.
                const Vector3f point = M[i] - across * (U / 2) + (across * float(s) + n[i] * float(t)) * (U / 9);
                m_samples[i].edge.push_back(BalanceSamplePos(point, i, W, H));
            }
    }
}

// Measures the current pictures, then has CamerasBlend turn the means into offsets. The red factor
// comes last because it reads the rear offset that this very call has just produced.
void MeshWork::UpdateSample()
{
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    // positions of another picture size would read outside this one
    if (m_rearSamples.empty() || !video->GetLastVideo(0) || video->GetWidth() != m_sampledWidth ||
        video->GetHeight() != m_sampledHeight)
        return;
    auto yuv = [&](int camera, TexelPos pos) {
        TexelData d{0, 0, 0};
        video->GetYuvData(camera, pos, d, nullptr);
        return d;
    };
    float red = 0;
    for (TexelPos pos : m_rearSamples) red += float(yuv(2, pos).v) - 128;
    // Mean V excess over the neutral 128 as a fraction of 255; an average V of 153.5 gives 0.1.
    const float f = red / m_rearSamples.size() / 255;

    for (int i = 0; i < kBalanceCameras; ++i) {
        CornerMeans& m = m_means[i];
        auto means = [&](const std::vector<TexelPos>& samples, float& y, float& u, float& v) {
            double sy = 0, su = 0, sv = 0;
            for (TexelPos pos : samples) {
                const TexelData d = yuv(i, pos);
                sy += d.y;
                su += d.u;
                sv += d.v;
            }
            const double count = std::max<size_t>(1, samples.size());
            y = float(sy / count);
            u = float(su / count - 128.8);
            v = float(sv / count - 128.8);
        };
        means(m_samples[i].start, m.yStart, m.uStart, m.vStart);
        means(m_samples[i].end, m.yEnd, m.uEnd, m.vEnd);
        double grey = 0;
        for (TexelPos pos : m_samples[i].edge) grey += video->GetGrayData(i, pos, nullptr);
        m.edgeGrey = float(grey / 100);
        // The weights are the sample counts: 400 for each corner and 100 for the side. Corner
        // means of 100 and 120 with a side grey of 80 give 96000 / 900, about 106.7. It has to be
        // taken before the two corner means are overwritten below.
        const float l = (400 * (m.yStart + m.yEnd) + 100 * m.edgeGrey) / 900;
        m_avgLum[i] = l / 255;
        // Pulls both corner means towards the camera's own mean: 1 leaves them as measured, 0
        // makes both equal to l. With c = 0.5, l = 100 and yStart = 120 the result is 110.
        const float c = m_contrast;
        m.yStart = (1 - c) * l + c * m.yStart;
        m.yEnd = (1 - c) * l + c * m.yEnd;
    }
    CamerasBlend();

    m_redFactor = 0;
    const float rearV = m_yuvOffset[2][2];
    if (f > 0.05f || rearV < -0.1f) {
        // Equals -2 * (g + m). For rearV = 0 and f = 0.1, g is -0.05 and m is -0.1, so under is
        // 0.3 and the factor about 0.55. A negative value gives 0, as its root would be NaN.
        const float g = (rearV - f) / 2, m = std::min(rearV, -f);
        const float under = -4 * (g + (m - g) / 2);
        m_redFactor = under >= 0 ? std::sqrt(under) : 0;
    }
}

// Works on the differences between neighbours, closes them into a loop, splits them into one
// correction per camera, recentres these and passes them through Smooth to OutputOffsets. It needs
// the means of all four cameras from the same frame.
void MeshWork::CamerasBlend()
{
    float d[3][4];
    for (int j = 0; j < 4; ++j) {
        const CornerMeans &a = m_means[j], &b = m_means[(j + 1) % 4];
        // Entry j belongs to the corner shared by cameras j and j + 1; a positive value means that
        // the next camera reads higher there.
        d[0][j] = b.yStart - a.yEnd;
        d[1][j] = b.uStart - a.uEnd;
        d[2][j] = b.vStart - a.vEnd;
    }
    // Opposite signs on the two corners of camera 2, or of camera 0, mean it is brighter or darker
    // than both neighbours. With both side cameras dark and a product below -6400, such as 90 and
    // -80, brightness is not balanced at all; colour still is.
    if (m_means[1].edgeGrey < 64 && m_means[3].edgeGrey < 64 &&
        (d[0][1] * d[0][2] < -6400 || d[0][3] * d[0][0] < -6400))
        std::fill(std::begin(d[0]), std::end(d[0]), 0.0f);
    // Once round the car the differences should cancel, so the excess S is shared out by size: 10,
    // -4, 2, 0 has S = 8 and A = 16 and becomes 5, -6, 1, 0. What clamping or rounding leaves over
    // goes to the largest entry.
    for (float* ch : d) {
        float S = 0, A = 0;
        for (int j = 0; j < 4; ++j) {
            S += ch[j];
            A += std::fabs(ch[j]);
        }
        if (A != 0) {
            for (int j = 0; j < 4; ++j) ch[j] = Clamp(ch[j] - S * std::fabs(ch[j]) / A, -128, 127);
        }
        int k = 0;
        for (int j = 1; j < 4; ++j)
            if (std::fabs(ch[j]) > std::fabs(ch[k])) k = j;
        ch[k] = Clamp(ch[k] - (ch[0] + ch[1] + ch[2] + ch[3]), -128, 127);
    }
    for (int j = 0; j < 4; ++j) {
        // One colour difference above 32 drops both colour channels at all four corners, as
        // correcting only some of them would open the loop again.
        if (std::fabs(d[1][j]) > 32 || std::fabs(d[2][j]) > 32) {
            std::fill(std::begin(d[1]), std::end(d[1]), 0.0f);
            std::fill(std::begin(d[2]), std::end(d[2]), 0.0f);
            break;
        }
    }
    float E[4];
    for (int j = 0; j < 4; ++j) {
        const int p = (j + 3) % 4;
        float e = 0;
        for (const float* ch : d) e += (ch[j] + ch[p]) * (ch[j] + ch[p]);
        // With a closed loop E[0] matches E[2] and E[1] matches E[3], so comparing E[1] with E[2]
        // is enough to choose which opposite pair is corrected first.
        E[j] = e * 0.25f / 3;
    }
    float corrections[6][3] = {};
    for (int channel = 0; channel < 3; ++channel) {
        float* x = d[channel];
        float c[4];
        auto half = [](float a, float b) { return Clamp((a - b) / 2, -120, 120); };
        if (E[1] < E[2]) {
            // A correction added to camera 2 lowers x[2] and raises x[1] by the same amount, so
            // half their difference makes both equal: x[1] = -10 and x[2] = 10 give 10 and leave 0
            // and 0. The second pair must be computed from these updated values.
            c[2] = half(x[2], x[1]);
            x[2] = Clamp(x[2] - c[2], -120, 120);
            x[1] = Clamp(x[1] + c[2], -120, 120);
            c[0] = half(x[0], x[3]);
            x[3] = Clamp(x[3] + c[0], -120, 120);
            x[0] = Clamp(x[0] - c[0], -120, 120);
            c[3] = half(x[3], x[2]);
            c[1] = half(x[1], x[0]);
        } else {
            c[3] = half(x[3], x[2]);
            x[3] = Clamp(x[3] - c[3], -120, 120);
            x[2] = Clamp(x[2] + c[3], -120, 120);
            c[1] = half(x[1], x[0]);
            x[1] = Clamp(x[1] - c[1], -120, 120);
            x[0] = Clamp(x[0] + c[1], -120, 120);
            c[2] = half(x[2], x[1]);
            c[0] = half(x[0], x[3]);
        }
        // Centres the range of the corrections on 0: 10, 0, 4, -2 has the midpoint 4 and becomes
        // 6, -4, 0, -6.
        const float mid = (*std::max_element(c, c + 4) + *std::min_element(c, c + 4)) / 2;
        for (int j = 0; j < 4; ++j) corrections[j][channel] = Clamp(c[j] - mid, -120, 120);
    }
    // grey world: the corrected colour levels average to 0, Y corrections too
    float yAverage = 0;
    for (int j = 0; j < 4; ++j) yAverage += corrections[j][0] / 4;
    for (int j = 0; j < 4; ++j) corrections[j][0] -= yAverage;
    for (int channel = 1; channel < 3; ++channel) {
        float level[4], average = 0;
        for (int j = 0; j < 4; ++j) {
            const CornerMeans& m = m_means[j];
            level[j] = channel == 1 ? (m.uStart + m.uEnd) / 2 : (m.vStart + m.vEnd) / 2;
            average += (level[j] + corrections[j][channel]) / 4;
        }
        for (int j = 0; j < 4; ++j) corrections[j][channel] -= average;
        int lowest = 0, highest = 0;
        float low = 1024, high = -1024;
        for (int j = 0; j < 4; ++j) {
            if (level[j] < low) low = level[j], lowest = j;
            if (level[j] > high) high = level[j], highest = j;
        }
        float shift = 0;
        // The camera lowest in this colour must not be lowered further, nor else the highest
        // raised; the shift sets that camera's correction to 0 and gives up the zero average.
        // Levels -8, 0, 0, 0 without corrections average -2, so each would get +2, and the shift
        // of 2 takes this back.
        if (corrections[lowest][channel] < 0) shift = corrections[lowest][channel];
        else if (corrections[highest][channel] > 0) shift = corrections[highest][channel];
        for (int j = 0; j < 4; ++j) corrections[j][channel] -= shift;
    }
    Smooth(4, corrections);
    for (int j = 0; j < 4; ++j)
        OutputOffsets(j, Clamp(corrections[j][0], -127, 127), Clamp(corrections[j][1], -12, 12),
                      Clamp(corrections[j][2], -12, 12));
}

// Replaces each correction in place by its mean over the stored frames. Until the ring is full
// only the filled slots count, so the first results are not drawn towards 0.
void MeshWork::Smooth(int cameras, float (*corrections)[3])
{
    m_historyFill = std::min(m_historyFill + 1, kSmoothFrames);
    for (int j = 0; j < cameras; ++j) {
        for (int channel = 0; channel < 3; ++channel) {
            float* ring = m_history[j][channel];
            ring[m_historyPos] = corrections[j][channel];
            float sum = 0;
            for (int k = 0; k < m_historyFill; ++k) sum += ring[k];
            corrections[j][channel] = sum / m_historyFill;
        }
    }
    // All cameras and channels share one position, so it moves once per call, after the loops.
    m_historyPos = (m_historyPos + 1) % kSmoothFrames;
}

void MeshWork::OutputOffsets(int camera, float y, float u, float v)
{
    // A zero brightness correction still gives Y = -16/255, about -0.063. The RGB bias is the same
    // offset taken through YUV to RGB weights: v = 12 alone adds about 0.075 to red and takes
    // 0.038 from green, besides Y.
    const float Y = (y - 16) / 255, U = u / 255, V = v / 255;
    m_yuvOffset[camera][0] = Y;
    m_yuvOffset[camera][1] = U;
    m_yuvOffset[camera][2] = V;
    m_rgbBias[camera][0] = Y + 1.596f * V;
    m_rgbBias[camera][1] = Y - 0.392f * U - 0.813f * V;
    m_rgbBias[camera][2] = Y + 2.017f * U;
}
