#include "connection/KT_TextReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "connection/KT_TextMessage.h"

KT_TextReader::KT_TextReader() : status_(NEED_MORE), head_(), headHave_(0), length_(0) {}

void KT_TextReader::reset() {
    status_ = NEED_MORE;
    headHave_ = 0;
    length_ = 0;
    // Handshake texts are small and a reader is reused for a few of them: drop the
    // storage along with the bytes.
    std::string().swap(body_);
    text_.clear();
}

size_t KT_TextReader::wanted() const {
    if (status_ != NEED_MORE) {
        return 0;
    }
    if (headHave_ < LENGTH_FIELD) {
        return LENGTH_FIELD - headHave_;
    }
    return length_ - body_.size();
}

size_t KT_TextReader::feed(const char* data, size_t length, Status& status) {
    size_t used = 0;
    if (data == nullptr) {
        length = 0;
    }
    while (status_ == NEED_MORE && used < length) {
        const size_t n = std::min(wanted(), length - used);
        if (headHave_ < LENGTH_FIELD) {
            std::memcpy(head_ + headHave_, data + used, n);
            headHave_ += n;
            used += n;
            if (headHave_ < LENGTH_FIELD) {
                break;
            }
            length_ = (static_cast<uint32_t>(head_[0]) << 24) |
                      (static_cast<uint32_t>(head_[1]) << 16) |
                      (static_cast<uint32_t>(head_[2]) << 8) | static_cast<uint32_t>(head_[3]);
            if (length_ == 0 || length_ > KT_TextMessage::MAX_LENGTH) {
                status_ = INVALID;
                break;
            }
            try {
                body_.reserve(length_);
            } catch (const std::bad_alloc&) {
                status_ = INVALID;
            }
            continue;
        }
        try {
            body_.append(data + used, n);
        } catch (const std::bad_alloc&) {
            status_ = INVALID;
            break;
        }
        used += n;
        if (body_.size() == length_) {
            // The framing carries no terminator; a NUL inside ends the text.
            const void* nul = std::memchr(body_.data(), '\0', body_.size());
            const size_t textLength =
                nul != nullptr ? static_cast<const char*>(nul) - body_.data() : body_.size();
            try {
                text_.assign(body_.data(), textLength);
                status_ = COMPLETE;
            } catch (const std::bad_alloc&) {
                status_ = INVALID;
            }
        }
    }
    status = status_;
    return used;
}

bool KT_isAdmitted(const std::string& verdict) {
    return std::strcmp(verdict.c_str(), "200 OK") == 0;
}

bool KT_splitRedirect(const std::string& value, std::string& host, unsigned short& port) {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    unsigned long number = 0;
    for (size_t i = colon + 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > 65535) {
            return false;
        }
    }
    if (number == 0) {
        return false;
    }
    host.assign(value, 0, colon);
    port = static_cast<unsigned short>(number);
    return true;
}

int KT_parseRedirect(const std::string& value, ACE_INET_Addr& target) {
    std::string host;
    unsigned short port = 0;
    if (!KT_splitRedirect(value, host, port)) {
        return -1;
    }
    ACE_INET_Addr parsed;
    if (parsed.set(port, host.c_str()) == -1) {
        return -1;
    }
    target = parsed;
    return 0;
}
