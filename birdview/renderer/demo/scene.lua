-- The demo's scene: two panels side by side showing the picture through a
-- merged program, the right one tinted.
Frames = 0

function SystemInitialize()
  return true
end

DemoScene = {}

function DemoScene.GetShaderFiles()
  return "mvp.vert texcoord2d.vert main_pos_tex.vert", "texture_bgra.frag main_tex_ucolor.frag"
end

function DemoScene.GetPanelCount()
  return 2
end

-- Lays out panel n and returns its tint.
function DemoScene.RenderPanel(n)
  Frames = Frames + 1
  if n == 1 then
    RenderFrame.SetViewport(0.02, 0.05, 0.46, 0.9)
    return 1.0, 1.0, 1.0, 1.0
  end
  RenderFrame.SetViewport(0.52, 0.05, 0.46, 0.9)
  return 0.6, 0.9, 1.0, 1.0
end
