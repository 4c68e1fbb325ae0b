package android.media;

import java.util.ArrayList;
import java.util.List;

// The platform's codec list as a test sets it up.
public class MediaCodecList {
    public static List<MediaCodecInfo> codecs = new ArrayList<>();

    public static void reset() { codecs.clear(); }

    public static void add(String name, boolean encoder, String[] types, int[] colorFormats) {
        codecs.add(new MediaCodecInfo(name, encoder, types, colorFormats));
    }

    public static int getCodecCount() { return codecs.size(); }

    public static MediaCodecInfo getCodecInfoAt(int index) { return codecs.get(index); }
}
