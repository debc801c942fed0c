#include "KT_SocketBio.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// What a gathering BIO holds back at most before one send takes it all: four full
// records with their headers and tags.
const size_t GATHER_BYTES = 4 * (16 * 1024 + 256);

// End of file is remembered so that OpenSSL can tell a closed peer from a busy one.
struct BioState {
    int fd;
    bool eof;
    bool more;
    bool gather;
    // Records taken but not sent yet (gathering), from heldAt on.
    std::vector<char> held;
    size_t heldAt;
    unsigned long long taken;  // bytes written to the BIO, held or sent
    unsigned long long sent;   // bytes the socket took
};

BioState* stateOf(BIO* bio) {
    return static_cast<BioState*>(BIO_get_data(bio));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Sends what is held and then len bytes of data (none when data is null) in one call;
// the count of data's bytes sent, or -1 (a retry flagged when the socket was full or
// the held bytes did not all go).
int sendHeldAnd(BIO* bio, const char* data, size_t len) {
    BioState* state = stateOf(bio);
    iovec iov[2];
    int count = 0;
    const size_t heldLeft = state->held.size() - state->heldAt;
    if (heldLeft > 0) {
        iov[count++] = {state->held.data() + state->heldAt, heldLeft};
    }
    if (len > 0) {
        iov[count++] = {const_cast<char*>(data), len};
    }
    if (count == 0) {
        return 0;
    }
    msghdr message = {};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (state->more ? MSG_MORE : 0);
    const ssize_t n = ::sendmsg(state->fd, &message, flags);
    if (n < 0) {
        if (retryable(errno)) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    const size_t sent = static_cast<size_t>(n);
    state->sent += sent;
    if (sent > heldLeft) {
        state->taken += sent - heldLeft;
    }
    if (sent < heldLeft) {
        state->heldAt += sent;
        BIO_set_retry_write(bio);
        return -1;
    }
    if (heldLeft > 0) {
        // The end of a batch gives the room back; a busy connection takes it again.
        std::vector<char>().swap(state->held);
        state->heldAt = 0;
    }
    if (sent == heldLeft && len > 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(sent - heldLeft);
}

int bioWrite(BIO* bio, const char* data, int len) {
    BioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    const size_t size = static_cast<size_t>(len);
    if (state->gather && state->more && state->held.size() - state->heldAt + size <= GATHER_BYTES) {
        // A record of a batch that is not over: it leaves with the next ones, one send
        // for several records instead of one each.
        if (state->heldAt > 0) {
            state->held.erase(state->held.begin(),
                              state->held.begin() + static_cast<long>(state->heldAt));
            state->heldAt = 0;
        }
        if (state->held.capacity() == 0) {
            state->held.reserve(GATHER_BYTES);
        }
        state->held.insert(state->held.end(), data, data + size);
        state->taken += size;
        return len;
    }
    return sendHeldAnd(bio, data, size);
}

int bioRead(BIO* bio, char* data, int len) {
    BioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(state->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n < 0 && retryable(errno)) {
        BIO_set_retry_read(bio);
    } else if (n == 0) {
        state->eof = true;
    }
    return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            BIO_clear_retry_flags(bio);
            return sendHeldAnd(bio, nullptr, 0) < 0 ? -1 : 1;
        case BIO_CTRL_EOF:
            return stateOf(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO* bio) {
    delete stateOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Made once, never freed: sessions may outlive any static that would free it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KtSdk socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

namespace kt_bio {

BIO* socketBio(int fd) {
    BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    BioState* state = bio != nullptr ? new (std::nothrow)
                                           BioState{fd, false, false, false, {}, 0, 0, 0}
                                     : nullptr;
    if (state == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, state);
    return bio;
}

void setMore(BIO* bio, bool more) {
    if (bio != nullptr) {
        stateOf(bio)->more = more;
    }
}

void setGather(BIO* bio, bool gather) {
    if (bio != nullptr) {
        stateOf(bio)->gather = gather;
    }
}

unsigned long long taken(BIO* bio) {
    return bio != nullptr ? stateOf(bio)->taken : 0;
}

unsigned long long sent(BIO* bio) {
    return bio != nullptr ? stateOf(bio)->sent : 0;
}

bool holds(BIO* bio) {
    if (bio == nullptr) {
        return false;
    }
    const BioState* state = stateOf(bio);
    return state->held.size() > state->heldAt;
}

}  // namespace kt_bio
