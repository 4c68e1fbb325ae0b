-- The live-video step's scene: the four cameras in the quarters of the
-- screen, and the same picture for the outputs' composite scene.
function SystemInitialize() return true end

SceneStudio = {Scene = 1}

local function DrawQuarters()
  for camera = 1, 4 do
    local column, row = (camera - 1) % 2, (camera - 1) // 2
    RenderFrame.SetViewport(column * 0.5, 0.5 - row * 0.5, 0.5, 0.5)
    Panels_DrawCamera(camera)
  end
end

function SceneStudio.SelectScene(n) SceneStudio.Scene = n end
function SceneStudio.GetSceneLayout(n) return 1 end
function SceneStudio.UpdateConfig() end
function SceneStudio.UpdateSample(ms) return true end
function SceneStudio.UpdateCalibFile(path) end
function SceneStudio.RenderScene(seconds)
  DrawQuarters()
  return SceneStudio.Scene
end
function SceneStudio.RenderSimpleScene(n) DrawQuarters() end
function SceneStudio.RenderSide(side) end
function SceneStudio.ShowCameraView(camera)
  RenderFrame.SetViewport(0, 0, 1, 1)
  Panels_DrawCamera(camera)
end

OverlayStudio = {}
function OverlayStudio.RenderPage(seconds) end

StateModule = {}
function StateModule.SetInputState(name, value, element) end
