#pragma once
// The mesh module of cars with six cameras: front (0) and rear (2), and on
// each side a front camera (1, 3) and a rear one (4, 5); counter-clockwise
// from the front the ring 0, 1, 4, 2, 5, 3. Everything of MeshWork, with
// its own bowl, bowl drawing and colour balance around the ring.

#include "MeshWork.h"

struct HexaParams {
    BowlParams bowl;
    float sideFrontAngle = 0;  // sector of cameras 1 and 3; 0: half a side
    float centerSplit = 0;     // X of the split between a side's two cameras, length units
};

bool BuildHexaCircle(const HexaParams& p, MeshBuild& out);

class HexaWork : public MeshWork {
public:
    static constexpr int kRingCameras = 6;
    static constexpr int kRing[kRingCameras] = {0, 1, 4, 2, 5, 3};

    explicit HexaWork(const char* shaderPath) : MeshWork(shaderPath) {}
    void UpdateConfig() override;
    void UpdateSample() override;
    void CamerasBlend() override;
    void RenderHexaMesh(const MeshInst& mesh, const Matrix4x4& mvp);

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;
};
