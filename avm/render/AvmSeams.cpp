// Seam lines of the corner sectors for the stitching shaders, and the area
// geometry they are derived from.
#include "AvmGeometry.h"

#include "ViewParam.h"

#include <math.h>

namespace {

// Halfway between the seam direction and the y axis.
float bisectorSlope(float s) {
    // The angle moves half of what is left to 90 degrees: slope 1 is 45 degrees, becomes 67.5 and
    // returns about 2.41.
    float a = atanf(s);
    return (float)tan(a + (1.5707963705062866 - a) * 0.5);
}

void seamLines(float W, float L, float oF, float sF, float oR, float sR, float* m) {
    const float yF = L + oF;
    const float c0 = L - W * sF;
    const float cM = (float)(c0 + (double)(yF - L) * 0.5);
    const float cO = (c0 + yF) - L;
    const float tF = bisectorSlope(sF);
    const float cB = L - tF * W;
    const float xF = (cB - cM) / (sF - tF);
    const float yI = (sF * cB - tF * cM) / (sF - tF);

    const float yR = L + oR;
    const float d0 = -L + W * sR;
    const float dM = (float)(d0 - oR * 0.5);
    const float dO = d0 - oR;
    const float tR = bisectorSlope(sR);
    const float dB = -L + tR * W;
    const float xR = (dB - dM) / (tR - sR);
    const float yJ = (-sR * dB + tR * dM) / (tR - sR);

    // Left groups mirror the right ones in x, so slopes and x1 change sign while the intercepts
    // stay.
    const float groups[4][11] = {
        {-tF, cB, -sF, cM, -sF, cO, -sF, c0, -xF, yI, yF},
        {tF, cB, sF, cM, sF, cO, sF, c0, xF, yI, yF},
        {tR, dB, sR, dM, sR, dO, sR, d0, -xR, yJ, -yR},
        {-tR, dB, -sR, dM, -sR, dO, -sR, d0, xR, yJ, -yR},
    };
    for (int g = 0; g < 4; g++) {
        for (int i = 0; i < 11; i++) {
            m[11 * g + i] = groups[g][i];
        }
    }
    m[44] = W;
    m[45] = L;
}

}  // namespace

void GetShaderValue() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    const float W = (float)((p.areaWidth - 20) * 0.5), L = (float)((p.areaLength - 20) * 0.5);
    seamLines(W, L, p.flat.frontSeamOffset, p.flat.frontSeamSlope, p.flat.rearSeamOffset, p.flat.rearSeamSlope,
              p.flat.mergeArray);
}

void GetShaderValue3D(int32_t type) {
    // Slot 0 of models is never written here.
    if (pViewParam == nullptr || type < 1 || type > 5) {
        return;
    }
    ModelParam& m = pViewParam->models[type];
    seamLines((float)(m.width * 0.5), (float)(m.length * 0.5), m.frontSeamOffset, m.frontSeamSlope,
              m.rearSeamOffset, m.rearSeamSlope, m.mergeArray);
}

int32_t updateParams() {
    if (pViewParam == nullptr) {
        return 1;
    }
    ViewParam& p = *pViewParam;
    p.areaLength = p.CalibBlock[0];
    p.areaWidth = p.CalibBlock[1];
    const double A = p.areaLength * 0.5 + p.viewMargin;
    const float r = p.birdViewport[3] > 0 ? p.birdViewport[2] / p.birdViewport[3] : 1.0f;
    p.sideMargin = (float)(A * r - p.areaWidth * 0.5);
    p.flat.halfLength = (float)(A * 1.2);
    p.flat.halfWidth = r * p.flat.halfLength;
    p.models[1].width = p.areaWidth - p.marginTrimW;
    p.models[1].length = p.areaLength - p.marginTrimL;
    for (int t = 2; t <= 3; t++) {
        p.models[t].width = p.areaWidth;
        p.models[t].length = (int32_t)(p.areaLength - 80.0);
    }
    // The areas must be set before this point, as the seam values are computed from them. Types 4
    // and 5 keep their stored sizes.
    GetShaderValue();
    for (int t = 1; t <= 5; t++) {
        GetShaderValue3D(t);
    }
    AvmCalScale();
    return 1;
}
