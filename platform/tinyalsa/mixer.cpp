/*
 * Implements the C mixer functions over an ALSA control device, or over whatever card provider has
 * been installed in its place. mixer_open asks the current provider for a card and lists its
 * controls by position; the control functions then forward type, count, read and write calls to
 * that card. The ALSA card turns a position into the numid it recorded at open. A control pointer
 * belongs to its mixer and is valid until mixer_close, which hands the card back to the provider
 * that opened it.
 */
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/mixer_card.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace tinyalsa {
namespace {

// One ALSA card; its controls are listed once at open, each by its numid.
class AlsaMixerCard : public MixerCard {
public:
    // Takes ownership of ctl. If a listing call or the allocation fails, the list stays empty and
    // the card reports no controls.
    explicit AlsaMixerCard(snd_ctl_t *ctl) : m_ctl(ctl) {
        snd_ctl_elem_list_t *list = nullptr;
        snd_ctl_elem_list_malloc(&list);
        // The list has no room for ids yet, so this first call only yields the count; the second,
        // after the allocation, fills in the ids.
        if (snd_ctl_elem_list(m_ctl, list) == 0) {
            unsigned int n = snd_ctl_elem_list_get_count(list);
            if (snd_ctl_elem_list_alloc_space(list, n) == 0 && snd_ctl_elem_list(m_ctl, list) == 0) {
                // The used number is how many ids were really stored, which can be below n if
                // controls vanished between the two calls.
                for (unsigned int i = 0; i < snd_ctl_elem_list_get_used(list); ++i)
                    m_numids.push_back(snd_ctl_elem_list_get_numid(list, i));
            }
            snd_ctl_elem_list_free_space(list);
        }
        snd_ctl_elem_list_free(list);
    }
    ~AlsaMixerCard() override { snd_ctl_close(m_ctl); }

    unsigned int count() override { return static_cast<unsigned int>(m_numids.size()); }
    mixer_ctl_type type(unsigned int ctl) override {
        snd_ctl_elem_info_t *info = nullptr;
        snd_ctl_elem_info_alloca(&info);
        if (!info_of(ctl, info)) return MIXER_CTL_TYPE_UNKNOWN;
        switch (snd_ctl_elem_info_get_type(info)) {
        case SND_CTL_ELEM_TYPE_BOOLEAN: return MIXER_CTL_TYPE_BOOL;
        case SND_CTL_ELEM_TYPE_INTEGER: return MIXER_CTL_TYPE_INT;
        case SND_CTL_ELEM_TYPE_ENUMERATED: return MIXER_CTL_TYPE_ENUM;
        case SND_CTL_ELEM_TYPE_BYTES: return MIXER_CTL_TYPE_BYTE;
        case SND_CTL_ELEM_TYPE_IEC958: return MIXER_CTL_TYPE_IEC958;
        case SND_CTL_ELEM_TYPE_INTEGER64: return MIXER_CTL_TYPE_INT64;
        default: return MIXER_CTL_TYPE_UNKNOWN;
        }
    }
    unsigned int num_values(unsigned int ctl) override {
        snd_ctl_elem_info_t *info = nullptr;
        snd_ctl_elem_info_alloca(&info);
        // A failed query counts as zero values, so the index check in the mixer_ctl functions then
        // refuses every index.
        return info_of(ctl, info) ? snd_ctl_elem_info_get_count(info) : 0;
    }
    int get(unsigned int ctl, unsigned int index) override {
        snd_ctl_elem_value_t *value = nullptr;
        snd_ctl_elem_value_alloca(&value);
        int err = read_value(ctl, value);
        if (err < 0) return err;
        mixer_ctl_type t = type(ctl);
        if (t == MIXER_CTL_TYPE_BOOL) return snd_ctl_elem_value_get_boolean(value, index);
        if (t == MIXER_CTL_TYPE_ENUM) return static_cast<int>(snd_ctl_elem_value_get_enumerated(value, index));
        if (t == MIXER_CTL_TYPE_BYTE) return snd_ctl_elem_value_get_byte(value, index);
        return static_cast<int>(snd_ctl_elem_value_get_integer(value, index));
    }
    // ALSA writes an element whole, so the current values are read first and one is replaced: with
    // {3, 4}, setting index 0 to 6 writes {6, 4}. Without the read the other values would be
    // overwritten with zeros.
    int set(unsigned int ctl, unsigned int index, int v) override {
        snd_ctl_elem_value_t *value = nullptr;
        snd_ctl_elem_value_alloca(&value);
        int err = read_value(ctl, value);
        if (err < 0) return err;
        mixer_ctl_type t = type(ctl);
        if (t == MIXER_CTL_TYPE_BOOL) snd_ctl_elem_value_set_boolean(value, index, v);
        else if (t == MIXER_CTL_TYPE_ENUM) snd_ctl_elem_value_set_enumerated(value, index, static_cast<unsigned>(v));
        else if (t == MIXER_CTL_TYPE_BYTE) snd_ctl_elem_value_set_byte(value, index, static_cast<unsigned char>(v));
        else snd_ctl_elem_value_set_integer(value, index, v);
        err = snd_ctl_elem_write(m_ctl, value);
        // A successful ALSA write may return a positive number for a changed value; callers get 0
        // for that too.
        return err < 0 ? err : 0;
    }

private:
    // ctl is a position below count(), not a numid, and is not checked here.
    int read_value(unsigned int ctl, snd_ctl_elem_value_t *value) {
        snd_ctl_elem_value_set_numid(value, m_numids[ctl]);
        return snd_ctl_elem_read(m_ctl, value);
    }
    bool info_of(unsigned int ctl, snd_ctl_elem_info_t *info) {
        snd_ctl_elem_info_set_numid(info, m_numids[ctl]);
        return snd_ctl_elem_info(m_ctl, info) == 0;
    }
    snd_ctl_t *m_ctl;
    std::vector<unsigned int> m_numids;
};

class AlsaMixerCards : public MixerCards {
public:
    MixerCard *open(unsigned int card) override {
        char name[32];
        // The longest name, hw: and ten digits, takes 14 bytes with its terminator.
        snprintf(name, sizeof name, "hw:%u", card);
        snd_ctl_t *ctl = nullptr;
        int err = snd_ctl_open(&ctl, name, 0);
        if (err < 0) {
            errno = -err;
            return nullptr;
        }
        return new AlsaMixerCard(ctl);
    }
    void close(MixerCard *card) override { delete card; }
};

AlsaMixerCards g_alsa_cards;
std::atomic<MixerCards *> g_cards{nullptr};

MixerCards &cards() {
    MixerCards *c = g_cards.load();
    return c != nullptr ? *c : g_alsa_cards;
}

}  // namespace

// Affects later opens only: a mixer already open keeps its own provider, so c must outlive the
// mixers opened through it.
void set_mixer_cards(MixerCards *c) { g_cards.store(c); }

}  // namespace tinyalsa

struct mixer_ctl {
    tinyalsa::MixerCard *card;
    unsigned int id;
};

struct mixer {
    tinyalsa::MixerCards *owner;
    tinyalsa::MixerCard *card;
    std::vector<mixer_ctl> ctls;
};

extern "C" struct mixer *mixer_open(unsigned int card) {
    tinyalsa::MixerCards &owner = tinyalsa::cards();
    tinyalsa::MixerCard *c = owner.open(card);
    if (c == nullptr) return nullptr;
    auto *m = new mixer{&owner, c, {}};
    // ctls is filled only here; growing it later could move the elements and break pointers given
    // out by mixer_get_ctl.
    for (unsigned int i = 0; i < c->count(); ++i) m->ctls.push_back({c, i});
    return m;
}

extern "C" void mixer_close(struct mixer *m) {
    if (m == nullptr) return;
    m->owner->close(m->card);
    delete m;
}

extern "C" unsigned int mixer_get_num_ctls(struct mixer *m) {
    return m != nullptr ? static_cast<unsigned int>(m->ctls.size()) : 0;
}

extern "C" struct mixer_ctl *mixer_get_ctl(struct mixer *m, unsigned int id) {
    if (m == nullptr || id >= m->ctls.size()) return nullptr;
    return &m->ctls[id];
}

extern "C" enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl *ctl) {
    return ctl != nullptr ? ctl->card->type(ctl->id) : MIXER_CTL_TYPE_UNKNOWN;
}

extern "C" unsigned int mixer_ctl_get_num_values(struct mixer_ctl *ctl) {
    return ctl != nullptr ? ctl->card->num_values(ctl->id) : 0;
}

extern "C" int mixer_ctl_get_value(struct mixer_ctl *ctl, unsigned int id) {
    if (ctl == nullptr || id >= ctl->card->num_values(ctl->id)) return -EINVAL;
    return ctl->card->get(ctl->id, id);
}

extern "C" int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value) {
    if (ctl == nullptr || id >= ctl->card->num_values(ctl->id)) return -EINVAL;
    return ctl->card->set(ctl->id, id, value);
}
