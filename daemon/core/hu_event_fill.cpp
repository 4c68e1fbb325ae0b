/*
 * Turns event templates with bracketed fields into finished line text. event_line_init notes where
 * each bracket lies, the replace functions attach values to brackets, and event_line_text joins
 * the literal parts and the values in the caller's buffer. The line stores pointers to the
 * template and to text values, so both must stay alive until event_line_text has run. A bracket
 * that got no value comes out as written, name and brackets included.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trelk_log.h"

#include "hu_events.h"


// The position is the row number the builders use: row 0 is the bare line end and row 4 is
// "ID[number]", so a row put in the middle shifts all later ones. A number after a colon is the
// digit count used by replace_int, and [FF] becomes a 0xFF separator byte.
const char *const g_ind_templates[IND_ROWS] = {
    "\r\n",
    "IA", "IB", "IC", "ID[number]", "IE[number]", "IF", "IG", "VR1", "VR0", "T1",     // 1-10
    "T0", "II", "IJ", "JK", "IL", "IM[number]", "IN", "IQ[namelen:2][name]",
    "IR[number]", "IS",                                                           // 11-20
    "IT", "IV", "MB", "MA", "MC", "MD", "MF[auto_connect:1][auto_answer:1]",
    "JH[addr:12]", "SA[name]", "MG[hf_state:1]",                                  // 21-30
    "MU[av_state:1]", "MW[version]", "ML[state:1]", "MM[name]", "MN[code]", "MA",
    "MX0[addr][name]", "MX[index:1][addr][name]", "MY", "PA[pb_state:1]",         // 31-40
    "PB[name][FF][number]", "PB[name][FF][number]", "PC", "PE", "PE",
    "PG[type:1][name][FF][number][FF][date]", "QA[index:1][addr:12][name]", "QC",
    "IZ[addr:12]", "SI[sprintfdata]",                                             // 41-50
    "SV", "SS", "OR[path]", "OC", "OF", "HB", "HA", "HS[status:1]",
    "HP[key:1][x:4][y:4]", "IO[index:1]",                                         // 51-60
    "KI[spk:1][mic:1]", "MI[music_data]", "SR[index:1][status:1]", "NA", "NC",
    "NS[status:1]", "PS[signal:2][battery:2]", "PD[pairState]", "US", "ME[vol]",  // 61-70
    "OP", "OD", "SX[hf][a2dp][spp][hid][opp][pan][map]000",
    "YL[handle][read:1][FF][time][FF][name][FF][num][FF][title]", "YT[text]",
    "LC[addr:12]", "LD[addr:12]", "LS[data]", "<DTMF,1>[number]<[number]>", "MST", // 71-80
    "CarKit_trelk", "US", "UU[uuid]", "UE", "P[pairState][addr]", "VS[state]",    // 81-86
};

// Starts out all null. The builders send nothing for a null row, so rows have to be set before
// events can go out.
const char *g_ind_table[IND_ROWS];

void event_line_init(EventLine *line, const char *tmpl)
{
    line->tmpl = tmpl ? tmpl : "";
    line->slot_count = 0;
    const char *t = line->tmpl;
    // Brackets beyond kMaxSlots get no slot and stay in the line as literal text.
    for (const char *open = strchr(t, '['); open && line->slot_count < EventLine::kMaxSlots;
         open = strchr(open + 1, '[')) {
        const char *close = strchr(open, ']');
        if (!close) break;
        EventLine::Slot &s = line->slots[line->slot_count++];
        s.begin = (uint16_t)(open - t);
        // end lies one past the closing bracket. In "MX[index:1]" begin is 2 and end is 11, so end
        // - begin - 2 gives 7, the length of "index:1".
        s.end = (uint16_t)(close - t + 1);
        s.filled = false;
        s.text = nullptr;
        s.number[0] = '\0';
        open = close;
    }
}

// First bracket not yet filled whose name starts with field.
static EventLine::Slot *find_slot(EventLine *line, const char *field)
{
    // The match is by prefix, so "index" finds [index:1]. It also means "name" would find an open
    // [namelen:2].
    size_t n = strlen(field);
    for (int i = 0; i < line->slot_count; i++) {
        EventLine::Slot &s = line->slots[i];
        // Comparing the lengths first keeps memcmp inside the bracket's own name.
        if (!s.filled && (size_t)(s.end - s.begin - 2) >= n &&
            memcmp(line->tmpl + s.begin + 1, field, n) == 0)
            return &s;
    }
    return nullptr;
}

void replace_placeholder(EventLine *line, const char *field, const char *value)
{
    if (!field || field[0] == '\0' || strlen(field) > 255 || !value) return;
    EventLine::Slot *s = find_slot(line, field);
    if (!s) return;
    s->filled = true;
    // Only the pointer is kept; the text is read later, in event_line_text.
    s->text = value;
}

void replace(EventLine *line, const char *field, const char *text)
{
    if (!field || !text) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s search(%s) || replace(%s), so return",
                            "replace", field ? field : "NULL", text ? text : "NULL");
        return;
    }
    // Each call uses up one open [FF], wherever it stands. In "PB[name][FF][number]" the name call
    // fills the separator and the number call finds none left.
    EventLine::Slot *ff = find_slot(line, "FF");
    if (ff) {
        ff->filled = true;
        ff->text = nullptr;
        // The separator goes in as number, not text, because event_line_text turns 0xFF in a text
        // value into a space.
        ff->number[0] = (char)0xFF;
        ff->number[1] = '\0';
    }
    char len_field[260];
    snprintf(len_field, sizeof len_field, "%slen", field);
    // The length goes first. In "IQ[namelen:2][name]" it closes [namelen:2], so that "name" below
    // lands in [name] and not in its longer neighbour.
    replace_int(line, len_field, (int32_t)strlen(text));
    replace_placeholder(line, field, text);
}

void replace_int(EventLine *line, const char *field, int32_t number)
{
    if (!line || !field) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s search(%s) || str(%s), so return",
                            "replace_int", field ? field : "NULL", line ? "line" : "NULL");
        return;
    }
    if (field[0] == '\0' || strlen(field) > 255) return;
    EventLine::Slot *s = find_slot(line, field);
    if (!s) return;
    char digits[16];
    int len = snprintf(digits, sizeof digits, "%d", number);
    const char *after = line->tmpl + s->begin + 1 + strlen(field);
    char *out = s->number;
    // A width applies only if field is the whole name up to the colon.
    if (*after == ':') {
        int width = atoi(after + 1);
        if (width > (int)sizeof s->number - 1) width = (int)sizeof s->number - 1;
        if (width < len) {
            memcpy(out, digits, width);
            out[width] = '\0';
        } else {
            // Pads with zeros on the left: 5 in a width of 2 becomes "05".
            int pad = width - len;
            memset(out, '0', pad);
            memcpy(out + pad, digits, len + 1);
        }
    } else {
        memcpy(out, digits, len + 1);
    }
    s->filled = true;
    s->text = nullptr;
}

int event_line_text(const EventLine *line, char *out, int cap)
{
    // Leaves room for the terminator, which is written in every case, so cap must be at least 1.
    int limit = cap - 1 < IND_TEXT_MAX ? cap - 1 : IND_TEXT_MAX;
    int n = 0;
    const char *t = line->tmpl;
    // Values never carry CR, LF or 0xFF into the line: each would end it or
    // split a field.
    auto put = [&](const char *from, size_t count, bool clean) {
        for (size_t i = 0; i < count && n < limit; i++) {
            char c = from[i];
            if (clean && (c == '\r' || c == '\n' || (unsigned char)c == 0xFF)) c = ' ';
            out[n++] = c;
        }
    };
    size_t pos = 0;
    for (int i = 0; i < line->slot_count; i++) {
        const EventLine::Slot &s = line->slots[i];
        // pos stays where it is, so the next put copies the open bracket along with the literal
        // text around it.
        if (!s.filled) continue;
        put(t + pos, s.begin - pos, false);
        if (s.text)
            put(s.text, strlen(s.text), true);
        else
            put(s.number, strlen(s.number), false);
        pos = s.end;
    }
    put(t + pos, strlen(t + pos), false);
    out[n] = '\0';
    return n;
}
