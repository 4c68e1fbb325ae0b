package com.orlamo.common.util.dfx;

import headunittest.Calls;

// Test stand-in of the host's diagnostic log.
public class Plog {
    public static void d(int id, String text) { Calls.add("Plog.d " + id + " " + text); }
}
