/*
 * Joins rows of sector vertices into triangles and gives vertices their texture coordinates in the
 * composite picture of the cameras.
 */
#include "AvmMesh.h"

#include "Projection.h"

void SectorMesh::stitch(int prev, int prevN, int cur, int curN) {
    auto tri = [this](int a, int b, int c) {
        idx.insert(idx.end(), {(uint16_t)a, (uint16_t)b, (uint16_t)c});
    };
    const int m = prevN - 1;
    // Equal rows of 3 give 4 triangles. A row two longer, 5 after 3, gets an extra triangle at
    // each end, 6 in all. Other lengths add nothing.
    if (curN == prevN) {
        for (int j = 0; j < m; j++) {
            tri(cur + j, cur + j + 1, prev + j);
            tri(prev + j, prev + j + 1, cur + j + 1);
        }
    } else if (curN == prevN + 2) {
        tri(cur, cur + 1, prev);
        for (int j = 0; j < m; j++) {
            tri(cur + j + 1, cur + j + 2, prev + j);
            tri(prev + j, prev + j + 1, cur + j + 2);
        }
        tri(cur + m + 1, cur + m + 2, prev + m);
    }
}

void AvmCompositeTexCoord(int camera, double u, double v, float* s, float* t) {
    // Each camera fills one quarter: camera 3 at u 640, v 360 gives 0.25 + 0.5 = 0.75 for both s
    // and t.
    const double ou = (camera & 1) ? 0.5 : 0.0, ov = camera >= 2 ? 0.5 : 0.0;
    *s = (float)(u / 2560 + ou);
    *t = (float)(v / 1440 + ov);
}

void AvmProjectTexCoords(SectorMesh& mesh, int set, int camera, float lift) {
    std::vector<float>& tex = mesh.tex[set];
    tex.resize(mesh.xyz.size() / 3 * 2);
    for (size_t i = 0; i < mesh.xyz.size() / 3; i++) {
        double u, v;
        avmProjectPoint(mesh.xyz[3 * i], mesh.xyz[3 * i + 1], mesh.xyz[3 * i + 2] + lift, &u, &v, camera);
        AvmCompositeTexCoord(camera, u, v, &tex[2 * i], &tex[2 * i + 1]);
    }
}
