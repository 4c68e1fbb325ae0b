package android.media;

import android.view.Surface;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

// A decoder whose output the test scripts: after the first input it
// announces outputFormat, then hands out one frame per input, each byte
// the low bits of its offset plus the input's first byte.
public class MediaCodec {
    public static MediaCodec last;
    public static MediaFormat outputFormat;
    public static int frameBytes;
    public static int frameOffset;

    public final String name;
    public MediaFormat configured;
    public String state = "created";
    public final List<byte[]> inputs = new ArrayList<>();
    public final List<Long> times = new ArrayList<>();
    public final List<Integer> flags = new ArrayList<>();
    public int released = 0;
    private final ByteBuffer input = ByteBuffer.allocateDirect(4096);
    private ByteBuffer output;
    private boolean announced;
    private int pending;

    private MediaCodec(String name) { this.name = name; }

    public static MediaCodec createDecoderByType(String type) { return createByCodecName(type); }

    public static MediaCodec createByCodecName(String name) {
        last = new MediaCodec(name);
        return last;
    }

    public void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) {
        configured = format;
        state = "configured";
    }

    public void start() { state = "started"; }

    public void stop() { state = "stopped"; }

    public void flush() {}

    public void release() { state = "released"; }

    public MediaFormat getOutputFormat() { return outputFormat; }

    public ByteBuffer getInputBuffer(int index) { return input; }

    public ByteBuffer getOutputBuffer(int index) { return output; }

    public int dequeueInputBuffer(long timeoutUs) { return 0; }

    public void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {
        byte[] b = new byte[size];
        ByteBuffer d = input.duplicate();
        d.position(offset);
        d.get(b);
        inputs.add(b);
        times.add(presentationTimeUs);
        this.flags.add(flags);
        pending++;
    }

    public int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        if (pending == 0) return -1;
        if (!announced) {
            announced = true;
            return -2;
        }
        pending--;
        byte seed = inputs.get(inputs.size() - 1 - pending)[0];
        output = ByteBuffer.allocateDirect(frameOffset + frameBytes);
        for (int i = 0; i < frameBytes; i++) output.put(frameOffset + i, (byte) (i * 7 + seed));
        info.offset = frameOffset;
        info.size = frameBytes;
        info.presentationTimeUs = 0;
        return 0;
    }

    public void releaseOutputBuffer(int index, boolean render) { released++; }

    public static final class BufferInfo {
        public int size;
        public int offset;
        public long presentationTimeUs;
    }
}
