#pragma once
// UART driver of the controller's serial port: two byte rings, reader and
// writer threads, speed changes and the pre-framed HCI reset.

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>
extern "C" {
#endif

#define UART_RING_SIZE 2097152u
#define UART_READ_CHUNK 1024u
#define UART_PUMP_CHUNK 2038u

extern uint32_t g_ulbaudRate;
extern const uint8_t hci_reset_frame[11];

int UartDrv_Configure(uint32_t baud, const char *path);
void UartDrv_sendhci_reset(uint32_t baud, const char *path);
void change_baudrate(uint32_t baud);
void UartDrv_Init(void);
bool UartDrv_LinkStart(uint32_t baud, const char *path);
void UartDrv_LinkStop(void);
bool UartDrv_Start(void);
void UartDrv_Stop(void);
bool UartDrv_Tx(const uint8_t *bytes, uint32_t count, uint32_t *sent);
int bt_send_data(int fd, const uint8_t *bytes, uint32_t count);
void UartDrv_RxPump(void);
void UartDrv_FatalError(void);
uint8_t *load_file(const char *path, long *length);

// Termios constant of a supported speed, or 0 when the speed is not in the table.
uint32_t uart_speed_constant(uint32_t baud);
uint32_t UartDrv_CurrentBaud(void);
int UartDrv_Fd(void);

#ifdef __cplusplus
}

struct UartDrvState {
    std::atomic<uint8_t> snoop_enabled{0};
    std::atomic<uint8_t> reader_running{0};
    std::atomic<uint8_t> reader_run{0};
    std::atomic<uint8_t> writer_running{0};
    std::atomic<uint8_t> writer_run{0};
    std::atomic<uint32_t> current_baud{0};
    uint32_t rx_count = 0;
    uint32_t rx_write_index = 0;
    uint32_t rx_read_index = 0;
    std::mutex rx_mutex;
    std::mutex tx_mutex;
    uint32_t tx_count = 0;
    std::condition_variable tx_cond;
    uint32_t tx_read_index = 0;
    uint32_t tx_write_index = 0;
    std::thread reader_thread;
    std::thread writer_thread;
    uint32_t stop_attempts = 0;
    std::atomic<int> fd{-1};
    uint8_t fatal_stop_done = 0;
    uint8_t *rx_ring = nullptr;
    uint8_t *tx_ring = nullptr;
};

extern UartDrvState uart_drv;
#endif
