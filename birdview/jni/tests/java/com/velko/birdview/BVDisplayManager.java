package com.velko.birdview;

import java.util.ArrayList;
import java.util.List;

// Stand-in of the display's class: the natives the bridge registers, its
// vehicle state and the events the renderer posts.
public class BVDisplayManager {
    public static class VehicleState {
        public float kmPerHour;
        public float wheelDegree;
        public int headLightState;
        public int gearState;
        public int[] doorState;
        public int[] radarState;
        public int[] bsdState;
        public int dowState;
        public int fcwState;
        public int fsnState;
    }

    private static final List<int[]> events = new ArrayList<>();
    private static final List<Object> eventTargets = new ArrayList<>();

    public static void postEventFromNative(Object target, int what, int arg1, int arg2, Object obj) {
        synchronized (events) {
            events.add(new int[] {what, arg1, arg2});
            eventTargets.add(target);
        }
    }

    public static int[] event(int i) {
        synchronized (events) {
            return i < events.size() ? events.get(i) : null;
        }
    }

    public static Object eventTarget(int i) {
        synchronized (events) {
            return i < eventTargets.size() ? eventTargets.get(i) : null;
        }
    }

    public static void clearEvents() {
        synchronized (events) {
            events.clear();
            eventTargets.clear();
        }
    }

    public native void nativeinit(Object target);
    public native void nativerelease();
    public native android.view.Surface nativegetCamerasSurface(int width, int height);
    public native android.view.Surface nativegetCameraSurface(int camera, int width, int height);
    public native void nativereleaseCameraSurface();
    public native void nativesetPreviewTexture(android.graphics.SurfaceTexture texture);
    public native void nativesetPreviewSurface(android.view.Surface surface);
    public native void nativesetDisplayRect(int x, int y, int width, int height);
    public native void nativesetDisplayZOrder(int z);
    public native void nativeSetRelativeLayer(long layer, int z);
    public native int nativesetBvState(int state);
    public native void nativeshowCameraView(int camera);
    public native void nativeshowSideview(int side);
    public native int nativegetCurrentScene();
    public native int nativeGetLayout();
    public native int nativeApplyCalibCfg(String path);
    public native void nativeLoadSceneScript(String path);
    public native void nativeInitializeSetting(String text);
    public native void nativeUpdateVehicleState(VehicleState state);
    public native void nativeTabControl(int x, int y);
    public native void nativeDragControl(int x, int y);
    public native void nativeDoubleDragControl(int a, int b);
    public native void nativeScaleControl(int scale);
    public native long nativeGetOutputInterface();
    public native void nativeDecryptFile(String source, String destination);
}
