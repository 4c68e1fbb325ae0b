package com.orlamo.pelixdevice.camera.libpelixcamera.nativewrapper;

import com.orlamo.pelixdevice.camera.libpelixcamera.androidsdk.AndroidCameraJniUtil;
import com.orlamo.pelixdevice.camera.libpelixcamera.nativesdk.NativeCameraJniUtil;

// Test stand-in of the host's class: the natives the camera library registers.
public class CameraNativeUtils {
    public native boolean hasNativeCamera();
    public native String queryNativeCameraInfos();
    public native int registerAndroidCameraHandle(AndroidCameraJniUtil util);
    public native int writeData(String id, byte[] data, long length);
    public native int registerNativeCameraHandle(NativeCameraJniUtil util);

    // A host frame thread: writes count frames of the given size for the camera.
    public int writeFrames(String id, int count, int size) {
        byte[] frame = new byte[size];
        int failures = 0;
        for (int i = 0; i < count; i++) {
            frame[0] = (byte) i;
            if (writeData(id, frame, size) != 0) failures++;
        }
        return failures;
    }
}
