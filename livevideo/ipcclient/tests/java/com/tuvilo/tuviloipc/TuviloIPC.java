package com.tuvilo.tuviloipc;

import java.util.ArrayList;
import java.util.List;

// Stand-in of the application's class: the natives of the client and the
// two static up-calls, which record what they get as {kind, a, b, c} with
// kind 0 for OnConnStatusNotif and 1 for OnCmd.
public class TuviloIPC {
    public static native String getVersion();
    public static native int sendMsg(int msg, int submsg, long param1, long param2, String text);
    public static native int getDataIndexByUniqueID(String uniqueID);
    public static native int init();
    public static native int uninit();
    public static native int PutYUVFrame(int dataIndex, int yuvformat, int w, int h, byte[] data, int length);
    public static native int PutH264Frame(int dataIndex, byte[] data, int datasize);

    // Loaded from here, the library belongs to this class's loader, where
    // the VM looks for the natives by name.
    public static void load(String path) {
        System.load(path);
    }

    private static final List<long[]> calls = new ArrayList<>();

    public static void OnConnStatusNotif(int connected) {
        synchronized (calls) {
            calls.add(new long[] {0, connected, 0, 0});
        }
    }

    public static void OnCmd(int cmd, int dataIndex, long time) {
        synchronized (calls) {
            calls.add(new long[] {1, cmd, dataIndex, time});
        }
    }

    public static int callCount() {
        synchronized (calls) {
            return calls.size();
        }
    }

    public static long[] call(int i) {
        synchronized (calls) {
            return i < calls.size() ? calls.get(i) : null;
        }
    }

    public static void clearCalls() {
        synchronized (calls) {
            calls.clear();
        }
    }
}
