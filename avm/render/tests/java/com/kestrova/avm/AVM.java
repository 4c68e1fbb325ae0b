package com.kestrova.avm;

// Test stand-in of the host class: the natives the library binds by name,
// and up-calls that record what they were given. Pictures are filled by the
// test program's own native, registered before the library is used.
public class AVM {
    public static native int Init(String filesPath);
    public static native int Draw(int[] textures);
    public static native int SetCmd(int cmd, int value);
    public static native int[] GetLumaRect();
    public static native int SetLuma(float[] values);
    public static native int Debug(int[] block, float[] points);
    public static native float[] GetImagesPoints();
    public static native int SetCar(String car, int mode);

    static native int fillTexture(String path, int texture, int kind);

    public static boolean throwOnLoad;
    public static int loads;
    private static final java.util.ArrayList<Integer> notifications = new java.util.ArrayList<>();
    private static final java.util.ArrayList<String> loadedPaths = new java.util.ArrayList<>();

    public static void signalNotifyNative(int code, int a, int b, int c) {
        synchronized (notifications) {
            notifications.add(code);
            notifications.add(a * 100 + b * 10 + c);
        }
    }

    public static int avmLoadTexture(String path, int texture, int kind) {
        synchronized (loadedPaths) {
            loads++;
            loadedPaths.add(path);
        }
        if (throwOnLoad) {
            throw new IllegalStateException("no picture " + path);
        }
        return fillTexture(path, texture, kind);
    }

    public static int avmUnZip(String from, String to) {
        return 0;
    }

    // code, then 100 a + 10 b + c, per notification since the last call
    public static int[] takeNotifications() {
        synchronized (notifications) {
            int[] out = new int[notifications.size()];
            for (int i = 0; i < out.length; i++) {
                out[i] = notifications.get(i);
            }
            notifications.clear();
            return out;
        }
    }

    public static String[] takeLoadedPaths() {
        synchronized (loadedPaths) {
            String[] out = loadedPaths.toArray(new String[0]);
            loadedPaths.clear();
            return out;
        }
    }

    public static void load(String library) {
        System.load(library);
    }
}
