-- The module demo's scene: the first four cameras in the quarters of the
-- screen (camera 1 top left, 2 top right, 3 bottom left, 4 bottom right).
-- SaveEvery (set by the start-up chunk) saves every n-th frame as a PNG,
-- at most SaveLimit of them.
function SystemInitialize()
  if Probe_Note then Probe_Note("SystemInitialize", 0) end
  return true
end

SceneStudio = {Scene = 1, Frames = 0}

function SceneStudio.SelectScene(n) SceneStudio.Scene = n end
function SceneStudio.GetSceneLayout(n) return 1 end
function SceneStudio.UpdateConfig() end
function SceneStudio.UpdateSample(ms) return true end
function SceneStudio.UpdateCalibFile(path)
  if Probe_Note then Probe_Note("UpdateCalibFile", 0) end
end

function SceneStudio.RenderScene(seconds)
  SceneStudio.Frames = SceneStudio.Frames + 1
  for camera = 1, 4 do
    local column, row = (camera - 1) % 2, (camera - 1) // 2
    RenderFrame.SetViewport(column * 0.5, 0.5 - row * 0.5, 0.5, 0.5)
    Panels_DrawCamera(camera)
  end
  return SceneStudio.Scene
end

function SceneStudio.RenderSide(side) end

function SceneStudio.ShowCameraView(camera)
  RenderFrame.SetViewport(0, 0, 1, 1)
  Panels_DrawCamera(camera)
end

OverlayStudio = {}
function OverlayStudio.RenderPage(seconds)
  local n = SceneStudio.Frames
  if SaveEvery and n % SaveEvery == 0 and n // SaveEvery <= (SaveLimit or math.huge) then
    Panels_SaveFrame(n)
  end
end

StateModule = {}
function StateModule.SetInputState(name, value, element)
  if Probe_Note then Probe_Note(name, value) end
end
