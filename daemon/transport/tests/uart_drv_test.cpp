// UART rings, speed table and thread start-up, on a pty pair.

#include <gtest/gtest.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link_sched.h"
#include "uart_drv.h"

namespace {

// Exercises the UART driver against a pseudo-terminal: the slave end stands in for the serial port
// and the test plays the controller on the master end. The fixture puts the global driver and link
// state back to a known start, hands the slave to uart_drv.fd and leaves the threads stopped, so
// tests can set ring indexes and counts by hand before UartDrv_Start. Work for the link runs only
// when a test calls link_sched_run. Separate tests cover the fatal exit, in child processes, and
// file loading.
class UartDrv : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_sched_reset();
        memset(&h5_link, 0, sizeof(h5_link));
        h5_link.rx_state = H5_RX_HUNT;
        UartDrv_Init();
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(slave_, &tio);
        // Raw mode matters here: a terminal in its default mode holds input back until a newline
        // and echoes it, so the binary bytes would not reach the reader as written.
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        uart_drv.fd = slave_;
    }

    void TearDown() override
    {
        // The threads must end before the descriptors go, as both use uart_drv.fd.
        if (uart_drv.reader_run || uart_drv.writer_run)
            UartDrv_Stop();
        uart_drv.fd = -1;
        close(slave_);
        close(master_);
        UartDrv_Init();
    }

    int master_ = -1, slave_ = -1;
};

TEST_F(UartDrv, speed_table_knows_exactly_the_supported_speeds)
{
    const uint32_t supported[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600,
                                  19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600,
                                  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (uint32_t baud : supported) {
        // Speed 0 is in the table, but its constant B0 is itself 0, the same value that marks an
        // unknown speed, so the check cannot tell them apart.
        if (baud != 0) {
            EXPECT_NE(uart_speed_constant(baud), 0u) << baud;
        }
    }
    EXPECT_EQ(uart_speed_constant(115200), (uint32_t)B115200);
    // Neighbours such as 3000001 show that the lookup wants an exact match and never rounds to a
    // close speed.
    for (uint32_t baud : {1u, 14400u, 128000u, 3000001u, 4000001u})
        EXPECT_EQ(uart_speed_constant(baud), 0u) << baud;
}

TEST_F(UartDrv, configure_sets_raw_8e1_without_flow_control)
{
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof(name)), 0);
    // UartDrv_Configure first closes whatever port uart_drv.fd holds. Clearing it keeps the
    // fixture's slave open while the same pty is opened again by name.
    uart_drv.fd = -1;
    int fd = UartDrv_Configure(460800, name);
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
    // Even parity cannot be seen here: the pty driver clears PARENB.
    EXPECT_FALSE(tio.c_cflag & (PARODD | CSTOPB | CRTSCTS));
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(tio.c_iflag & (IXON | ICRNL | ISTRIP | INPCK | BRKINT));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&tio), (speed_t)B460800);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B460800);
    EXPECT_EQ(UartDrv_CurrentBaud(), 460800u);
    close(fd);
}

TEST_F(UartDrv, unsupported_speed_keeps_port_speed_but_records_it)
{
    change_baudrate(921600);
    struct termios tio;
    tcgetattr(slave_, &tio);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B921600);
    // 123456 is not in the speed table, so the port settings are written back with 921600 still in
    // them, while the recorded speed becomes 123456.
    change_baudrate(123456);
    tcgetattr(slave_, &tio);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B921600);
    EXPECT_EQ(cfgetispeed(&tio), (speed_t)B921600);
    EXPECT_EQ(UartDrv_CurrentBaud(), 123456u);
}

TEST_F(UartDrv, transmit_refuses_a_block_larger_than_free_space_and_wraps_at_ring_end)
{
    // Leaves exactly 100 bytes free, so the block of 101 is refused whole: nothing is queued, sent
    // drops to 0 and tx_count stays as it was.
    std::vector<uint8_t> big(UART_RING_SIZE - 100, 0x11);
    uint32_t sent = 99;
    ASSERT_TRUE(UartDrv_Tx(big.data(), (uint32_t)big.size(), &sent));
    EXPECT_EQ(sent, big.size());
    std::vector<uint8_t> more(101, 0x22);
    EXPECT_FALSE(UartDrv_Tx(more.data(), (uint32_t)more.size(), &sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(uart_drv.tx_count, UART_RING_SIZE - 100);

    // Pretend the writer has sent everything: a block now crosses the end.
    uart_drv.tx_count = 0;
    uart_drv.tx_read_index = uart_drv.tx_write_index;
    const uint8_t block[200] = {0x33};
    // The write index stands 100 bytes before the end, so 100 of the 200 bytes go there and 100 to
    // the start of the ring, which leaves the index at 100.
    ASSERT_TRUE(UartDrv_Tx(block, sizeof(block), &sent));
    EXPECT_EQ(uart_drv.tx_write_index, 100u);
    EXPECT_EQ(uart_drv.tx_ring[UART_RING_SIZE - 100], 0x33);
    EXPECT_EQ(uart_drv.tx_ring[UART_RING_SIZE - 1], 0x00);

    // The writer delivers it in two pieces, in order.
    ASSERT_TRUE(UartDrv_Start());
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < sizeof(block) && std::chrono::steady_clock::now() < end) {
        uint8_t buf[512];
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(block, block + sizeof(block)));
}

TEST_F(UartDrv, reader_never_overwrites_bytes_the_link_has_not_consumed)
{
    // The link is 10 bytes short of a full ring behind.
    memset(uart_drv.rx_ring, 0x77, UART_RING_SIZE);
    // Unread bytes fill index 10 up to the end, so only 0 to 9 are free. Of the 100 incoming bytes
    // the reader may take 10, and the other 90 wait in the pty.
    uart_drv.rx_read_index = 10;
    uart_drv.rx_write_index = 0;
    uart_drv.rx_count = UART_RING_SIZE - 10;
    std::vector<uint8_t> incoming(100, 0x55);
    ASSERT_EQ(write(master_, incoming.data(), incoming.size()), (ssize_t)incoming.size());
    ASSERT_TRUE(UartDrv_Start());
    // The second start is refused through writer_run, which the first call set before it returned,
    // so the result does not hang on how fast the threads come up.
    EXPECT_FALSE(UartDrv_Start()) << "threads already run";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(uart_drv.rx_mutex);
        EXPECT_EQ(uart_drv.rx_count, UART_RING_SIZE);
    }
    // Index 9 is the last free place and index 10 the oldest unread byte, so this pair pins the
    // exact border.
    EXPECT_EQ(uart_drv.rx_ring[9], 0x55);
    EXPECT_EQ(uart_drv.rx_ring[10], 0x77) << "unread byte overwritten";

    // Once the link catches up, the rest arrives.
    for (int i = 0; i < 200 && uart_drv.rx_write_index < 100; i++) {
        // Each run lets the pump consume bytes and so makes room; the reader raises the pump again
        // on its own while bytes are pending.
        link_sched_run();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    UartDrv_Stop();
    EXPECT_EQ(uart_drv.rx_write_index, 100u);
}

TEST_F(UartDrv, receive_pump_wraps_at_ring_end)
{
    // Eight bytes from three before the end: three lie at the end and five at the start, so the
    // read index must finish at 5. The pump is triggered once and has to raise itself again for
    // the rest.
    uart_drv.rx_read_index = UART_RING_SIZE - 3;
    uart_drv.rx_write_index = 5;
    uart_drv.rx_count = 8;
    for (uint32_t i = 0; i < 8; i++)
        uart_drv.rx_ring[(UART_RING_SIZE - 3 + i) % UART_RING_SIZE] = 0x01;  // noise: one byte per call
    sched_trigger_bg_int1();
    link_sched_run();
    EXPECT_EQ(uart_drv.rx_count, 0u);
    EXPECT_EQ(uart_drv.rx_read_index, 5u);
}

// A port that cannot serve ends the child through the fatal path: status 0
// for the supervisor, and no exit handlers under threads that still run.
TEST(UartPortFailure, ends_the_child_through_the_fatal_path)
{
    // The threadsafe style starts the test binary afresh for each child, so a child does not
    // inherit a process forked in the middle of other threads' work.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        void (*fail)();
        const char *log;
    } cases[] = {
        {"port cannot be opened", [] { UartDrv_Configure(115200, "/nonexistent/ttyS0"); },
         "UartDrv_Configure ExitProcess"},
        {"port is no terminal", [] { UartDrv_Configure(115200, "/dev/null"); }, "UartDrv_Configure ExitProcess"},
        {"controller side goes away",
         [] {
             int master = -1, slave = -1;
             if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
                 return;
             link_sched_reset();
             UartDrv_Init();
             uart_drv.fd = slave;
             UartDrv_Start();
             close(master);
             // The exit comes from the reader thread, so the main thread has to stay alive until
             // it happens. Should the lambda return instead, the death test fails.
             std::this_thread::sleep_for(std::chrono::seconds(2));
         },
         "readerThread ExitProcess"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The atexit handler turns a normal exit into status 3, so status 0 shows that the exit
        // handlers were bypassed. The child's stderr must also match the log text.
        EXPECT_EXIT(
            {
                atexit([] { _exit(3); });
                c.fail();
            },
            ::testing::ExitedWithCode(0), c.log);
    }
}

TEST_F(UartDrv, stop_asks_the_controller_for_its_address_to_wake_the_reader)
{
    ASSERT_TRUE(UartDrv_Start());
    UartDrv_Stop();
    link_sched_run();
    ASSERT_FALSE(link_sched_dm_requests.empty());
    // 0x1009 is the HCI opcode of Read BD_ADDR: group 4 shifted left by 10, plus command 9.
    EXPECT_EQ(link_sched_dm_requests[0], 0x1009);
}

TEST(LoadFile, reads_a_regular_file_and_refuses_what_is_not_one)
{
    char path[] = "/tmp/load_file_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "patch", 5), 5);
    close(fd);
    long length = -1;
    uint8_t *bytes = load_file(path, &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(memcmp(bytes, "patch", 5), 0);
    pfree(bytes);
    unlink(path);

    // Three ways to be refused: a directory and a device, which exist but are not regular files,
    // and a path that cannot be opened.
    for (const char *not_a_file : {"/tmp", "/dev/null", "/nonexistent/patch.bin"}) {
        // Starts from -1 so that a 0 afterwards proves load_file wrote the length on failure too.
        length = -1;
        EXPECT_EQ(load_file(not_a_file, &length), nullptr) << not_a_file;
        EXPECT_EQ(length, 0) << not_a_file;
    }
}

}  // namespace
