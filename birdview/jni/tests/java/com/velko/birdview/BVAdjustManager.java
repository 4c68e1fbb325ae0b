package com.velko.birdview;

// Stand-in of the calibration screens' class: the natives the bridge registers.
public class BVAdjustManager {
    public native void nativeInitialize(String lens, String sensor);
    public native int nativeGetSupportedFunction(long settings);
    public native int nativeAutoCalibCamera(byte[] frame, long settings, int mask);
    public native int nativeGenerateManualImage(byte[] frame, long settings, byte[] image, int[] info, float[] points, boolean restart);
    public native int nativeGenerateTuningImage(byte[] frame, long settings, int camera, byte[] image, int[] info, float[] points, boolean restart);
    public native int nativeGenerateTuningPoint(long settings, int camera, float[] points);
    public native int nativeManualAdjustCamera(byte[] frame, long settings, float[] points, int count);
    public native int nativeTuningAdjustCamera(long settings, int camera, float[] values);
    public native int nativeTuningAdjustCamera(byte[] frame, long settings, int camera, float[] points, int count);
    public native int nativePointTuningCamera(long settings, int camera, float[] points, int count);
    public native boolean nativeAdjustImageSize(long settings, int width, int height);
}
