// Narrow side views: a ground strip along each side of the car, 170 lines of
// 120 points, textured from the side camera through the narrow projection.
#include "AvmMesh.h"

#include "Projection.h"

namespace {

constexpr float kStripDepth = 300.0f;

// dir is the side of the car, -1 left and 1 right. Lines run from the front end of the model to
// its rear, and points run outward from the edge of the area.
void narrow(int type, int sector, int camera, float dir) {
    ModelParam& model = pViewParam->models[type];
    const float inner = pViewParam->areaWidth * 0.5f, half = model.length * 0.5f;
    SectorMesh m;
    for (int line = 0; line < kNarrowLines; line++) {
        float y = half - line * (2 * half) / (kNarrowLines - 1);
        for (int j = 0; j < kNarrowColumns; j++) {
            m.add(dir * (inner + j * kStripDepth / (kNarrowColumns - 1)), y, 0);
        }
        if (line > 0) {
            m.stitch((line - 1) * kNarrowColumns, kNarrowColumns, line * kNarrowColumns, kNarrowColumns);
        }
    }
    m.tex[0].resize(m.xyz.size() / 3 * 2);
    for (size_t i = 0; i < m.xyz.size() / 3; i++) {
        double u, v, xUsed, yUsed;
        // The projection may shift a point sideways to find a usable picture position. Only the
        // texture coordinate follows that shift; the mesh keeps its regular grid, and xUsed and
        // yUsed are ignored.
        avmProjectPoint3(m.xyz[3 * i], m.xyz[3 * i + 1], 0, &u, &v, camera, &xUsed, &yUsed);
        AvmCompositeTexCoord(camera, u, v, &m.tex[0][2 * i], &m.tex[0][2 * i + 1]);
    }
    AvmStoreSector(model, sector, m);
}

}  // namespace

void build_3d_modle_narrowL() {
    if (pViewParam != nullptr) {
        // Model type 4, sector 2 and camera 2; the right strip uses 5, 3 and 3.
        narrow(4, 2, 2, -1);
    }
}

void build_3d_modle_narrowR() {
    if (pViewParam != nullptr) {
        narrow(5, 3, 3, 1);
    }
}
