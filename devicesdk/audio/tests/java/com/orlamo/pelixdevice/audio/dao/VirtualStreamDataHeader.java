package com.orlamo.pelixdevice.audio.dao;

// Test stand-in of the host's buffer header.
public class VirtualStreamDataHeader {
    public int type;
    public int value;

    public VirtualStreamDataHeader(int type, int value) {
        this.type = type;
        this.value = value;
    }
}
