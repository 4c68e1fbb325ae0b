-- The surround demo's scene: a flat bowl of the four calibrated cameras seen
-- from above, and the front camera's picture corrected to look ahead and
-- down. The host sets ShaderPath and PrebuildPath before it runs.
CameraCorrect = { PrebuildPath = PrebuildPath, { Direction = { 1, -0.4, 0 }, Bias = { 0, 0 } } }

function SystemInitialize()
  MeshModule = Mesh_CreateModule(ShaderPath)
  Projection = Math_CreateMatrix()
  View = Math_CreateMatrix()
  Identity = Math_CreateMatrix()
  return MeshModule ~= nil
end

SceneStudio = {}

function SceneStudio.UpdateCalibFile(path)
  Scene_LoadCalib(path)
  local unit = CalibInfo.CalibLengthUnit / 1000
  -- a flat bowl (the wall top stays at 0) 6 m ahead and behind, 5 m aside
  Bowl = Mesh_GenerateCircle({ GroundLength = 6000 / unit, GroundWidth = 5000 / unit, BlendAngle = 16,
    SingleAngle = 1, FrontAngle = 90, RearAngle = 90, DivideLevel = 24, LengthSmooth = 0.3,
    HeightSmooth = -0.1 }, {})
  Mesh_UpdateConfig()
  return Bowl ~= nil
end

function SceneStudio.UpdateSample(ms)
  Mesh_UpdateSample()
  return true
end

-- The ground from above in the square in the middle of the screen, the
-- front at the top.
function SceneStudio.RenderTop()
  local unit = CalibInfo.CalibLengthUnit / 1000
  RenderFrame.SetViewport(0.21875, 0, 0.5625, 1)
  Math_MatrixOrtho(Projection, -5000, 5000, 5000, -5000, 1, 50000)
  Math_MatrixTransform({ Position = { 0, 20000 / unit, 0 }, CenPos = { 0, 0, 0 }, UpDirection = { 1, 0, 0 } }, View)
  Mesh_RenderMesh(Bowl, Projection, View)
  return true
end

function SceneStudio.RenderCorrected()
  RenderFrame.SetViewport(0, 0, 1, 1)
  Mesh_RenderSide(1, Identity, true)
  return true
end
