package android.media;

public class MediaCodecInfo {
    private final String name;
    private final boolean encoder;
    private final String[] types;
    private final int[] colorFormats;

    MediaCodecInfo(String name, boolean encoder, String[] types, int[] colorFormats) {
        this.name = name;
        this.encoder = encoder;
        this.types = types;
        this.colorFormats = colorFormats;
    }

    public boolean isEncoder() { return encoder; }

    public String[] getSupportedTypes() { return types.clone(); }

    public String getName() { return name; }

    // As on the device: a type the codec lacks throws.
    public CodecCapabilities getCapabilitiesForType(String type) {
        for (String t : types) {
            if (t.equalsIgnoreCase(type)) {
                CodecCapabilities c = new CodecCapabilities();
                c.colorFormats = colorFormats.clone();
                c.profileLevels = new CodecProfileLevel[0];
                return c;
            }
        }
        throw new IllegalArgumentException("unsupported type " + type);
    }

    public static final class CodecCapabilities {
        public static final int COLOR_FormatYUV420Planar = 19;
        public static final int COLOR_FormatYUV420SemiPlanar = 21;
        public CodecProfileLevel[] profileLevels;
        public int[] colorFormats;
    }

    public static final class CodecProfileLevel {
        public int profile;
        public int level;
    }
}
