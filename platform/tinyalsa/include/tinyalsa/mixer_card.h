#pragma once
// The cards behind the mixer functions: ALSA's by default; a test installs
// an object of its own to stand for every card.

#include <tinyalsa/asoundlib.h>

namespace tinyalsa {

class MixerCard {
public:
    virtual ~MixerCard() = default;
    virtual unsigned int count() = 0;
    virtual mixer_ctl_type type(unsigned int ctl) = 0;
    virtual unsigned int num_values(unsigned int ctl) = 0;
    virtual int get(unsigned int ctl, unsigned int index) = 0;
    virtual int set(unsigned int ctl, unsigned int index, int value) = 0;
};

class MixerCards {
public:
    virtual ~MixerCards() = default;
    // Null (errno set) when there is no such card.
    virtual MixerCard *open(unsigned int card) = 0;
    virtual void close(MixerCard *card) = 0;
};

// Tests: null goes back to ALSA.
void set_mixer_cards(MixerCards *cards);

}  // namespace tinyalsa
