// Texture-coordinate quads of the single-camera and narrow side views: each
// source rectangle, normalised in its camera's picture, mapped into that
// camera's quarter of the composite.
#include "AvmGeometry.h"
#include "AvmSingleViews.h"

#include "ViewParam.h"

float singleViewQuads[4][8];
float narrowViewQuads[8][8];

namespace {

// Strip order: top-left, top-right, bottom-left, bottom-right, as s, t.
void quadOf(const float* rect, int camera, bool mirrored, float* out) {
    const float ou = (camera & 1) ? 0.5f : 0.0f, ov = camera >= 2 ? 0.5f : 0.0f;
    float s0 = ou + rect[0] * 0.5f, s1 = ou + (rect[0] + rect[2]) * 0.5f;
    const float t0 = ov + rect[1] * 0.5f, t1 = ov + (rect[1] + rect[3]) * 0.5f;
    if (mirrored) {
        float s = s0;
        s0 = s1;
        s1 = s;
    }
    const float quad[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
    for (int i = 0; i < 8; i++) {
        out[i] = quad[i];
    }
}

}  // namespace

void buildSingleView() {
    if (pViewParam == nullptr) {
        return;
    }
    const ViewParam& p = *pViewParam;
    const float* rects[4] = {p.frontRect, p.rearRect, p.leftRect, p.rightRect};
    for (int c = 0; c < 4; c++) {
        quadOf(rects[c], c, c == 1 && p.singleViewMode == 1, singleViewQuads[c]);
    }
}

void buildSingleViewNarrow() {
    if (pViewParam == nullptr) {
        return;
    }
    for (int r = 0; r < 8; r++) {
        quadOf(pViewParam->narrowRect + 4 * r, r % 2 == 0 ? 2 : 3, false, narrowViewQuads[r]);
    }
}
