package com.orlamo.pelixdevice.camera.libpelixcamera.util;

// Test stand-in of the host's open record.
public class CameraParam {
    private String id;
    private int width;
    private int height;
    private int fps;
    private int dataType;
    private int dataFormat;

    public CameraParam() {}

    public void setId(String id) { this.id = id; }
    public void setWidth(int width) { this.width = width; }
    public void setHeight(int height) { this.height = height; }
    public void setFps(int fps) { this.fps = fps; }
    public void setDataType(int dataType) { this.dataType = dataType; }
    public void setDataFormat(int dataFormat) { this.dataFormat = dataFormat; }

    public String describe() {
        return id + " " + width + "x" + height + " fps " + fps + " type " + dataType + " format " + dataFormat;
    }
}
