// Parses arbitrary text as every payload class. Whatever parses must serialise to text
// without a NUL byte that parses again to the same payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KtSdk/PageMessage.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"

namespace {

// Hands the whole input, as one text, to check for seventeen payload classes in turn. Each check
// starts from fresh objects, so no class affects the next, and a broken rule traps, which the
// fuzzer reports as a crash.
void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

template <class T>
void check(const std::string& text) {
    Sptr<T> payload = T::create();
    require(payload != nullptr);
    const bool ok = payload->parse(text);
    // Holds for rejected text too: a failed parse must leave the payload invalid.
    require(ok == payload->isValid());
    if (!ok) {
        return;
    }
    const std::string first = payload->serialize();
    require(first.find('\0') == std::string::npos);
    Sptr<T> again = T::create();
    require(again->parse(first));
    // Compares the two serialised forms, not the input, which may differ in spacing or key order
    // and still mean the same.
    require(again->serialize() == first);

    // And through a frame, as it travels.
    REDO_Message out(MT_TEXT);
    require(out.contentData(payload.get()) == 0);
    ACE_Message_Block wire;
    require(out.encode(wire) == 0);
    REDO_Message in;
    require(in.decode(wire) == 0);
    require(in.contentText() == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit length, so NUL bytes inside the input reach the parsers instead of
    // ending the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    check<PageMessage>(text);
    check<REDO_Stream>(text);
    check<REDO_Notify>(text);
    check<REDO_CreateConfReq>(text);
    check<REDO_CreateConfResp>(text);
    check<REDO_TermConfReq>(text);
    check<REDO_TermConfResp>(text);
    check<REDO_AddParticipantReq>(text);
    check<REDO_AddParticipantResp>(text);
    check<REDO_RemoveParticipantReq>(text);
    check<REDO_RemoveParticipantResp>(text);
    check<REDO_ListParticipantReq>(text);
    check<REDO_ListParticipantResp>(text);
    check<REDO_CreateStreamReq>(text);
    check<REDO_CreateStreamResp>(text);
    check<REDO_RemoveStreamReq>(text);
    check<REDO_RemoveStreamResp>(text);
    return 0;
}
