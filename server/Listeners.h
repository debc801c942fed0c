// The three listening sockets of a server (control P, text P + 1, file P + 2): binding a
// free triple, closing and reopening on the same numbers, and accepting. Accepting keeps
// one spare descriptor so that, out of descriptors, a newcomer is still taken off the
// backlog and closed instead of being left to retry forever.
#ifndef KTSERVER_LISTENERS_H
#define KTSERVER_LISTENERS_H

#include <cstdint>
#include <string>

namespace ktserver {

class Listeners {
  public:
    Listeners();
    ~Listeners();
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // Binds all three on `address`; port 0 finds a free triple below the ports the kernel
    // gives outgoing connections (random tries). Accepted sockets inherit
    // `receiveBuffer` (SO_RCVBUF, 0 keeps the system's). False with a reason.
    bool open(const std::string& address, std::uint16_t port, int receiveBuffer,
              std::string* error);
    // Listens again on the port numbers of the last open (after closeAll).
    bool reopen(std::string* error);
    void closeAll();

    bool listening(int index) const { return fds_[index] >= 0; }
    int fd(int index) const { return fds_[index]; }
    std::uint16_t port() const { return port_; }

    struct Accepted {
        enum Kind {
            Socket,   // `fd` is a new non-blocking connection from `peer`
            None,     // the backlog is empty
            Refused,  // out of descriptors: one newcomer was taken and closed
            Failed,   // accept failed otherwise (`error`); pause before trying again
        } kind = None;
        int fd = -1;
        std::string peer;
        int error = 0;
    };
    Accepted accept(int index);

  private:
    bool openOne(int index, std::uint16_t port, std::string& why);
    bool openTriple(std::uint16_t base, std::string& why);  // all three, or none
    bool openKernelsTriple(std::string& why);               // P of the kernel's choosing

    std::string address_;
    int receiveBuffer_ = 0;
    std::uint16_t port_ = 0;
    int fds_[3] = {-1, -1, -1};
    int spare_ = -1;
};

}  // namespace ktserver

#endif
