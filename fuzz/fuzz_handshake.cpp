// What a server sends during a data connection's handshake, read the way the client
// reads it: the login reply, the login verdict and the join verdict, each through
// KT_TextReader, then sorted and judged (parseLoginResp, KT_parseRedirect,
// KT_isAdmitted). The first byte only chooses how the rest is cut into reads; every
// cut must read the same texts and reach the same judgements, and those must agree
// with how the server side's helpers read the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "Segments.h"
#include "Wire.h"
#include "connection/KT_Connection.h"
#include "connection/KT_TextMessage.h"
#include "connection/KT_TextReader.h"

using fuzzsupport::require;
using fuzzsupport::Segments;

namespace {

struct Step {
    KT_TextReader::Status status;
    size_t end;  // stream offset after the message's bytes
    std::string text;
    int verdict;  // the login reply's kind, or whether a verdict admits

    bool operator==(const Step& other) const {
        return status == other.status && end == other.end && text == other.text &&
               verdict == other.verdict;
    }
};

// The redirect target as the client would take it. Only numeric hosts are dialled
// here: a name would be looked up on the network.
void judgeRedirect(const std::string& value) {
    std::string host;
    unsigned short port = 0;
    ACE_INET_Addr target;
    if (!KT_splitRedirect(value, host, port)) {
        require(KT_parseRedirect(value, target) == -1);
        return;
    }
    in_addr numeric;
    if (inet_pton(AF_INET, host.c_str(), &numeric) != 1) {
        return;
    }
    require(KT_parseRedirect(value, target) == 0);
    require(port != 0 && target.get_port_number() == port);
    require(target.get_ip_address() == ntohl(numeric.s_addr));
}

int judgeLoginReply(const std::string& text) {
    std::string value;
    const int kind = parseLoginResp(text, value);
    const ktserver::LoginReplyKind reference = ktserver::classifyLoginReply(text);
    static const int kinds[] = {-1, 1, 0, 2};  // by ktserver::LoginReplyKind::Kind
    require(kind == kinds[reference.kind]);
    if (kind == 0 || kind == 1) {
        require(value == reference.value);
    }
    if (kind == 1) {
        judgeRedirect(value);
    }
    return kind;
}

int judgeVerdict(const std::string& text) {
    const bool admitted = KT_isAdmitted(text);
    require(admitted == ktserver::admits(text));
    return admitted ? 1 : 0;
}

// Judges on every reading: the verdicts decide how far the handshake goes.
std::vector<Step> handshake(const uint8_t* bytes, size_t size, Segments segments, bool) {
    std::vector<Step> steps;
    KT_TextReader reader;
    size_t at = 0;
    for (int message = 0; message < 3; ++message) {
        reader.reset();
        Step step;
        step.status = fuzzsupport::readOne(reader, bytes, size, at, segments);
        step.end = at;
        step.verdict = -1;
        if (step.status == KT_TextReader::COMPLETE) {
            step.text = reader.text();
            require(step.text.find('\0') == std::string::npos);
            require(step.text.size() <= KT_TextMessage::MAX_LENGTH);
            step.verdict = message == 0 ? judgeLoginReply(step.text) : judgeVerdict(step.text);
        }
        steps.push_back(step);
        // A refusal, a redirection or a failed read ends the handshake.
        const bool goesOn =
            step.status == KT_TextReader::COMPLETE &&
            (message == 0 ? step.verdict == 0 || step.verdict == 2 : step.verdict == 1);
        if (!goesOn) {
            break;
        }
    }
    return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::requireSameUnderEveryCut(data, size, handshake);
    return 0;
}
