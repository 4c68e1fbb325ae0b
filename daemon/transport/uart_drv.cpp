// UART driver: port set-up, the receive and transmit rings with their
// threads, and the hand-over to the three-wire link on the scheduler thread.

#include "uart_drv.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <platform/thread.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "bringup.h"
#include "btsnoop.h"
#include "dm_lib.h"
#include "h5_link.h"
#include "hu_events.h"
#include "startup.h"

// Carries bytes between a serial port and the three-wire link through two rings. On receive,
// readerThread fills rx_ring and triggers UartDrv_RxPump, which feeds the link parser; on
// transmit, UartDrv_Tx copies a block into tx_ring and wakes writerThread, which writes it to the
// port. Each ring index is moved by one side only while the threads run, and the byte counts,
// changed under a mutex, tell the other side what it may touch. UartDrv_Init has to set up the
// rings before UartDrv_Start, and UartDrv_Stop joins the threads before it closes the port.
#define LOG_TAG "trelk"

uint32_t g_ulbaudRate = 500000;
UartDrvState uart_drv;

// Reset command as a reliable packet: seq 7, ack 6, CRC present, channel 1.
const uint8_t hci_reset_frame[11] = {0xC0, 0xF7, 0x31, 0x00, 0xD7, 0x03, 0x0C, 0x00, 0x05, 0x90, 0xC0};

namespace {

uint8_t rx_ring_bytes[UART_RING_SIZE];
uint8_t tx_ring_bytes[UART_RING_SIZE];

// Raw byte trace of the port; nothing turns it on.
constexpr bool uart_trace = false;

// Errors that mean the device behind the port is gone, not a passing hitch.
bool port_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EBADF; }

struct SpeedEntry {
    uint32_t baud;
    speed_t constant;
};

constexpr SpeedEntry speed_table[] = {
    {0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
    {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Exact match only. On null, the callers that set a port leave its present speed alone but still
// record the requested number.
const SpeedEntry *speed_lookup(uint32_t baud)
{
    for (const SpeedEntry &e : speed_table)
        if (e.baud == baud)
            return &e;
    return nullptr;
}

void sleep_us(long us) { usleep((useconds_t)us); }

void trace_bytes(const char *prefix, const uint8_t *bytes, uint32_t count)
{
    if (!uart_trace)
        return;
    char line[4096];
    size_t used = (size_t)snprintf(line, sizeof(line), "%s", prefix);
    // Each byte takes three characters, and the margin of 4 leaves room for the terminator. After
    // a four-character prefix 1363 bytes fit, ending at 4093 characters; longer blocks are cut off
    // in the trace.
    for (uint32_t i = 0; i < count && used + 4 < sizeof(line); i++)
        used += (size_t)snprintf(line + used, sizeof(line) - used, "%02x ", bytes[i]);
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s", line);
}

// The two locks are taken one after the other, never together. The threads use the indexes outside
// these locks, so a reset belongs to a time when neither thread is running.
void reset_rings()
{
    {
        std::lock_guard<std::mutex> lock(uart_drv.rx_mutex);
        uart_drv.rx_count = 0;
        uart_drv.rx_write_index = 0;
        uart_drv.rx_read_index = 0;
    }
    std::lock_guard<std::mutex> lock(uart_drv.tx_mutex);
    uart_drv.tx_count = 0;
    uart_drv.tx_read_index = 0;
    uart_drv.tx_write_index = 0;
}

void close_port()
{
    // The exchange hands the descriptor to one caller only; a second call gets -1 and closes
    // nothing.
    int fd = uart_drv.fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

uint32_t rx_count_locked()
{
    std::lock_guard<std::mutex> lock(uart_drv.rx_mutex);
    return uart_drv.rx_count;
}

void readerThread()
{
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s tid=%d\n", "readerThread", (int)syscall(SYS_gettid));
    platform_set_thread_name("readerThread");
    uart_drv.reader_running = 1;
    while (uart_drv.reader_run.load()) {
        // Only this thread raises rx_count and the pump only lowers it, so an outdated value can
        // make the room look smaller than it is, never larger.
        uint32_t pending = rx_count_locked();
        // Bytes added in one turn are announced at the start of the next, and again each turn
        // until the link has consumed them.
        if (pending != 0)
            sched_trigger_bg_int1();
        // Never overwrite bytes the link has not consumed yet.
        uint32_t room = std::min({UART_READ_CHUNK, UART_RING_SIZE - uart_drv.rx_write_index,
                                  UART_RING_SIZE - pending});
        int fd = uart_drv.fd.load();
        // A full ring is not an error: the bytes wait in the kernel's buffer until the pump has
        // made room.
        if (room == 0 || fd < 0) {
            sleep_us(1000);
            continue;
        }
        // A bounded wait so that a stop request is seen without traffic.
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, 50);
        // Other poll failures, and a hang-up, go on to read, whose result decides whether the port
        // is gone.
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        // The room stops at the ring's end, so one read never wraps; what is left comes in the
        // next turn at index 0.
        ssize_t got = read(fd, uart_drv.rx_ring + uart_drv.rx_write_index, room);
        if (got < 1) {
            int err = errno;
            if (got < 0 && (err == EAGAIN || err == EINTR)) {
                sleep_us(20);
                continue;
            }
            // End of file or a hard error: the device is gone and the child
            // is of no use; the supervisor starts a new one at once.
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: read fd(%d) returned %zd (%s)",
                                "readerThread", fd, got, got == 0 ? "end of file" : strerror(err));
            trelk_exit_process("readerThread");
        }
        trace_bytes("RX: ", uart_drv.rx_ring + uart_drv.rx_write_index, (uint32_t)got);
        // The bytes are in place and the index has moved before the count goes up, so the pump
        // never sees a count that covers unwritten bytes.
        uart_drv.rx_write_index = (uart_drv.rx_write_index + (uint32_t)got) % UART_RING_SIZE;
        std::lock_guard<std::mutex> lock(uart_drv.rx_mutex);
        uart_drv.rx_count += (uint32_t)got;
    }
    uart_drv.reader_running = 0;
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s exitting...\n", "readerThread");
}

void writerThread()
{
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s tid=%d\n", "writerThread", (int)syscall(SYS_gettid));
    platform_set_thread_name("writerThread");
    std::unique_lock<std::mutex> lock(uart_drv.tx_mutex);
    uart_drv.writer_running = 1;
    while (uart_drv.writer_run.load()) {
        // The stop flag is part of the condition; without it an idle writer would go back to sleep
        // when UartDrv_Stop wakes it.
        uart_drv.tx_cond.wait(lock, [] { return uart_drv.tx_count != 0 || !uart_drv.writer_run.load(); });
        uint32_t n = uart_drv.tx_count;
        // The write can take long, so it runs without the lock and UartDrv_Tx can go on queueing
        // meanwhile.
        lock.unlock();
        // Only the piece up to the ring's end goes out now; the rest stays counted and follows in
        // the next turn.
        n = std::min(n, UART_RING_SIZE - uart_drv.tx_read_index);
        if (n != 0) {
            // Only a vanished port ends the process. After any other error the piece is still
            // taken off the ring, so it is not sent again.
            if (bt_send_data(uart_drv.fd.load(), uart_drv.tx_ring + uart_drv.tx_read_index, n) != 0 &&
                port_gone(errno)) {
                trelk_exit_process("writerThread");
            }
            uart_drv.tx_read_index = (uart_drv.tx_read_index + n) % UART_RING_SIZE;
        }
        lock.lock();
        // The space is given back only after the write. Lowering the count earlier would let
        // UartDrv_Tx overwrite bytes still being sent.
        uart_drv.tx_count -= n;
    }
    uart_drv.writer_running = 0;
    lock.unlock();
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s exitting...\n", "writerThread");
}

void wake_writer()
{
    // Taking the mutex closes the gap between the writer's check of its condition and its sleep,
    // where a bare notify would be lost. Clear writer_run before calling this.
    std::lock_guard<std::mutex> lock(uart_drv.tx_mutex);
    uart_drv.tx_cond.notify_all();
}

bool threads_running() { return uart_drv.reader_running.load() || uart_drv.writer_running.load(); }

// joinable is false for a thread that was never started, was already joined or was detached, so
// repeated calls do no harm.
void join_threads()
{
    if (uart_drv.reader_thread.joinable())
        uart_drv.reader_thread.join();
    if (uart_drv.writer_thread.joinable())
        uart_drv.writer_thread.join();
}

}  // namespace

uint32_t uart_speed_constant(uint32_t baud)
{
    const SpeedEntry *e = speed_lookup(baud);
    // 0 stands for an unknown speed, but speed 0 gives it too, as B0 is 0.
    return e != nullptr ? (uint32_t)e->constant : 0u;
}

uint32_t UartDrv_CurrentBaud(void) { return uart_drv.current_baud.load(); }
int UartDrv_Fd(void) { return uart_drv.fd.load(); }

// Opens the port in raw mode with 8 data bits, even parity and one stop bit, closing any port
// still open and clearing the rings first. A path that cannot be opened or is no terminal ends the
// process instead of returning an error.
int UartDrv_Configure(uint32_t baud, const char *path)
{
    if (uart_drv.fd.load() >= 0) {
        close_port();
        reset_rings();
    }
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s opening %s:%ld", "UartDrv_Configure", path, (long)baud);
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps it out
    // of programs started later.
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "open_port: Unable to open serial port - %s: %s\n", path, strerror(errno));
        trelk_exit_process("UartDrv_Configure");
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: tcgetattr fd", "UartDrv_Configure");
        trelk_exit_process("UartDrv_Configure");
    }
    uart_drv.fd = fd;
    tcflush(fd, TCIFLUSH);
    tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT | PARMRK);
    tio.c_oflag &= ~(tcflag_t)OPOST;
    tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARODD | CSTOPB | CRTSCTS);
    // PARENB with PARODD cleared means even parity. CLOCAL ignores the modem control lines, and
    // CREAD turns the receiver on.
    tio.c_cflag |= CS8 | PARENB | CREAD | CLOCAL;
    // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there, however much room was
    // offered.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (const SpeedEntry *e = speed_lookup(baud)) {
        cfsetispeed(&tio, e->constant);
        cfsetospeed(&tio, e->constant);
    }
    uart_drv.current_baud = baud;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        perror("tcsetattr serial_fd");
        return fd;
    }
    // Drops input that arrived before the new settings took hold, which may have been read at the
    // wrong speed or parity.
    tcflush(fd, TCIFLUSH);
    return fd;
}

// Works without rings or threads: it opens the port, writes the frame directly and closes the port
// again, so the port must be configured anew before use.
void UartDrv_sendhci_reset(uint32_t baud, const char *path)
{
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s ", "UartDrv_sendhci_reset");
    UartDrv_Configure(baud, path);
    bt_send_data(uart_drv.fd.load(), hci_reset_frame, sizeof(hci_reset_frame));
    // Waits until the frame has left the port; only then does the 50 ms pause begin, and the close
    // comes after both.
    tcdrain(uart_drv.fd.load());
    usleep(50 * 1000);
    close_port();
}

void change_baudrate(uint32_t baud)
{
    int fd = uart_drv.fd.load();
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: tcgetattr fd", "change_baudrate");
        return;
    }
    if (const SpeedEntry *e = speed_lookup(baud)) {
        cfsetispeed(&tio, e->constant);
        cfsetospeed(&tio, e->constant);
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: tcsetattr serial_fd", "change_baudrate");
        return;
    }
    // Discards both directions, since bytes still queued belong to the old speed.
    tcflush(fd, TCIOFLUSH);
    uart_drv.current_baud = baud;
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s : baudrate(%d) flush delay 20 ms", "change_baudrate", (int)baud);
    usleep(20 * 1000);
    if (bt_chip_type == 0x8761B) {
        bt_send_data(fd, hci_reset_frame, sizeof(hci_reset_frame));
        __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s SEND RESET BLUETOOTH", "change_baudrate");
        // The flush below also drops unsent output, so the frame needs time to leave. Its 11 bytes
        // take 11 bits each with start, parity and stop bits, 121 bits in all, about 1 ms at
        // 115200.
        usleep(20 * 1000);
        tcflush(fd, TCIOFLUSH);
    }
}

// Must run before UartDrv_Start, as the ring pointers are set here. Handler 1 is the one that
// sched_trigger_bg_int1 raises for received bytes.
void UartDrv_Init(void)
{
    uart_drv.rx_ring = rx_ring_bytes;
    uart_drv.tx_ring = tx_ring_bytes;
    reset_rings();
    register_bg_int(1, UartDrv_RxPump);
    register_bg_int(2, UartDrv_TxPump);
    register_bg_int(6, UartDrv_FatalError);
}

// The rings, handlers and link state are all set up before the threads start, so the first
// received byte finds them ready. A null path keeps the port that is already open.
bool UartDrv_LinkStart(uint32_t baud, const char *path)
{
    if (path != nullptr)
        UartDrv_Configure(baud, path);
    UartDrv_Init();
    h5_link_init(&h5_link);
    return UartDrv_Start();
}

void UartDrv_LinkStop(void)
{
    // Threads first: a running reader would go on triggering the pump, which works on h5_link.
    UartDrv_Stop();
    h5_link_deinit(&h5_link);
}

bool UartDrv_Start(void)
{
    if (uart_drv.writer_run.load() || uart_drv.reader_running.load()) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: Tx_Thread(%s) || Rx_Thread(%s)\n", "UartDrv_Start",
                            uart_drv.writer_running.load() ? "Running" : "Stoped",
                            uart_drv.reader_running.load() ? "Running" : "Stoped");
        return false;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so threads that
    // have finished are joined before new ones take their place.
    join_threads();
    uart_drv.snoop_enabled = get_btdebug();
    // Set before the thread exists, because the thread's loop tests it at once and would end if it
    // were still 0.
    uart_drv.reader_run = 1;
    try {
        uart_drv.reader_thread = std::thread(readerThread);
    } catch (...) {
        uart_drv.reader_run = 0;
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: failed to create reader thread\n", "UartDrv_Start");
        return false;
    }
    uart_drv.writer_run = 1;
    try {
        uart_drv.writer_thread = std::thread(writerThread);
    } catch (...) {
        uart_drv.writer_run = 0;
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: failed to create writer thread\n", "UartDrv_Start");
        return false;
    }
    return true;
}

void UartDrv_Stop(void)
{
    if (!uart_drv.writer_run.load() && !uart_drv.reader_run.load()) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: Tx_Thread(%s) && Rx_Thread(%s)\n", "UartDrv_Stop",
                            "Stoped", "Stoped");
        return;
    }
    // Both flags are cleared before anything is woken, so a thread that wakes up finds its stop
    // request already there.
    uart_drv.writer_run = 0;
    uart_drv.reader_run = 0;
    // The controller's answer gives the reader something to read; without one, its 50 ms poll
    // limit still brings it back to the flag.
    dm_hci_read_bd_addr(nullptr);
    usleep(20 * 1000);
    wake_writer();
    // Up to 100 turns with a 10 ms pause each, so about one second, with a log line every tenth
    // turn.
    while (threads_running() && uart_drv.stop_attempts < 100) {
        dm_hci_read_bd_addr(nullptr);
        usleep(10 * 1000);
        wake_writer();
        uart_drv.stop_attempts++;
        if (uart_drv.stop_attempts % 10 == 0)
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG,
                                "%s error: RxThread Exiting count(%d), tx_running(%d) rx_running(%d)", "UartDrv_Stop",
                                (int)uart_drv.stop_attempts, (int)uart_drv.writer_running.load(),
                                (int)uart_drv.reader_running.load());
    }
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s rx_stop_count(%d)", "UartDrv_Stop", (int)uart_drv.stop_attempts);
    // A stuck thread would block a join for good, so both are detached and their running flags
    // cleared by force, which lets a later start pass its check. This path returns before
    // close_port and leaves the port open.
    if (uart_drv.stop_attempts >= 100) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: The Rx_Thread && Tx_Thread is error", "UartDrv_Stop");
        uart_drv.reader_running = 0;
        uart_drv.writer_running = 0;
        uart_drv.stop_attempts = 0;
        if (uart_drv.reader_thread.joinable())
            uart_drv.reader_thread.detach();
        if (uart_drv.writer_thread.joinable())
            uart_drv.writer_thread.detach();
        return;
    }
    uart_drv.stop_attempts = 0;
    // The join also covers a thread so new that it had not yet set its running flag when the loop
    // looked. Closing afterwards means neither thread can use a descriptor number that has been
    // given away.
    join_threads();
    close_port();
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s threads stopeed\n", "UartDrv_Stop");
}

// All or nothing: a block that does not fit is refused with sent at 0, and an accepted one is
// queued in full. The write index has no lock, so calls must come from one thread at a time.
bool UartDrv_Tx(const uint8_t *bytes, uint32_t count, uint32_t *sent)
{
    uint32_t queued;
    {
        std::lock_guard<std::mutex> lock(uart_drv.tx_mutex);
        queued = uart_drv.tx_count;
    }
    // The lock may be dropped after reading the count, as the writer can only lower it and so only
    // add space.
    if (count > UART_RING_SIZE - queued) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: num_to_send > (QUEUE_SIZE - UART0_TX_numbers)",
                            "UartDrv_Tx");
        *sent = 0;
        return false;
    }
    // Splits the block at the ring's end: with 3 places left, a block of 8 puts 3 there and 5 at
    // the start. When it fits, the second copy has length 0.
    uint32_t first = std::min(count, UART_RING_SIZE - uart_drv.tx_write_index);
    memcpy(uart_drv.tx_ring + uart_drv.tx_write_index, bytes, first);
    memcpy(uart_drv.tx_ring, bytes + first, count - first);
    uart_drv.tx_write_index = (uart_drv.tx_write_index + count) % UART_RING_SIZE;
    {
        std::lock_guard<std::mutex> lock(uart_drv.tx_mutex);
        // Raised only after the copy, so the writer cannot send places that are not filled yet.
        uart_drv.tx_count += count;
        uart_drv.tx_cond.notify_all();
    }
    *sent = count;
    return true;
}

// Repeats short and interrupted writes until the whole block is out, then returns 0. On a hard
// error it returns -1 with errno kept, and part of the block may already have been sent.
int bt_send_data(int fd, const uint8_t *bytes, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            int err = errno;
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error:  error(%d)", "bt_send_data", -err);
            errno = err;  // the writer tells a gone port from a passing error
            return -1;
        }
        done += (uint32_t)n;
    }
    trace_bytes("TX: ", bytes, count);
    return 0;
}

void UartDrv_RxPump(void)
{
    uint32_t pending = rx_count_locked();
    if (pending == 0)
        return;
    // The parser gets one unbroken stretch, so the offer also stops at the ring's end; bytes
    // beyond it wait for a later call.
    uint32_t offer = std::min({pending, UART_PUMP_CHUNK, UART_RING_SIZE - uart_drv.rx_read_index});
    // The parser may take fewer bytes than offered. Only those it used are released, and the rest
    // is offered again.
    uint32_t used = h5_rx_putbytes(&h5_link, uart_drv.rx_ring + uart_drv.rx_read_index, offer);
    uart_drv.rx_read_index = (uart_drv.rx_read_index + used) % UART_RING_SIZE;
    uint32_t left;
    {
        std::lock_guard<std::mutex> lock(uart_drv.rx_mutex);
        // Lowered after the parser is done with the bytes, since the reader may refill the places
        // from then on.
        uart_drv.rx_count -= used;
        left = uart_drv.rx_count;
    }
    // Asks for another run instead of looping here, so each run makes a single call to the parser.
    if (left != 0)
        sched_trigger_bg_int1();
}

void UartDrv_FatalError(void)
{
    if (uart_drv.fatal_stop_done)
        return;
    // Set before the shutdown begins, so a repeated trigger returns without stopping the driver
    // twice.
    uart_drv.fatal_stop_done = 1;
    usleep(200 * 1000);
    send_uart_ready();
    UartDrv_Stop();
    // Never returns: the thread that runs this handler does no further work, and the process has
    // to be ended from elsewhere.
    for (;;)
        sleep(1);
}

// Returns a buffer that the caller must free, or null with length 0 when the path cannot be opened
// or is not a regular file.
uint8_t *load_file(const char *path, long *length)
{
    FILE *f = fopen(path, "rb");
    // A directory or device opens too, and its "size" would size the buffer.
    struct stat st;
    if (f != nullptr && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= (off_t)UINT32_MAX)) {
        fclose(f);
        f = nullptr;
    }
    if (f == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: open %s error", "load_file", path);
        *length = 0;
        return nullptr;
    }
    long len = (long)st.st_size;
    // The extra byte gives an empty file a real buffer, so it differs from a failure. The size
    // limit above keeps the sum within 32 bits: at most 4294967294 + 1.
    uint8_t *buffer = static_cast<uint8_t *>(sched_alloc((uint32_t)len + 1u));
    // The length handed back is what was actually read, which can be less than the file's size.
    int got = (int)fread(buffer, 1, (size_t)len, f);
    fclose(f);
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s len=%ld,read_len=%d", "load_file", len, got);
    *length = got;
    return buffer;
}
