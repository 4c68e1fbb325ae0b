// Responses of the phone: the recogniser that gives each one its token, and
// the dispatch that turns it into a step of the service-level set-up or an
// upstream primitive of the hands-free application.
#include <android/log.h>
#include <stdint.h>
#include <string.h>

#include "hf_at_link.h"
#include "hf_connection.h"
#include "hf_prim.h"
#include "tasks.h"

namespace {

// Turns one response into a token and the token into an upstream primitive or a set-up step.
// HfAtDispatch owns the text it is given and routes it by selector and connection state: a headset
// waiting for its OK, a hands-free link still in service search, or a link past set-up. The parse
// functions only read the text and copy what they need, while send_text passes the text itself
// upward. Indicator reports also depend on the description kept on the hands-free connection,
// which supplies their names and ranges.
const char kTag[] = "hf_at";

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keywords of responses that begin with a plus sign. The last character
// may be one of two (+VGS: or +VGS=).
enum NumberRule { NO_NUMBER, NUMBER };
// Input is folded to upper case before comparing, so text must be in upper case. A zero
// alternative_last means there is no second spelling, and NUMBER makes the recogniser refuse the
// keyword when no number follows it.
struct Keyword {
    const char *text;
    char alternative_last;
    uint8_t token;
    NumberRule number;
};
// No entry is the start of another, so the order of the table does not affect the result. Entries
// without a colon leave finding the separator to their parser.
constexpr Keyword kKeywords[] = {
    {"+BRSF:", 0, HF_TOKEN_BRSF, NUMBER},       {"+BTRH", 0, HF_TOKEN_BTRH, NO_NUMBER},
    {"+CHLD:", 0, HF_TOKEN_CHLD, NO_NUMBER},    {"+CIEV:", 0, HF_TOKEN_CIEV, NO_NUMBER},
    {"+CIND:", 0, HF_TOKEN_CIND, NO_NUMBER},    {"+CLCC", 0, HF_TOKEN_CLCC, NO_NUMBER},
    {"+CME ERROR", 0, HF_TOKEN_CME_ERROR, NO_NUMBER}, {"+CNUM", 0, HF_TOKEN_CNUM, NO_NUMBER},
    {"+COPS", 0, HF_TOKEN_COPS, NO_NUMBER},     {"+VGM:", '=', HF_TOKEN_VGM, NUMBER},
    {"+VGS:", '=', HF_TOKEN_VGS, NUMBER},       {"+BSIR:", 0, HF_TOKEN_BSIR, NUMBER},
};

// Where the keyword ends in text, or 0. Blanks may follow any keyword
// character but the plus sign and the last one.
uint16_t match_keyword(const Keyword &k, const char *t, uint16_t n, uint16_t at) {
    const size_t len = strlen(k.text);
    for (size_t j = 0; j < len; j++) {
        // A space in the keyword stands for any number of blanks, none included, so "+CMEERROR: 3"
        // matches as well.
        if (k.text[j] == ' ') {
            while (at < n && is_blank(t[at])) at++;
            continue;
        }
        // "+CIEV :" matches because the blank is passed before the colon is compared, while "+
        // CIEV:" fails at the C.
        if (j >= 2)
            while (at < n && is_blank(t[at])) at++;
        if (at >= n) return 0;
        const char c = upper(t[at]);
        const bool last = j + 1 == len;
        if (c != k.text[j] && !(last && k.alternative_last != 0 && c == k.alternative_last)) return 0;
        at++;
    }
    // A match has consumed at least the plus sign, so this is above 0 and cannot be mistaken for a
    // failure.
    return at;
}

// A decimal number read in full from p (not past limit); false when it has
// no digit or exceeds max. *end is past its digits either way.
bool decimal_at(const char *p, const char *limit, uint32_t max, uint32_t *value, const char **end) {
    uint64_t v = 0;
    bool fits = true;
    const char *q = p;
    for (; q < limit && is_digit(*q); q++) {
        // Digits after an overflow are passed over without being added, so v cannot wrap and *end
        // still lands behind the whole number. With max 255, "2569" stops fitting at 256 and the 9
        // is only skipped.
        if (!fits) continue;
        v = v * 10 + static_cast<uint64_t>(*q - '0');
        fits = v <= max;
    }
    *end = q;
    // *value is left untouched on failure.
    if (q == p || !fits) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The same on a NUL-terminated text.
bool decimal(const char *p, uint32_t max, uint32_t *value, const char **end) {
    return decimal_at(p, p + strlen(p), max, value, end);
}

// The number after optional blanks, whole (a gateway's five-digit +BRSF
// features among them); -1 when absent or past the value's type.
int32_t number_at(const char *t, uint16_t n, uint16_t at) {
    while (at < n && is_blank(t[at])) at++;
    uint32_t v = 0;
    const char *end = nullptr;
    // The limit of INT32_MAX keeps the cast from going negative, so -1 can only mean that there is
    // no usable number.
    if (!decimal_at(t + at, t + n, INT32_MAX, &v, &end)) return -1;
    return static_cast<int32_t>(v);
}

// Only the start is compared, so whatever follows the word is accepted; word itself must be in
// upper case.
bool prefix(const char *t, uint16_t n, uint16_t at, const char *word) {
    for (size_t j = 0; word[j] != '\0'; j++, at++)
        if (at >= n || upper(t[at]) != word[j]) return false;
    return true;
}

// ---- upstream primitives ----

template <typename T>
T *up(uint16_t type) {
    // T must be the structure that belongs to type, since nothing here checks that the two agree.
    return static_cast<T *>(HfUpstreamAlloc(type, sizeof(T)));
}

// Ownership of text moves into the indication, so a caller must not free or use it afterwards.
void send_text(HfManagerInstance *mgr, char *text, uint16_t length, uint8_t selector) {
    auto *ind = up<HF_AT_CMD_IND_T>(HF_AT_CMD_IND);
    ind->length = length;
    ind->text = text;
    ind->selector = selector;
    HfSendUp(mgr, ind);
}

// Whether the description allows value for indicator index: the list in
// parentheses after its name, "(0,1)", "(0-5)" or "(0-1,3)". Without a list
// that reads so, any value of the primitive's byte is taken.
bool indicator_allows(const char *description, uint32_t index, uint32_t value) {
    // index counts quoted names from 1. For ("call",(0,1)),("service",(0-5)) with index 2 and
    // value 6, the loop passes both names, the list (0-5) is read to its end and the value is
    // refused.
    const char *p = description;
    for (uint32_t n = 1; n <= index; n++) {
        const char *open = strchr(p, '"');
        const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
        if (close == nullptr) return value <= UINT8_MAX;
        p = close + 1;
    }
    const char *next_name = strchr(p, '"');
    const char *list = strchr(p, '(');
    // A list that opens after the next name belongs to that next indicator, so this one counts as
    // having no list.
    if (list == nullptr || (next_name != nullptr && list > next_name)) return value <= UINT8_MAX;
    p = list + 1;
    for (;;) {
        while (*p == ' ') p++;
        uint32_t lo = 0;
        const char *end = nullptr;
        if (!decimal(p, UINT32_MAX, &lo, &end)) return value <= UINT8_MAX;
        uint32_t hi = lo;
        p = end;
        if (*p == '-') {
            if (!decimal(p + 1, UINT32_MAX, &hi, &end)) return value <= UINT8_MAX;
            p = end;
        }
        // A value inside the list must still fit the primitive's byte: a list of (0-1000) does not
        // let 300 through.
        if (value >= lo && value <= hi) return value <= UINT8_MAX;
        while (*p == ' ') p++;
        // Reaching the closing parenthesis without a match is the one way a value that fits a byte
        // is refused.
        if (*p == ')') return false;
        if (*p != ',') return value <= UINT8_MAX;
        p++;
    }
}

void send_ciev(HfManagerInstance *mgr, uint32_t index, uint32_t value) {
    const char *description = mgr->hf != nullptr ? mgr->hf->cind_description : nullptr;
    // Without a stored description an indicator can be neither named nor checked, so its value is
    // dropped.
    if (description == nullptr) return;
    // A value past the indicator's range (a "+CIEV: 2,256" once read as a
    // call of 0, a hang-up) reports nothing.
    if (index != 0 && !indicator_allows(description, index, value)) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s indicator %u value %u outside its range, ignored", "hf_at",
                            index, value);
        return;
    }
    auto *ind = up<HF_CIEV_IND_T>(HF_CIEV_IND);
    // The range check lets a byte value pass when the description has fewer names than index, so
    // that case ends here. The primitive was not sent and has to be freed.
    if (index != 0 && !HfAtIndicatorName(description, index, ind->name)) {
        pfree(ind);
        return;
    }
    ind->value = static_cast<uint8_t>(value);
    HfSendUp(mgr, ind);
}

// Digits of an index or value; one past every range when it does not fit.
uint32_t digits_at(const char *t, const char **end) {
    // "4294967296" does not fit and gives UINT32_MAX, which is too large for a byte when used as a
    // value. *end is still set past the digits, so the caller can go on parsing.
    uint32_t v = 0;
    if (!decimal(t, UINT32_MAX, &v, end)) return UINT32_MAX;
    return v;
}

// "+CIEV: 2,1" reports value 1 for the second indicator. The comma must follow the index directly,
// and a malformed line reports nothing.
void parse_ciev(HfManagerInstance *mgr, const char *t) {
    const char *p = strchr(t, ':');
    if (p == nullptr) return;
    p++;
    while (is_blank(*p) && *p != '\r') p++;
    const char *end = nullptr;
    // digits_at gives the same result for no digits as for too many, so a missing number has to be
    // caught before the call.
    if (!is_digit(*p)) return;
    const uint32_t index = digits_at(p, &end);
    if (*end != ',') return;
    p = end + 1;
    while (*p == ' ') p++;
    if (!is_digit(*p)) return;
    const uint32_t value = digits_at(p, &end);
    send_ciev(mgr, index, value);
}

}  // namespace

// The position in the list is the indicator's index: "+CIND: 0,1,3" sends 0 for indicator 1, 1 for
// indicator 2 and 3 for indicator 3. A value that send_ciev refuses does not shift the numbering
// of those after it. Reading stops at the first entry that is not a number or is not followed by a
// comma.
extern "C" void HfAtIndicatorValues(HfManagerInstance *mgr, const char *t) {
    const char *p = strchr(t, ':');
    if (p == nullptr) return;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    for (uint32_t i = 1; is_digit(*p); i++) {
        const char *end = nullptr;
        const uint32_t value = digits_at(p, &end);
        send_ciev(mgr, i, value);
        if (*end != ',') break;
        p = end + 1;
        while (*p == ' ') p++;
    }
}

// The description runs to the end of its line: phones that put spaces
// between the entries would otherwise lose every indicator after the first.
extern "C" char *HfAtIndicatorDescription(const char *t) {
    const char *open = strchr(t, '(');
    if (open == nullptr) return nullptr;
    const char *end = open;
    while (*end != '\0' && *end != '\r' && *end != '\n') end++;
    const size_t n = static_cast<size_t>(end - open);
    // The copy belongs to the caller. Starting at the first parenthesis leaves out the keyword, so
    // the name lookups see only the entries.
    auto *d = static_cast<char *>(sched_alloc(static_cast<uint32_t>(n + 1)));
    memcpy(d, open, n);
    d[n] = '\0';
    return d;
}

// "+CHLD: (0,1,2,3)" sends "(0,1,2,3)", both parentheses included. Without a closing one the rest
// of the text is taken, and without an opening one nothing is sent.
extern "C" void HfAtCallHandling(HfManagerInstance *mgr, const char *t) {
    const char *open = strchr(t, '(');
    if (open == nullptr) return;
    const char *close = strchr(open, ')');
    auto *ind = static_cast<HF_CALL_HANDLING_IND_T *>(HfUpstreamAlloc(HF_CALL_HANDLING_IND, sizeof(HF_CALL_HANDLING_IND_T)));
    size_t n = close != nullptr ? static_cast<size_t>(close - open + 1) : strlen(open);
    // The cap applies before the copy, so the NUL lands at index HF_CALL_HANDLING_TEXT_MAX at the
    // latest.
    if (n > HF_CALL_HANDLING_TEXT_MAX) n = HF_CALL_HANDLING_TEXT_MAX;
    memcpy(ind->text, open, n);
    ind->text[n] = '\0';
    HfSendUp(mgr, ind);
}

namespace {

// A copy of [from, to) with a NUL.
char *copy_of(const char *from, const char *to) {
    const size_t n = static_cast<size_t>(to - from);
    auto *c = static_cast<char *>(sched_alloc(static_cast<uint32_t>(n + 1)));
    memcpy(c, from, n);
    c[n] = '\0';
    return c;
}

const char *line_end(const char *p) {
    while (*p != '\0' && *p != '\r' && *p != '\n') p++;
    return p;
}

// The five leading numbers are required and must each fit a byte; otherwise no indication is sent.
// The primitive is allocated only after they have been read, so the early returns have nothing to
// free.
void parse_clcc(HfManagerInstance *mgr, const char *t) {
    const char *p = strchr(t, ':');
    if (p == nullptr) return;
    p++;
    if (*p == ' ') p++;
    uint8_t fields[5];
    for (int i = 0; i < 5; i++) {
        uint32_t v = 0;
        const char *end = nullptr;
        if (!decimal(p, UINT8_MAX, &v, &end)) return;
        fields[i] = static_cast<uint8_t>(v);
        const char *comma = strchr(end, ',');
        // The fifth number may end the line, as for a call listed without a phone number. An
        // earlier end makes the line unusable.
        if (comma == nullptr) {
            if (i < 4) return;
            p = nullptr;
            break;
        }
        p = comma + 1;
    }
    auto *ind = up<HF_CLCC_IND_T>(HF_CLCC_IND);
    ind->index = fields[0];
    ind->direction = fields[1];
    ind->status = fields[2];
    ind->mode = fields[3];
    ind->multiparty = fields[4];
    const char *comma = p != nullptr ? strchr(p, ',') : nullptr;
    // Number and type are filled together, and only when a comma ends the number. The number keeps
    // its quotes: "5550001" is 9 characters, so number_size is 10 with the NUL, whereas
    // type_length for 129 is 3 and leaves the NUL out.
    if (comma != nullptr) {
        ind->number = copy_of(p, comma);
        ind->number_size = static_cast<uint32_t>(comma - p) + 1;
        const char *end = line_end(comma + 1);
        ind->type_text = copy_of(comma + 1, end);
        ind->type_length = static_cast<uint32_t>(end - comma - 1);
    }
    HfSendUp(mgr, ind);
}

// The indication goes up even when no field could be read. In +CNUM: ,"5551212",129,,4 the number
// lies between the first two commas, the type follows the second, and the service follows the
// fourth.
void parse_cnum(HfManagerInstance *mgr, const char *t) {
    const char *c1 = strchr(t, ',');
    auto *ind = up<HF_SUBSCRIBER_NUMBER_IND_T>(HF_SUBSCRIBER_NUMBER_IND);
    if (c1 != nullptr) {
        const char *c2 = strchr(c1 + 1, ',');
        const char *number_end = c2 != nullptr ? c2 : line_end(c1 + 1);
        if (number_end > c1 + 1) {
            ind->number = copy_of(c1 + 1, number_end);
            // Measured from the comma itself, which adds one to the length and so covers the NUL;
            // type_size below does not count it.
            ind->number_size = static_cast<uint32_t>(number_end - c1);
        }
        if (c2 != nullptr) {
            const char *c3 = strchr(c2 + 1, ',');
            const char *type_end = c3 != nullptr ? c3 : line_end(c2 + 1);
            ind->type_text = copy_of(c2 + 1, type_end);
            ind->type_size = static_cast<uint32_t>(type_end - c2 - 1);
            const char *c4 = c3 != nullptr ? strchr(c3 + 1, ',') : nullptr;
            // This is the character after the comma, not its numeric value: a service of 4 is
            // passed as '4', which is 52.
            if (c4 != nullptr) ind->service = static_cast<uint8_t>(c4[1]);
        }
    }
    HfSendUp(mgr, ind);
}

// One indication is sent whatever the text holds, and success is set only when mode, format and
// the comma before the name were all read.
void parse_cops(HfManagerInstance *mgr, const char *t) {
    auto *ind = up<HF_COPS_IND_T>(HF_COPS_IND);
    const char *space = strchr(t, ' ');
    const char *comma = strchr(t, ',');
    const char *colon = strchr(t, ':');
    // A space counts only before the first comma. In +COPS:0,0,"My Net" the space belongs to the
    // name, so the mode is read from after the colon instead.
    const char *p = space != nullptr && (comma == nullptr || space < comma) ? space + 1
                    : colon != nullptr                                       ? colon + 1
                                                                             : nullptr;
    uint32_t mode = 0;
    uint32_t format = 0;
    const char *after = nullptr;
    if (p != nullptr && comma != nullptr && decimal(p, UINT8_MAX, &mode, &after)) {
        const char *c2 = strchr(comma + 1, ',');
        if (c2 != nullptr && decimal(comma + 1, UINT8_MAX, &format, &after)) {
            const char *end = line_end(c2 + 1);
            ind->success = 1;
            ind->mode = static_cast<uint8_t>(mode);
            ind->format = static_cast<uint8_t>(format);
            ind->name = copy_of(c2 + 1, end);
            // The size includes the NUL and stops at 255 to fit its byte, while the copied name is
            // not shortened.
            ind->name_size = static_cast<uint8_t>(end - c2 - 1 + 1 > 255 ? 255 : end - c2 - 1 + 1);
        }
    }
    HfSendUp(mgr, ind);
}

void send_value(HfManagerInstance *mgr, uint16_t type, uint8_t value) {
    auto *ind = up<HF_VALUE_IND_T>(type);
    ind->value = value;
    HfSendUp(mgr, ind);
}

// "+CME ERROR: 30" sends 30. A missing or non-numeric code, or one above 255, sends nothing.
void parse_cme(HfManagerInstance *mgr, const char *t) {
    const char *p = strchr(t, ':');
    if (p == nullptr) return;
    p++;
    if (*p == ' ') p++;
    uint32_t code = 0;
    const char *end = nullptr;
    if (!decimal(p, UINT8_MAX, &code, &end)) return;
    send_value(mgr, HF_CME_ERROR_IND, static_cast<uint8_t>(code));
}

// The value sent is a character, so "+BTRH: 1" gives '1', which is 49. The space is looked for
// first because the character after the colon would be that space; "+BTRH:1" falls back to the
// colon.
void parse_btrh(HfManagerInstance *mgr, const char *t) {
    const char *p = strchr(t, ' ');
    if (p == nullptr) p = strchr(t, ':');
    if (p == nullptr) return;
    send_value(mgr, HF_RESPONSE_AND_HOLD_IND, static_cast<uint8_t>(p[1]));
}

void send_gain(HfManagerInstance *mgr, uint8_t token, int32_t value, uint8_t selector) {
    // Gains run from 0 to 15; others are dropped, not clamped. The checks below also drop the
    // report when that side does not have volume control enabled.
    if (value < 0 || value > 15) return;
    if (selector == 1 && (mgr->hs == nullptr || !mgr->hs->volume_control)) return;
    if (selector == 0 && !(mgr->hf->hf_features & HF_FEATURE_REMOTE_VOLUME)) return;
    auto *ind = up<HF_GAIN_IND_T>(token == HF_TOKEN_VGM ? HF_MIC_GAIN_IND : HF_SPEAKER_GAIN_IND);
    ind->gain = static_cast<uint8_t>(value);
    ind->selector = selector;
    HfSendUp(mgr, ind);
}

// Runs on the OK that ends the headset's wait in state 2. The service connection is reported
// before any audio, so the application learns of the link first.
void headset_connected(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    auto *ind = up<HF_SERVICE_CONNECT_IND_T>(HF_SERVICE_CONNECT_IND);
    ind->result = 0;
    strcpy(ind->service_name, "Audio Gateway");
    ind->bd_addr = hs->bd_addr;
    ind->selector = HF_SELECTOR_HS;
    HfSendUp(mgr, ind);
    hs->at->expected_ok = 0;
    // Without an audio link the connection settles in state 3. If a SCO handle is already set,
    // state 1 is entered and the audio is reported now.
    if (hs->sco_handle == HF_SCO_HANDLE_NONE) {
        hs->state = 3;
        return;
    }
    hs->state = 1;
    HfSendAudio(mgr, 1, hs->sco_handle, HF_SELECTOR_HS, 0, hs->answer1);
}

// A response of a connection past its set-up; true when the copy was handed on.
bool dispatch_connected(HfManagerInstance *mgr, uint8_t token, int32_t value, char *text, uint16_t length,
                        uint8_t selector) {
    HfConnection *hf = mgr->hf;
    AtLink *link = selector == 0 ? hf->at : mgr->hs->at;
    // Taken before the switch because its cases change slc_step. It tells an OK or ERROR that
    // answers the operator step from any other.
    const bool cops_step = selector == 0 && hf->slc_step == HF_SLC_COPS_SET;
    const uint8_t local_disconnect = selector == 0 ? hf->local_disconnect : mgr->hs->local_disconnect;
    switch (token) {
    case HF_TOKEN_CLCC: parse_clcc(mgr, text); return false;
    case HF_TOKEN_CME_ERROR: parse_cme(mgr, text); return false;
    case HF_TOKEN_CNUM: parse_cnum(mgr, text); return false;
    case HF_TOKEN_COPS:
        parse_cops(mgr, text);
        hf->slc_step = HF_SLC_ESTABLISHED;
        // The OK that closes the operator answer is counted here so that it does not go up as
        // text.
        hf->at->expected_ok = 1;
        return false;
    case HF_TOKEN_VGM:
    case HF_TOKEN_VGS: send_gain(mgr, token, value, selector); return false;
    case HF_TOKEN_OK:
        if (cops_step) {
            // The OK to the first operator command leads to the query, posted to the HF queue. The
            // step moves on at once, so the next OK is treated as an ordinary one.
            sched_post(HF_QUEUE, HF_PRIM, HfCopsQueryReqBuild(HF_SELECTOR_HF));
            hf->slc_step = HF_SLC_ESTABLISHED;
            return false;
        }
        // Each expected OK uses up one count. At zero the OK goes up as text, and returning true
        // tells HfAtDispatch not to free it.
        if (link->expected_ok > 0) {
            link->expected_ok--;
            return false;
        }
        send_text(mgr, text, length, selector);
        return true;
    case HF_TOKEN_ERROR:
        if (cops_step) {
            // The application still gets an operator indication when the phone refuses the step,
            // though no fields are filled in here.
            auto *ind = up<HF_COPS_IND_T>(HF_COPS_IND);
            HfSendUp(mgr, ind);
            hf->slc_step = HF_SLC_ESTABLISHED;
            hf->at->expected_ok = 1;
            return false;
        }
        break;
    case HF_TOKEN_RING: {
        auto *ind = up<HF_SELECTOR_IND_T>(HF_RING_IND);
        ind->selector = selector;
        HfSendUp(mgr, ind);
        return false;
    }
    case HF_TOKEN_BSIR: {
        // Only the upper bound needs a check, as the recogniser gives a response without a number
        // a different token.
        if (value > UINT8_MAX) return false;
        auto *ind = up<HF_INBAND_RING_IND_T>(HF_INBAND_RING_IND);
        ind->value = static_cast<uint8_t>(value);
        ind->selector = selector;
        HfSendUp(mgr, ind);
        return false;
    }
    case HF_TOKEN_BTRH: parse_btrh(mgr, text); return false;
    case HF_TOKEN_CIEV: parse_ciev(mgr, text); return false;
    default: break;
    }
    // Reached only by tokens that did not return from the switch, such as an ordinary ERROR or
    // unrecognised text. These are dropped during a local disconnect, while the cases that
    // returned above do not look at it.
    if (local_disconnect) return false;
    if (token == HF_TOKEN_CIND) {
        HfAtIndicatorValues(mgr, text);
        return false;
    }
    send_text(mgr, text, length, selector);
    return true;
}

}  // namespace

// *value stays -1 unless the keyword asks for a number. Text that matches nothing gets
// HF_TOKEN_OTHER, which is a normal result and not an error.
extern "C" uint8_t HfAtRecognise(const char *t, uint16_t n, int32_t *value) {
    *value = -1;
    uint16_t at = 0;
    while (at < n && is_blank(t[at])) at++;
    if (at >= n) return HF_TOKEN_OTHER;
    if (t[at] != '+') {
        if (prefix(t, n, at, "OK")) return HF_TOKEN_OK;
        if (prefix(t, n, at, "ERROR")) return HF_TOKEN_ERROR;
        if (prefix(t, n, at, "RING")) return HF_TOKEN_RING;
        return HF_TOKEN_OTHER;
    }
    for (const Keyword &k : kKeywords) {
        const uint16_t end = match_keyword(k, t, n, at);
        if (end == 0) continue;
        if (k.token == HF_TOKEN_CIND) {
            uint16_t p = end;
            while (p < n && is_blank(t[p])) p++;
            // The same keyword opens two different answers: a parenthesis starts the list of
            // indicators with their ranges, anything else the current values.
            return p < n && t[p] == '(' ? HF_TOKEN_CIND_TEST : HF_TOKEN_CIND;
        }
        if (k.number == NUMBER) {
            *value = number_at(t, n, end);
            // "+VGS:" with no number after it becomes HF_TOKEN_OTHER, so code handling a NUMBER
            // token can rely on a value of 0 or more.
            if (*value < 0) return HF_TOKEN_OTHER;
        }
        return k.token;
    }
    return HF_TOKEN_OTHER;
}

// Counts quoted names from 1, so index 0 finds nothing. name must have room for
// HF_INDICATOR_NAME_MAX characters and a NUL; a longer name is cut and still counts as found. On a
// result of 0, name is left unwritten.
extern "C" int HfAtIndicatorName(const char *description, uint32_t index, char *name) {
    const char *p = description;
    for (uint32_t n = 1;; n++) {
        const char *open = strchr(p, '"');
        if (open == nullptr) return 0;
        const char *close = strchr(open + 1, '"');
        if (close == nullptr) return 0;
        if (n == index) {
            size_t len = static_cast<size_t>(close - open - 1);
            if (len > HF_INDICATOR_NAME_MAX) len = HF_INDICATOR_NAME_MAX;
            memcpy(name, open + 1, len);
            name[len] = '\0';
            return 1;
        }
        p = close + 1;
    }
}

// Takes ownership of text: each path either frees it or passes it up through send_text. With the
// hands-free selector, mgr->hf must be set.
extern "C" void HfAtDispatch(HfManagerInstance *mgr, char *text, uint16_t length, uint8_t selector) {
    int32_t value = -1;
    const uint8_t token = HfAtRecognise(text, length, &value);
    // While the headset waits in state 2, only an OK has an effect and any other response is
    // discarded.
    if (selector == HF_SELECTOR_HS && mgr->hs != nullptr && mgr->hs->state == 2) {
        if (token == HF_TOKEN_OK) headset_connected(mgr);
        pfree(text);
        return;
    }
    if (selector == HF_SELECTOR_HF && mgr->hf->state == HF_CONN_SERVICE_SEARCH) {
        switch (token) {
        case HF_TOKEN_BRSF:
        case HF_TOKEN_CHLD:
        case HF_TOKEN_CIND_TEST:
        case HF_TOKEN_CIND:
        case HF_TOKEN_OK:
        case HF_TOKEN_ERROR:
            // The text is only lent to the set-up and is freed right after the call, so anything
            // kept from it must be copied.
            HfConnectionSlcResult(mgr, token, value, text, length);
            pfree(text);
            return;
        default:
            // Responses that are no part of the set-up, a RING for instance, go up as plain text,
            // except while the manager is deactivating.
            if (mgr->state == HF_MGR_DEACTIVATING) {
                pfree(text);
                return;
            }
            send_text(mgr, text, length, selector);
            return;
        }
    }
    if (!dispatch_connected(mgr, token, value, text, length, selector)) pfree(text);
}
