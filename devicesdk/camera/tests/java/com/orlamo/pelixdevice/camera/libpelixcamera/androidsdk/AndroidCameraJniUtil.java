package com.orlamo.pelixdevice.camera.libpelixcamera.androidsdk;

import com.orlamo.pelixdevice.camera.libpelixcamera.util.CameraParam;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

// Test stand-in of the host's camera runner: records every call in order
// and answers with the results the test set.
public class AndroidCameraJniUtil {
    public int openResult = 0;
    public int closeResult = 0;
    public int configResult = 0;
    public boolean throwOnCall = false;
    private final StringBuilder calls = new StringBuilder();

    private synchronized void record(String line) {
        calls.append(line).append('\n');
    }

    public synchronized String takeCalls() {
        String text = calls.toString();
        calls.setLength(0);
        return text;
    }

    public int openCamera(CameraParam param) {
        record("open " + param.describe());
        if (throwOnCall) throw new IllegalStateException("open refused");
        return openResult;
    }

    public int closeCamera(String id) {
        record("close " + id);
        if (throwOnCall) throw new IllegalStateException("close refused");
        return closeResult;
    }

    public int updateConfig(String id, HashMap config) {
        StringBuilder line = new StringBuilder("config " + id);
        TreeMap<Integer, String> sorted = new TreeMap<>();
        for (Object o : config.entrySet()) {
            Map.Entry e = (Map.Entry) o;
            if (!(e.getKey() instanceof Integer) || !(e.getValue() instanceof String)) {
                line.append(" bad-entry");
                continue;
            }
            sorted.put((Integer) e.getKey(), (String) e.getValue());
        }
        for (Map.Entry<Integer, String> e : sorted.entrySet()) line.append(" " + e.getKey() + "=" + e.getValue());
        record(line.toString());
        if (throwOnCall) throw new IllegalStateException("config refused");
        return configResult;
    }
}
