-- The demo's car scene: the fixture car from above, front up, its front
-- wheels steered, a guide outline on the ground with a label at the front.
-- The label goes to the scene's text module, which keeps what it was given.
Labels = {}
TextModule = {}

function TextModule.RenderString(text, world, label, param)
  Labels[#Labels + 1] = text .. " (" .. param.Align .. ")"
end

function SystemInitialize()
  return true
end

DemoCar = {}

function DemoCar.Draw(model, shaders, width, height, wheelAngle)
  local car = Model_LoadModel(model)
  if not car then
    return 0, 0, ""
  end
  DemoCar.car = car
  DemoCar.shaders = Model_LoadShader(shaders)
  Model_SetShader(car, DemoCar.shaders)
  Model_SetLightParam(car, { LightPos = { 0.4, 0.6, 1.5 }, Ambient = { 0.45, 0.45, 0.45 }, Diffuse = { 1, 1, 1 } })
  Model_SetMaterial(car, "wheel", { Diffuse = { 40, 40, 48 }, Ambient = { 30, 30, 36 } })

  local aspect = width / height
  local projection, view, mvp = Math_CreateMatrix(), Math_CreateMatrix(), Math_CreateMatrix()
  Math_MatrixOrtho(projection, -3.2 * aspect, 3.2, 3.2 * aspect, -3.2, 1, 40)
  Math_MatrixTransform({ Position = { 0, 200, 0 }, CenPos = { 0, 0, 0 }, UpDirection = { 1, 0, 0 } }, view)
  Math_MatrixMultiply(mvp, projection, view)

  Model_RenderModel(car, projection, view, {}, { WheelAngle = wheelAngle, WheelRotate = 0.3 })

  DemoCar.geometry = Geometry_CreateGeometryModule(shaders)
  local guide = Geometry_GenerateWorldGeo({
    GeoMode = 2, LineWidth = 3,
    SrcRGBBlend = 0x302, DstRGBBlend = 0x303, SrcAlphaBlend = 1, DstAlphaBlend = 0x303,
    VertexData = { { 2.7, 0, -1.3 }, { 2.7, 0, 1.3 }, { -2.7, 0, 1.3 }, { -2.7, 0, -1.3 } },
    SingleColor = { 1, 0.85, 0.1, 1 },
    LabelData = { { Text = "FRONT", Position = { 2.95, 0, 0 }, Height = 0.3, Align = "Center", Color = { 1, 1, 1 } } },
  })
  Geometry_RenderGeoInst(guide, mvp)
  return #Model_GetGroups(car), #Labels, Labels[1] or ""
end
