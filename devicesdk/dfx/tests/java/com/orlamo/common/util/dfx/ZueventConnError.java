package com.orlamo.common.util.dfx;

import headunittest.Calls;

// Test stand-in of the host's connection fault events.
public class ZueventConnError {
    public static void reportConnError(int a, int b, int c) {
        Calls.add("ZueventConnError.reportConnError " + a + " " + b + " " + c);
    }

    public static void reportPacakgeError(int a, int b) {
        Calls.add("ZueventConnError.reportPacakgeError " + a + " " + b);
    }
}
