package com.orlamo.common.util.dfx;

import headunittest.Calls;

// Test stand-in of the host's audio fault events.
public class ZueventAudioError {
    public static void reportError(int a, int b) { Calls.add("ZueventAudioError.reportError " + a + " " + b); }
}
