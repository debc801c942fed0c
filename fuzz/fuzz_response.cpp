// What a server may send on the control connection, read the way the client reads its
// responses: one after another through KT_ResponseReader, each taken, checked as an
// answer to every request type and parsed as every response payload. The first byte
// only chooses how the rest is cut into reads; every cut must frame the same responses.
// The answer check reads the JSON its own way, so it must agree with the payload parse
// on the reqId.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "Segments.h"
#include "connection/KT_ResponseReader.h"

using fuzzsupport::require;
using fuzzsupport::Segments;

namespace {

struct Response {
    KT_ResponseReader::Status status;
    size_t end;  // stream offset after the frame's bytes
    int type;
    std::string content;

    bool operator==(const Response& other) const {
        return status == other.status && end == other.end && type == other.type &&
               content == other.content;
    }
};

template <class Payload>
void judge(const REDO_Message& response, int requestType) {
    Sptr<Payload> payload = Payload::create();
    require(payload != nullptr);
    const std::string text = response.contentText();
    const bool valid = payload->parse(text);
    const bool answersOne = KT_isAnswerTo(response, requestType, "1");
    if (answersOne) {
        require(response.messageType == requestType + 1);
    }
    if (!valid) {
        return;
    }
    if (answersOne) {
        require(payload->getReqId() == "1");
    }
    if (response.messageType == requestType + 1 && !payload->getReqId().empty()) {
        require(KT_isAnswerTo(response, requestType, payload->getReqId()));
    }
}

void judgeAll(const REDO_Message& response) {
    judge<REDO_CreateConfResp>(response, MT_CREATE_CONF);
    judge<REDO_TermConfResp>(response, MT_TERM_CONF);
    judge<REDO_AddParticipantResp>(response, MT_ADD_PARTICIPANT);
    judge<REDO_RemoveParticipantResp>(response, MT_REMOVE_PARTICIPANT);
    judge<REDO_ListParticipantResp>(response, MT_LIST_PARTICIPANT);
    judge<REDO_CreateStreamResp>(response, MT_CREATE_STREAM);
    judge<REDO_RemoveStreamResp>(response, MT_REMOVE_STREAM);
}

std::vector<Response> responses(const uint8_t* bytes, size_t size, Segments segments,
                                bool withJudging) {
    std::vector<Response> out;
    KT_ResponseReader reader;
    size_t at = 0;
    for (;;) {
        reader.reset();
        Response r;
        r.status = fuzzsupport::readOne(reader, bytes, size, at, segments);
        r.end = at;
        r.type = -1;
        if (r.status == KT_ResponseReader::COMPLETE) {
            REDO_Message message;
            require(reader.take(message) == 0);
            r.type = message.messageType;
            r.content.assign(message.contentBlock.rd_ptr(), message.contentLength());
            if (withJudging) {
                judgeAll(message);
            }
        } else {
            REDO_Message message;
            require(reader.take(message) == -1);
        }
        out.push_back(r);
        // Past a corrupt header nothing can be framed; with no bytes left nothing comes.
        if (r.status != KT_ResponseReader::COMPLETE || at == size) {
            return out;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::requireSameUnderEveryCut(data, size, responses);
    return 0;
}
