#pragma once
// A card of integer controls in memory for the mixer functions; a control
// can refuse writes, and the card can be absent.

#include <cerrno>
#include <map>
#include <vector>

#include <tinyalsa/mixer_card.h>

struct FakeMixerCards : tinyalsa::MixerCards, tinyalsa::MixerCard {
    bool present = true;
    unsigned int controls = 200;
    std::map<unsigned int, std::vector<int>> values;  // controls with two values each by default
    std::map<unsigned int, int> refuse;               // control -> error of its writes
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<unsigned int, int>> writes;

    FakeMixerCards() { tinyalsa::set_mixer_cards(this); }
    ~FakeMixerCards() override { tinyalsa::set_mixer_cards(nullptr); }

    std::vector<int> &of(unsigned int ctl) {
        auto it = values.find(ctl);
        if (it == values.end()) it = values.emplace(ctl, std::vector<int>(2, 0)).first;
        return it->second;
    }

    tinyalsa::MixerCard *open(unsigned int card) override {
        if (!present || card != 0) {
            errno = ENOENT;
            return nullptr;
        }
        ++opens;
        return this;
    }
    void close(tinyalsa::MixerCard *) override { ++closes; }
    unsigned int count() override { return controls; }
    mixer_ctl_type type(unsigned int) override { return MIXER_CTL_TYPE_INT; }
    unsigned int num_values(unsigned int ctl) override { return static_cast<unsigned int>(of(ctl).size()); }
    int get(unsigned int ctl, unsigned int i) override { return of(ctl)[i]; }
    int set(unsigned int ctl, unsigned int i, int v) override {
        auto r = refuse.find(ctl);
        if (r != refuse.end()) return r->second;
        of(ctl)[i] = v;
        writes.emplace_back(ctl, v);
        return 0;
    }
};
