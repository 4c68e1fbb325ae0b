package com.orlamo.pelixdevice.camera.libpelixcamera.nativesdk;

// Test stand-in of the host's listener of vendor cameras: records reports.
public class NativeCameraJniUtil {
    public int result = 0;
    private final StringBuilder calls = new StringBuilder();

    public synchronized String takeCalls() {
        String text = calls.toString();
        calls.setLength(0);
        return text;
    }

    public synchronized int updateCameraStatus(String id, int status) {
        calls.append("status ").append(id).append(' ').append(status).append('\n');
        return result;
    }

    public synchronized int updateCameraInfo(String id, String info) {
        calls.append("info ").append(id).append(' ').append(info).append('\n');
        return result;
    }
}
