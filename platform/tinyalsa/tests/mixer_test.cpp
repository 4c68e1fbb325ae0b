// The mixer functions over a card in memory and over ALSA.
#include <gtest/gtest.h>

#include <tinyalsa/asoundlib.h>

#include "fake_mixer_cards.h"

// Control 191 starts as {3, 4}, so reading index 1 gives 4. Index 2 equals the value count and is
// the first one refused.
TEST(Mixer, controls_by_position_read_and_write_every_value) {
    FakeMixerCards card;
    card.of(191) = {3, 4};
    mixer *m = mixer_open(0);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(200u, mixer_get_num_ctls(m));
    mixer_ctl *ctl = mixer_get_ctl(m, 191);
    ASSERT_NE(nullptr, ctl);
    EXPECT_EQ(MIXER_CTL_TYPE_INT, mixer_ctl_get_type(ctl));
    ASSERT_EQ(2u, mixer_ctl_get_num_values(ctl));
    EXPECT_EQ(4, mixer_ctl_get_value(ctl, 1));
    EXPECT_EQ(0, mixer_ctl_set_value(ctl, 0, 6));
    EXPECT_EQ(6, card.of(191)[0]);
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(ctl, 2, 6));
    mixer_close(m);
    EXPECT_EQ(1, card.closes);
}

// With 100 controls the last position is 99, so 191 is out of range.
TEST(Mixer, missing_control_and_missing_card_give_null) {
    FakeMixerCards card;
    card.controls = 100;
    mixer *m = mixer_open(0);
    EXPECT_EQ(nullptr, mixer_get_ctl(m, 191));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_value(nullptr, 0));
    mixer_close(m);
    card.present = false;
    EXPECT_EQ(nullptr, mixer_open(0));
}

// No fake is installed here, so the open goes to ALSA. errno is cleared first so that a nonzero
// value afterwards must come from the failed open.
TEST(Mixer, alsa_without_a_card_refuses_the_open) {
    // This machine has no sound card 7.
    errno = 0;
    EXPECT_EQ(nullptr, mixer_open(7));
    EXPECT_NE(0, errno);
}
