package android.media;

import java.nio.ByteBuffer;
import java.util.HashMap;
import java.util.Map;

public class MediaFormat {
    private final Map<String, Object> values = new HashMap<>();

    public static MediaFormat createVideoFormat(String mime, int width, int height) {
        MediaFormat f = new MediaFormat();
        f.values.put("mime", mime);
        f.values.put("width", width);
        f.values.put("height", height);
        return f;
    }

    public static MediaFormat createAudioFormat(String mime, int sampleRate, int channelCount) {
        MediaFormat f = new MediaFormat();
        f.values.put("mime", mime);
        f.values.put("sample-rate", sampleRate);
        f.values.put("channel-count", channelCount);
        return f;
    }

    public void setInteger(String key, int value) { values.put(key, value); }

    // As on the device: a missing key throws.
    public int getInteger(String key) { return (Integer) values.get(key); }

    public boolean containsKey(String key) { return values.containsKey(key); }

    public void setByteBuffer(String key, ByteBuffer value) { values.put(key, value); }

    // The bytes up to the buffer's limit.
    public byte[] getBytes(String key) {
        ByteBuffer b = ((ByteBuffer) values.get(key)).duplicate();
        b.position(0);
        byte[] out = new byte[b.limit()];
        b.get(out);
        return out;
    }

    public String getString(String key) { return (String) values.get(key); }
}
