// A relay between library clients and a server that reads what it passes: it listens on
// three consecutive ports (control, text, file), relays each connection to the same kind
// of port of the server, tells whose connection it is from its login, and cuts the bytes
// of each direction into handshake texts and frames. Faults are aimed at one user's file
// connections: one byte of a file block changed, the connections cut after a number of
// blocks (or every connection of the user), the bytes towards the user held back, or the
// user shut out altogether.
//
// Two threads per connection (one per direction), blocking sockets watched with poll;
// stop() (or the destructor) ends them all. Every method may be called from any thread.
#ifndef KTSDK_TESTS_FAULTRELAY_H
#define KTSDK_TESTS_FAULTRELAY_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Listeners.h"

namespace kttest {

class FaultRelay {
  public:
    enum Port { Control = 0, Text = 1, File = 2 };
    enum Direction { ToServer = 0, ToClient = 1 };

    explicit FaultRelay(std::uint16_t serverPort);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    bool start(std::string* why);
    void stop();
    // "127.0.0.1:P", what the clients dial.
    std::string address() const;

    // File blocks relayed so far in direction on user's file connections.
    std::size_t blocks(const std::string& user, Direction direction);
    // Waits until blocks() reaches n; false at the deadline.
    bool waitBlocks(const std::string& user, Direction direction, std::size_t n);
    // The next file block towards user gets its content byte at `at` inverted.
    void corruptNextBlock(const std::string& user, std::size_t at);
    // Once `after` more file blocks went in direction on user's file connections, those
    // connections (everything: all of user's, text and control too) are cut (both ends
    // closed), once. The user may connect again.
    void cutAfterBlocks(const std::string& user, Direction direction, std::size_t after,
                        bool everything = false);
    // Once `after` more file blocks went towards user, nothing more goes towards it on its
    // file connections until release.
    void holdAfterBlocks(const std::string& user, std::size_t after);
    void release(const std::string& user);
    // Cuts every connection of user now and every one it opens from now on.
    void banish(const std::string& user);

  private:
    struct Connection;
    struct Rules {
        std::size_t blocks[2] = {0, 0};
        long corruptAt = -1;
        long cutAt[2] = {-1, -1};  // in blocks of that direction
        bool cutAll[2] = {false, false};
        long holdAt = -1;  // in blocks towards the user
        bool held = false;
        bool banished = false;
    };

    void acceptLoop();
    void pass(std::shared_ptr<Connection> conn, Direction direction);
    // Applies the rules to one whole unit (text or frame); false: cut the connection.
    bool onUnit(Connection& conn, Direction direction, std::string& unit, bool frame);
    void cutLocked(Connection& conn);
    bool waitWhileHeld(Connection& conn);

    const std::uint16_t serverPort_;
    ktserver::Listeners listeners_;
    int stopPipe_[2] = {-1, -1};
    bool stopping_ = false;
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Rules> rules_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

}  // namespace kttest

#endif
