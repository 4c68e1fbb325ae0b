#pragma once
// Mixer controls of a sound card, by their position in the card's list, over
// ALSA's control interface; tests may put a card of their own in its place.

#ifdef __cplusplus
extern "C" {
#endif

struct mixer;
struct mixer_ctl;

enum mixer_ctl_type {
    MIXER_CTL_TYPE_BOOL,
    MIXER_CTL_TYPE_INT,
    MIXER_CTL_TYPE_ENUM,
    MIXER_CTL_TYPE_BYTE,
    MIXER_CTL_TYPE_IEC958,
    MIXER_CTL_TYPE_INT64,
    MIXER_CTL_TYPE_UNKNOWN,
    MIXER_CTL_TYPE_MAX,
};

// Null (errno set) when the card has no control device.
struct mixer *mixer_open(unsigned int card);
void mixer_close(struct mixer *mixer);
unsigned int mixer_get_num_ctls(struct mixer *mixer);
// Null when the card has no control at that position.
struct mixer_ctl *mixer_get_ctl(struct mixer *mixer, unsigned int id);
enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl *ctl);
unsigned int mixer_ctl_get_num_values(struct mixer_ctl *ctl);
int mixer_ctl_get_value(struct mixer_ctl *ctl, unsigned int id);
// 0, or a negative errno value.
int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value);

#ifdef __cplusplus
}
#endif
