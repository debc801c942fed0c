#include "KT_SocketBio.h"

#include <cerrno>
#include <new>

#include <openssl/bio.h>
#include <sys/socket.h>

namespace {

// End of file is remembered so that OpenSSL can tell a closed peer from a busy one.
struct BioState {
    int fd;
    bool eof;
    bool more;
};

BioState* stateOf(BIO* bio) {
    return static_cast<BioState*>(BIO_get_data(bio));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int bioWrite(BIO* bio, const char* data, int len) {
    BioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (state->more ? MSG_MORE : 0);
    const ssize_t n = ::send(state->fd, data, static_cast<size_t>(len), flags);
    if (n < 0 && retryable(errno)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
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
            return 1;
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
    BioState* state = bio != nullptr ? new (std::nothrow) BioState{fd, false, false} : nullptr;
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

}  // namespace kt_bio
