package com.orlamo.common.util.dfx;

import headunittest.Calls;

// Test stand-in of the host's camera fault events.
public class ZueventCameraError {
    public static void reportError(int a, int b, int c) {
        Calls.add("ZueventCameraError.reportError " + a + " " + b + " " + c);
    }
}
