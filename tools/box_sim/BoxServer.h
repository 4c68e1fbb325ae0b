#pragma once
// A stand-in for the telematics box's IPC server on the loopback interface:
// the control server answers the handshake and data-index queries as told
// and sends commands and raw bytes on demand; the media server takes the
// frames of the media link apart.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace box_sim {

// Moves the calling process, while it has one thread, into a network
// namespace of its own with its loopback up, so the link's fixed ports do
// not meet those of other processes (a second test run, say). False where
// the machine does not allow it: the process then shares the machine's ports.
bool TakePrivateLoopback();

// A listening loopback TCP socket and one client at a time.
class Listener {
public:
    explicit Listener(int port);
    virtual ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Listening() const { return listenFd_ >= 0; }
    int Port() const { return port_; }

protected:
    // Runs per accepted client until it closes or the server stops.
    virtual void Serve(int fd) = 0;
    void Start();
    void Stop();
    // Reads exactly n bytes; false when the client went or the server stops.
    bool ReadAll(int fd, void* buffer, size_t n);
    bool WriteAll(int fd, const void* data, size_t n);
    int ClientFd();
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;

private:
    void Run();
    int port_;
    int listenFd_ = -1;
    int clientFd_ = -1;
    std::thread thread_;
};

struct UserMessage {
    int32_t code = 0;
    std::vector<uint8_t> payload;
};

class ControlServer : public Listener {
public:
    enum class Handshake { kRight, kWrongCode, kSilence };
    explicit ControlServer(int port);
    ~ControlServer() override;

    void SetHandshake(Handshake h);
    // Data-index answers: a known ID gets its index; with auto-numbering,
    // every new ID gets the next number from first.
    void SetDataIndex(const std::string& uniqueID, int32_t index);
    void AutoNumber(int32_t first);

    // Waits until the count of answered handshakes / accepted connections
    // reaches n.
    bool WaitHandshakes(int n, int timeoutMs = 30000);
    bool WaitConnections(int n, int timeoutMs = 30000);
    bool WaitMessages(size_t n, int timeoutMs = 30000);
    int Handshakes();
    int Connections();
    std::vector<UserMessage> Messages();

    // To the connected client; false without one.
    bool SendCommand(int32_t cmd, int32_t dataIndex, int64_t time);
    bool SendMessage(int32_t code, const std::vector<uint8_t>& payload);
    bool SendRaw(const std::vector<uint8_t>& bytes);
    bool SendDataIndexAnswer(const std::vector<uint8_t>& uniqueID512, int32_t index);
    void CloseClient();

protected:
    void Serve(int fd) override;

private:
    Handshake handshake_ = Handshake::kRight;
    std::map<std::string, int32_t> indices_;
    bool autoNumber_ = false;
    int32_t nextIndex_ = 0;
    int handshakes_ = 0;
    int connections_ = 0;
    std::vector<UserMessage> messages_;
};

struct MediaFrame {
    int32_t dataIndex = 0, fmt = 0, width = 0, height = 0, size = 0;
    std::vector<uint8_t> bytes;
};

class MediaServer : public Listener {
public:
    explicit MediaServer(int port);
    ~MediaServer() override;
    bool WaitFrames(size_t n, int timeoutMs = 30000);
    bool WaitConnections(int n, int timeoutMs = 30000);
    std::vector<MediaFrame> Frames();
    size_t FrameCount();
    // Keeps the bytes of the first n frames only (all headers are kept).
    void KeepBytesOfFirst(size_t n) { keepBytes_ = n; }
    void CloseClient();

protected:
    void Serve(int fd) override;

private:
    std::vector<MediaFrame> frames_;
    int connections_ = 0;
    std::atomic<size_t> keepBytes_{SIZE_MAX};
};

}  // namespace box_sim
