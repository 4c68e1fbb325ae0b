package com.orlamo.pelixdevice.audio.dao;

// Test stand-in of the host's AAudio abilities.
public class AudioExtendedAttributes {
    private final boolean mic;
    private final boolean speaker;

    public AudioExtendedAttributes(boolean mic, boolean speaker) {
        this.mic = mic;
        this.speaker = speaker;
    }

    public boolean isSupportAAudioMic() { return mic; }
    public boolean isSupportAAudioSpeaker() { return speaker; }
}
