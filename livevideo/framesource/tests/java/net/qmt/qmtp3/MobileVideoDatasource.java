package net.qmt.qmtp3;

public class MobileVideoDatasource {
    public static native int PutYUVFrame(int index, int format, int w, int h, byte[] data, int len);

    // Loaded from this class so its natives bind by symbol name.
    public static void load(String library) {
        System.load(library);
    }
}
