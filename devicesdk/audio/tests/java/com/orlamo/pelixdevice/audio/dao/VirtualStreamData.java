package com.orlamo.pelixdevice.audio.dao;

// Test stand-in of the host's buffer record.
public class VirtualStreamData {
    public VirtualStreamDataHeader head;
    public byte[] data;
    public long extra;

    public VirtualStreamData(VirtualStreamDataHeader head, byte[] data, long extra) {
        this.head = head;
        this.data = data;
        this.extra = extra;
    }
}
