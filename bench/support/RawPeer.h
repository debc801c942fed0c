// A blocking loopback client that speaks the wire by hand, for the benchmarks that measure
// ktserver without the library in the way, or with an extension before the library speaks
// it: text messages, frames, the login with its challenge, the join. Every wait ends after
// 20 s. One thread at a time.
#ifndef KTSDK_BENCH_RAWPEER_H
#define KTSDK_BENCH_RAWPEER_H

#include <string>
#include <vector>

namespace ktbench {

class RawPeer {
  public:
    RawPeer() = default;
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connect(int port);  // 127.0.0.1, TCP_NODELAY
    void close();
    bool open() const { return fd_ >= 0; }

    bool send(const std::string& bytes);
    bool sendText(const std::string& text);
    bool recvText(std::string& text);  // all its bytes
    // One whole frame, header included, and its type.
    bool recvFrame(std::string& frame, int* type);

    // Connects and logs in with the answer to the challenge; the verdict, all of it.
    bool logIn(int port, const std::string& user, const std::string& password,
               std::string* verdict = nullptr);
    // logIn, then the join: the conference id, and a NUL and `ask` unless it is empty.
    // True when admitted, with the join's verdict, all of it.
    bool join(int port, const std::string& user, const std::string& password,
              const std::string& confId, const std::string& ask, std::string* verdict = nullptr);

  private:
    bool recvAll(char* data, std::size_t size);
    int fd_ = -1;
};

// A conference of `organiser`'s with `others` added, made on a control connection of
// the server at `port`; its id, or empty.
std::string rawConference(int port, const std::string& organiser, const std::string& password,
                          const std::vector<std::string>& others);

}  // namespace ktbench

#endif
