#pragma once
// Utilities the IPC client library exports for native code of the hosting
// application: pixel conversions, H.264 parameter-set parsers and NAL
// helpers, a timer module, a local socket client and a byte ring buffer.

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- pixel conversions (w x h frames, 4:2:0); 0, or -1 for empty pointers
int nv21_to_yuv420p(const unsigned char* src, unsigned char* dst, int w, int h);
int nv21_to_yuv420p_1(const unsigned char* src, unsigned char* dst, int w, int h);
int nv21_to_yuv420p_2(const unsigned char* src, unsigned char* dst, int w, int h);
int yuv420sp_2_yuv420p(const unsigned char* src, unsigned char* dst, int ignored, int w, int h);
int yuv420p_2_yuv420sp(const unsigned char* src, unsigned char* dst, int ignored, int w, int h);
int dr_cutYuv420sp(const unsigned char* src, int stride, int sliceHeight, unsigned char* dst, int w, int h);
void InitConvtTblNew(void);
// B, G, R per pixel, outWidth pixels a row, rows from the bottom up.
void I420_2_RGB24(unsigned char* rgb, const unsigned char* y, int yStride, const unsigned char* u, int uStride,
                  const unsigned char* v, int vStride, int w, int h, int outWidth);

// ---- H.264
// data: start code 00 00 00 01, then the SPS NAL. 1, or 0 for a bad start or
// a parameter set that ends early.
int h264_resolution_parser_get(const unsigned char* data, int len, int* width, int* height);
// data: the SPS NAL from its header byte. 1, or 0 when it is no SPS or ends early.
int h264_decode_sps(const unsigned char* data, unsigned int len, int* width, int* height, int* fps);
// Drops the 03 of every 00 00 03 in place; returns the new length.
int de_emulation_prevention(unsigned char* data, unsigned int* len);
// Bit readers of h264_resolution_parser_get over the globals below; past the
// end they read zeros and set g_h264_parser_overrun.
extern const unsigned char* g_h264_parser_data;
extern uint16_t g_h264_parser_data_len;
extern int g_cur_bit;
extern int g_h264_parser_overrun;
int ReadBit(void);
int ReadBits(int n);
int ReadExponentialGolombCode(void);
int ReadSE(void);
// The NAL type after a 3- or 4-byte start code; -1 for size <= 5 or no start code.
int get_nal_type(const unsigned char* data, int size);
// 4 when data begins with 00 00 00 01, else 0.
int h24_get_start_bytes(const unsigned char* data);

// ---- timers: a module of n timers served by a thread of its own
typedef struct bcm_timer_module* bcm_timer_module_id;
typedef struct bcm_timer* bcm_timer_id;
typedef void (*bcm_timer_cb)(bcm_timer_id timer, int arg);
// 0, or -1 (no memory, no thread, n < 1).
int bcm_timer_module_init(int n, bcm_timer_module_id* module);
// Stops the thread and frees the module and its timers.
int bcm_timer_module_cleanup(bcm_timer_module_id module);
// on: callbacks may run; off: they wait (nested).
int bcm_timer_module_enable(bcm_timer_module_id module, int on);
// 0, or -1 when the pool is empty.
int bcm_timer_create(bcm_timer_module_id module, bcm_timer_id* timer);
int bcm_timer_delete(bcm_timer_id timer);
int bcm_timer_connect(bcm_timer_id timer, bcm_timer_cb fn, int arg);
// A value below 1 us cancels; a non-zero interval re-arms after each expiry.
int bcm_timer_settime(bcm_timer_id timer, const struct itimerspec* spec);
int bcm_timer_gettime(bcm_timer_id timer, struct itimerspec* spec);
int bcm_timer_cancel(bcm_timer_id timer);
// dst = src with the nanoseconds turned into microseconds.
int bcm_timer_change_expirytime(struct itimerspec* dst, const struct itimerspec* src);
// The wall clock in microseconds, 32 bits.
uint32_t uclock(void);

// ---- local (AF_UNIX, file-system name) socket client
enum { CLIENT_STATUS_DESTROY = 0, CLIENT_STATUS_CREATED = 1, CLIENT_STATUS_CONNECTED = 2 };
typedef struct LocalSocketClient {
    int status;
    int fd;
} LocalSocketClient;
int init_local_socket_tcp_client(LocalSocketClient* client);
int connect_to_local_socket_server(LocalSocketClient* client, const char* name);
int send_message_to_server(LocalSocketClient* client, const void* data, int len);
int read_message_from_server(LocalSocketClient* client, void* buffer, int size);
int uninit_local_socket_tcp_client(LocalSocketClient* client);

// ---- byte ring buffer
typedef struct LoopBuf {
    uint64_t written;
    uint64_t read;
    uint32_t size;  // a power of two
    unsigned char* mem;
} LoopBuf;
// 0, or 1 for size 0 or no memory; the size is rounded up to a power of two.
int InitLoopBuf(LoopBuf* buf, uint32_t size);
uint32_t PutData(LoopBuf* buf, const void* src, uint32_t n);
uint32_t GetData(LoopBuf* buf, void* dst, uint32_t n, int peek);
uint32_t DiscardSomeData(LoopBuf* buf, uint32_t n);
void ResetLoopBuf(LoopBuf* buf);
uint32_t GetBufLen(const LoopBuf* buf);
uint32_t GetDataLen(const LoopBuf* buf);
uint32_t GetIdleBufLen(const LoopBuf* buf);
void UninitLoopBuf(LoopBuf* buf);

// ---- small functions
int hex2int(int n);

#ifdef __cplusplus
}
#endif
