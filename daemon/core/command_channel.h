#pragma once
// Head-unit command channel: the reader of "AT#" lines on the command pty and
// the writers of reply and event lines.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "command_table.h"

#define COMMAND_LINE_MAX 2046
#define COMMAND_READ_MAX 2048

// Working copy of the code table (an empty row points to its own zeroed text).
extern const char *g_command_table[COMMAND_ROWS];
extern std::atomic<uint8_t> g_command_reader_running;
extern volatile uint8_t g_first_command_flag;
// Seconds spent waiting for the stack; never reset.
extern uint32_t g_stack_ready_wait_count;

// Fills the working code and indication tables.
void command_tables_init(void);

// 0, or -2 when a reader thread cannot be created; ends the process when the
// command pty is missing.
int trelk_command_start(void);
// Thread entry; runs while g_command_reader_running is set.
void *command_reader(void *descriptor);
// Stops a reader (it leaves its poll at once) and clears the reader's line
// and first-command state, for a new reader on another pty.
void command_reader_stop(void);
void command_reader_reset(void);
void set_thread_name(const char *name);

// One reply or event line: CR LF, text, CR LF. Any thread.
void send_ind(const char *text);
// The same for a line that carries a secret: the log shows only its first
// shown characters.
void send_ind_secret(const char *text, size_t shown);
// The command line as it may be logged, PINs masked; returns its length.
size_t command_loggable_line(const char *line, char *out, size_t cap);
// Payload followed by CR LF; bytes must have two spare bytes behind length.
void send_bin(uint8_t *bytes, uint32_t length);

// Cuts a byte stream into lines as both ptys do: CR, LF and CR LF end a line
// once, empty lines are skipped, a line of more than COMMAND_LINE_MAX
// characters is dropped up to its end.
struct LineCutter {
    char line[COMMAND_LINE_MAX + 1];
    int len;
    bool skip_rest;
};
typedef void (*LineFn)(const char *line);
void line_cutter_feed(LineCutter *cutter, const char *bytes, long count, LineFn on_line);
// Forgets a line begun but not ended.
void line_cutter_reset(LineCutter *cutter);

// Row whose code is the first prefix of text (1 to 124), or -1.
int command_find_row(const char *text);
// Handles one complete line as the reader does.
void on_at_command(const char *line);

// Test seams: the descriptor the writers use, the 1 s sleep of the
// stack-ready wait, and how long a writer waits for a reader that takes no
// bytes (default 1000 ms).
void command_set_descriptor(int descriptor);
typedef void (*CommandSleepFn)(unsigned seconds);
void command_set_sleep(CommandSleepFn sleep_fn);
void command_set_write_stall_ms(int ms);
