#pragma once
// Frame source: YUV frames offered to one consumer process per data index
// through a shared-memory region whose descriptor is handed out on an
// abstract local socket.

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QMT_DATASOURCE_COUNT = 16,
    QMT_CONTROL_HEADER_SIZE = 48,
};

// 0 done (also when the frame is dropped for a lagging consumer); -2 index
// outside 0..15; -3 no region for the index; -4 region of another type; -7
// len differs from the region's w*h*3/2. len 0 releases the index.
int qmtShareMemoryPutYUVFrame(int index, int format, int w, int h, void* data, int len);
int NativePutdataToShareMemory(int index, int format, int w, int h, void* data, int len);

// The listening socket of the index: -100 index outside 0..15, -101 no
// socket, -102 bind failed, -103 listen failed.
int qmtunixsocketbind(int index);
// The consumer's side: -100 bad index, -2 no socket, -3 connect failed.
int qmtunixsocketconnect(int index);
int qmtunixsocketaccept(int socket);
int qmtunixsocketclose(int socket);
int qmtunixsocketsend(int socket, const void* data, int len);
int qmtunixsocketrecv(int socket, void* data, int len);
// Descriptor passing: 0, or -1.
int qmt_send_fd(int socket, int fd);
// 0 when a descriptor arrived into *fd, -1 otherwise.
int qmt_recv_fd(int socket, int* fd);

// 0 for 0..15, else -1.
int CheckDatasourceIndex(int index);
// The library's log: writes nothing.
void qmtlognative(const char* format, ...);

#ifdef __cplusplus
}
#endif
