package com.orlamo.pelixdevice.audio.jni;

import com.orlamo.pelixdevice.audio.dao.AudioExtendedAttributes;
import com.orlamo.pelixdevice.audio.dao.VirtualStreamData;
import com.orlamo.pelixdevice.audio.dao.VirtualStreamDataHeader;
import headunittest.Calls;
import java.util.Map;
import java.util.TreeMap;

// Test stand-in of the host's audio helper: records every call, answers
// what the test set in its static fields.
public class JniTools {
    public static boolean speaker = false;
    public static boolean mic = false;
    public static String throwIn = "";
    public static int writeResult = 0;
    public static int readResult = 0;
    public static int readType = 0;
    public static int readArrayLength = -1;  // >= 0: the host puts an array of this length in the record
    public static boolean quiet = false;  // benches: writes are not recorded

    private static void maybeThrow(String method) {
        if (method.equals(throwIn)) throw new IllegalStateException(method);
    }

    private static String text(Map map) {
        StringBuilder sb = new StringBuilder(map.getClass().getName());
        for (Object e : new TreeMap<Object, Object>(map).entrySet()) {
            Map.Entry entry = (Map.Entry) e;
            sb.append(' ').append(entry.getKey()).append('=').append(entry.getValue())
              .append(entry.getValue() instanceof String ? "" : "(not a string)");
        }
        return sb.toString();
    }

    public JniTools() {}

    public void openAudioRecord(String id, int stream, int param, Map map) {
        Calls.add("openAudioRecord " + id + " " + stream + " " + param + " " + text(map));
        maybeThrow("openAudioRecord");
    }

    public void closeAudioRecord(int stream) {
        Calls.add("closeAudioRecord " + stream);
        maybeThrow("closeAudioRecord");
    }

    public void closeAudioTrack(int stream) {
        Calls.add("closeAudioTrack " + stream);
        maybeThrow("closeAudioTrack");
    }

    public void setAudioParameter(String id, int stream, Map map) {
        Calls.add("setAudioParameter " + id + " " + stream + " " + text(map));
        maybeThrow("setAudioParameter");
    }

    public int writeStreamBuffer(String id, int stream, VirtualStreamData data) {
        if (quiet) return data.data.length;
        StringBuilder bytes = new StringBuilder();
        for (byte b : data.data) bytes.append(String.format("%02x", b));
        Calls.add("writeStreamBuffer " + id + " " + stream + " head " + data.head.type + " " + data.head.value
                  + " extra " + data.extra + " bytes " + bytes);
        maybeThrow("writeStreamBuffer");
        return writeResult;
    }

    public int readStreamBuffer(String id, int stream, VirtualStreamData data) {
        Calls.add("readStreamBuffer " + id + " " + stream + " head " + data.head.type + " " + data.head.value
                  + " room " + data.data.length + " extra " + data.extra);
        maybeThrow("readStreamBuffer");
        if (readArrayLength >= 0) data.data = new byte[readArrayLength];
        for (int i = 0; i < data.data.length; ++i) data.data[i] = (byte) (i * 3 + 1);
        data.head = new VirtualStreamDataHeader(readType, 0);
        return readResult;
    }

    public AudioExtendedAttributes getAudioExtendedAttributes() {
        Calls.add("getAudioExtendedAttributes");
        maybeThrow("getAudioExtendedAttributes");
        return new AudioExtendedAttributes(mic, speaker);
    }
}
