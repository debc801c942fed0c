#include "connection/KT_ResponseReader.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "REDO_Message.h"

namespace {

// Responses above this size give their buffer back once taken; smaller ones keep it
// for the next exchange.
const size_t RETAINED_BUFFER = 4096;

// The leading bytes a frame's header is judged on one at a time, so that a wrong one
// is found with no byte after it used.
const size_t PREFIX = 3;

using Json = nlohmann::json;

// Finds the top-level "reqId" of a JSON object without building the document: a
// response listing many participants needs none of it here.
class ReqIdFinder : public nlohmann::json_sax<Json> {
  public:
    bool isObject = false;
    bool found = false;
    std::string reqId;

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr); }
    bool number_integer(number_integer_t) override { return value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
    bool string(string_t& text) override { return value(&text); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            isObject = true;
        } else {
            value(nullptr);
        }
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        atReqId_ = depth_ == 1 && name == "reqId";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            return false;
        }
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A value begins; text is set when it is a string. A document that is a bare
    // value is no object, so parsing stops there.
    bool value(const string_t* text) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && atReqId_) {
            // A repeated member replaces the earlier one, as the payload parse reads it.
            found = text != nullptr;
            reqId = found ? *text : std::string();
            atReqId_ = false;
        }
        return true;
    }

    int depth_ = 0;
    bool atReqId_ = false;
};

}  // namespace

KT_ResponseReader::KT_ResponseReader()
    : status_(NEED_MORE), buffer_(REDO_Message::HEADER_SIZE), have_(0), frame_(0) {}

void KT_ResponseReader::reset() {
    status_ = NEED_MORE;
    have_ = 0;
    frame_ = 0;
    if (buffer_.capacity() > RETAINED_BUFFER) {
        std::vector<char>(REDO_Message::HEADER_SIZE).swap(buffer_);
    }
}

size_t KT_ResponseReader::wanted() const {
    if (status_ != NEED_MORE) {
        return 0;
    }
    if (frame_ == 0) {
        return REDO_Message::HEADER_SIZE - have_;
    }
    return frame_ - have_;
}

bool KT_ResponseReader::room(size_t needed) {
    if (buffer_.size() >= needed) {
        return true;
    }
    // Doubling keeps the copying linear; the announced length caps it, so a header
    // alone never buys more memory than the bytes that follow it.
    const size_t target = std::max(needed, std::min(frame_, 2 * buffer_.size()));
    try {
        buffer_.reserve(target);
        buffer_.resize(target);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

size_t KT_ResponseReader::feed(const char* data, size_t length, Status& status) {
    size_t used = 0;
    if (data == nullptr) {
        length = 0;
    }
    while (status_ == NEED_MORE && used < length) {
        const size_t n = have_ < PREFIX ? 1 : std::min(wanted(), length - used);
        if (!room(have_ + n)) {
            status_ = CORRUPT;
            break;
        }
        std::memcpy(buffer_.data() + have_, data + used, n);
        have_ += n;
        used += n;
        size_t frame = 0;
        switch (REDO_Message::checkFrame(buffer_.data(), have_, frame)) {
            case REDO_Message::FRAME_COMPLETE:
                status_ = COMPLETE;
                break;
            case REDO_Message::FRAME_CORRUPT:
                status_ = CORRUPT;
                break;
            case REDO_Message::FRAME_INCOMPLETE:
                // Set once the header passed; checkFrame bounds it by MAX_FRAME.
                frame_ = frame;
                break;
        }
    }
    status = status_;
    return used;
}

int KT_ResponseReader::take(REDO_Message& message) const {
    if (status_ != COMPLETE) {
        return -1;
    }
    ACE_Message_Block frame(buffer_.data(), have_);
    frame.wr_ptr(have_);
    return message.decode(frame);
}

bool KT_isAnswerTo(const REDO_Message& response, int requestType, const std::string& reqId) {
    if (static_cast<long long>(response.messageType) != static_cast<long long>(requestType) + 1) {
        return false;
    }
    try {
        ReqIdFinder finder;
        return Json::sax_parse(response.contentText(), &finder) && finder.isObject &&
               finder.found && finder.reqId == reqId;
    } catch (const std::exception&) {
        return false;
    }
}
