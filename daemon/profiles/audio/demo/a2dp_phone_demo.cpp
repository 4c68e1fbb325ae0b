// Ten seconds of music from the scripted phone's audio source: the AV
// manager and the A2DP application take the stream, the SBC worker decodes
// it, and the head-unit simulator's audio client reads the format lines and
// the PCM from the local sockets under the root given (default: a
// temporary one). Prints what the client got and how it compares with
// libsbc's decode of the frames the phone sent.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "a2dp_media.h"
#include "a2dp_phone.h"
#include "a2dp_rig.h"

int main(int argc, char **argv) {
    std::string root = argc > 1 ? argv[1] : "";
    if (root.empty()) {
        // A fresh folder of our own: a fixed name in a shared /tmp could be
        // another user's, with a link where the PCM file is written.
        const char *tmp = getenv("TMPDIR");
        root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/a2dp_phone_demo_XXXXXX";
        if (mkdtemp(root.data()) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
    }
    constexpr size_t kFrameLength = 77;
    A2dpPhone rig;
    if (!rig.up(root)) {
        fprintf(stderr, "the audio sockets under %s could not be reached\n", root.c_str());
        return 1;
    }
    rig.play(A2dpPhone::streaming_script(10.0));
    const std::vector<Bytes> frames = a2dp_frames_of(rig.media_sent, kFrameLength);
    const Bytes reference = sbc_reference_decode(frames);
    rig.client.wait_for_pcm(reference.size(), 30000);
    rig.client.wait_for_line("play", 2000);
    printf("phone: %s\n", rig.phone->finished() ? "script played to its end" : rig.phone->summary().c_str());
    printf("phone sent %zu media packets, %zu SBC frames\n", rig.media_sent.size(), frames.size());
    printf("control socket:\n");
    for (const std::string &line : rig.client.lines()) printf("  %s\n", line.c_str());
    const Bytes pcm = rig.client.pcm();
    printf("data socket: %zu bytes of PCM (%.2f s of 44.1 kHz stereo)\n", pcm.size(), pcm.size() / 4.0 / 44100);
    printf("SNR against libsbc's decode of the same frames: %.1f dB (%s)\n", pcm_snr_db(reference, pcm),
           pcm.size() == reference.size() ? "same length" : "lengths differ");
    printf("head-unit events and calls:");
    for (const std::string &c : a2dp_rig.calls) printf(" [%s]", c.c_str());
    printf("\n");
    FILE *out = fopen((root + "/a2dp_music.pcm").c_str(), "wb");
    if (out != nullptr) {
        fwrite(pcm.data(), 1, pcm.size(), out);
        fclose(out);
        printf("PCM kept in %s/a2dp_music.pcm\n", root.c_str());
    }
    return pcm.size() == reference.size() && !pcm.empty() ? 0 : 1;
}
