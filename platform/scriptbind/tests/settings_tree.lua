CalibInfos = {
  PatternType = "HexTurtle",
  PatternParams = {60, 100, 4800, 2400},
  DetectFromPrevious = true,
  ImageSize = {1280, 720},
  Ratio = 2.75,
  Negative = -2.75,
  Whole = 3.0,
  Huge = 1e300,
  Cameras = {
    {
      Internal = {
        Sensor = "Cam1080",
        Lens = "",
        PixelSize = {1280, 720},
        Center = {640.5, 360.25},
        Mirror = false,
      },
      External = {CameraPos = {1, 2, 3}},
    },
    [3] = {Internal = {Sensor = "Cam720"}},
    [5] = "not a table",
  },
}
