/*
 * Converts conference, participant, stream, notification and resume payloads between C++ objects
 * and JSON text. Writers fill an ordered object and pass it to dump(), so members leave in the
 * order they were added. Readers give parseObject() a lambda that copies members into the
 * payload's fields, and the outcome is kept in valid_. Missing or mistyped members mostly fall
 * back to defaults, but a response needs an integer returnValue and a resume acknowledgement an
 * unsigned count. After a failed parse the fields may mix defaults, new values and earlier ones,
 * so the result has to be checked before they are used.
 */
#include "REDO_Payloads.h"

#include <climits>
#include <exception>
#include <new>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
// Written members keep the order of the protocol's table.
using OutJson = nlohmann::ordered_json;

// A string member; "" when absent or not a string.
std::string getString(const Json& obj, const char* key) {
    // A const object has to be searched with find(), because its operator[] must not be called
    // with a missing key.
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compact text. Bytes that are not UTF-8 are replaced rather than thrown on, and
// nlohmann escapes control characters, so the content never holds a NUL byte.
std::string dump(const OutJson& out) {
    return out.dump(-1, ' ', false, OutJson::error_handler_t::replace);
}

// An integer member that fits an int; false when absent, not an integer or out of range.
bool getInt(const Json& obj, const char* key, int& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        return false;
    }
    // Unsigned is tested first because is_number_integer() is also true for unsigned values.
    // 18446744073709551615 read as signed would turn into -1 and pass the range test further down;
    // here it exceeds INT_MAX and is refused.
    if (it->is_number_unsigned()) {
        const auto v = it->get<Json::number_unsigned_t>();
        if (v > static_cast<Json::number_unsigned_t>(INT_MAX)) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<Json::number_integer_t>();
        if (v < INT_MIN || v > INT_MAX) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    // Floating-point numbers end up here, so 3.0 is refused although its value is whole. out is
    // left untouched whenever the result is false, so callers set their default beforehand.
    return false;
}

bool getBool(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    // Only a JSON true counts; the number 1 and the string "true" both give false.
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Turns a failed allocation into a null pointer, so callers of the create() functions built on it
// have to test for null.
template <class T>
Sptr<T> makeShared() {
    try {
        return std::make_shared<T>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Runs fill(obj) on the parsed object; any failure, including a throw from a member
// access or from memory exhaustion, leaves the payload invalid instead of escaping.
template <class Fill>
bool parseObject(const std::string& content, bool& valid, Fill fill) {
    // Cleared first so that an early return cannot leave the result of a previous parse standing.
    // The reference is to the payload's own valid_.
    valid = false;
    try {
        // The content is text up to its first NUL, as REDO_Message::contentText() gives it.
        const Json obj = Json::parse(content.c_str(), nullptr, false);
        // With exceptions switched off, parse() reports bad syntax as a discarded value.
        // Well-formed JSON that is not an object, such as [1,2] or 5, is refused as well, because
        // the readers look members up by key.
        if (obj.is_discarded() || !obj.is_object()) {
            return false;
        }
        // fill's return value decides whether the members are acceptable. Fields it has already
        // set are not rolled back when it returns false or throws.
        valid = fill(obj);
    } catch (const std::exception&) {
        valid = false;
    }
    return valid;
}

OutJson streamJson(const REDO_Stream& s, bool withId) {
    OutJson out = OutJson::object();
    if (withId) {
        out["id"] = s.getID();
    }
    out["type"] = s.getType();
    out["dir"] = s.getDir();
    return out;
}

// A missing or non-object stream is not an error: the result is null, and the calling parse
// functions store it over any earlier stream.
Sptr<REDO_Stream> streamFrom(const Json& obj) {
    const auto it = obj.find("stream");
    if (it == obj.end() || !it->is_object()) {
        return nullptr;
    }
    Sptr<REDO_Stream> s = REDO_Stream::create();
    if (s) {
        s->setID(getString(*it, "id"));
        s->setType(getString(*it, "type"));
        s->setDir(getString(*it, "dir"));
    }
    return s;
}

OutJson participantsJson(const Sptr<REDO_ParticipantList>& list) {
    OutJson out = OutJson::array();
    // A null list counts as empty, so the participants member is written as [] rather than left
    // out.
    const int count = list ? list->getParticipantCount() : 0;
    for (int i = 0; i < count; ++i) {
        const Sptr<REDO_Participant> p = list->getParticipant(i);
        if (!p) {
            continue;
        }
        OutJson entry = OutJson::object();
        entry["partId"] = p->getPartId();
        entry["roles"] = p->getRoleList();
        out.push_back(std::move(entry));
    }
    return out;
}

// Entries that are not objects, and roles that are not strings, are skipped.
Sptr<REDO_ParticipantList> participantsFrom(const Json& obj) {
    Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
    if (!list) {
        // Thrown, not returned as null, so that parseObject() catches it and marks the payload
        // invalid. A null list would be hidden by orEmpty() and look like a conference without
        // participants.
        throw std::bad_alloc();
    }
    const auto it = obj.find("participants");
    if (it == obj.end() || !it->is_array()) {
        return list;
    }
    for (const Json& entry : *it) {
        if (!entry.is_object()) {
            continue;
        }
        Sptr<REDO_Participant> p = REDO_Participant::create();
        if (!p) {
            throw std::bad_alloc();
        }
        // An entry without a partId is kept, with an empty one. {"partId":"p1","roles":["a",3]}
        // gives p1 with the single role a.
        p->setPartId(getString(entry, "partId"));
        std::vector<std::string> roles;
        const auto r = entry.find("roles");
        if (r != entry.end() && r->is_array()) {
            for (const Json& role : *r) {
                if (role.is_string()) {
                    roles.push_back(role.get<std::string>());
                }
            }
        }
        p->setRoleList(roles);
        list->addParticipant(p);
    }
    return list;
}

Sptr<REDO_ParticipantList> orEmpty(const Sptr<REDO_ParticipantList>& list) {
    // A list made here is new on each call and is not stored in the payload, so participants added
    // to it will not be serialized. The result can still be null when memory is short.
    return list ? list : REDO_ParticipantList::create();
}

}  // namespace

// ---- stream record and notification ----

Sptr<REDO_Stream> REDO_Stream::create() {
    return makeShared<REDO_Stream>();
}

std::string REDO_Stream::serialize() const {
    return dump(streamJson(*this, true));
}

bool REDO_Stream::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        id_ = getString(obj, "id");
        type_ = getString(obj, "type");
        dir_ = getString(obj, "dir");
        return true;
    });
}

Sptr<REDO_Notify> REDO_Notify::create() {
    return makeShared<REDO_Notify>();
}

std::string REDO_Notify::serialize() const {
    OutJson out = OutJson::object();
    out["code"] = code_;
    out["param"] = param_;
    return dump(out);
}

bool REDO_Notify::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        // getInt() leaves code_ alone when it fails, so without this reset an object parsed twice
        // could keep the first code. A notification without a usable code still counts as valid.
        code_ = 0;
        getInt(obj, "code", code_);
        param_ = getString(obj, "param");
        return true;
    });
}

Sptr<REDO_ResumeAck> REDO_ResumeAck::create() {
    return makeShared<REDO_ResumeAck>();
}

std::string REDO_ResumeAck::serialize() const {
    OutJson out = OutJson::object();
    out["received"] = received_;
    return dump(out);
}

bool REDO_ResumeAck::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        const auto it = obj.find("received");
        // The parser stores non-negative integers as unsigned, so 0 and 12 pass while -1, 1.5 and
        // "12" are refused. getInt() would not do, as the count may exceed INT_MAX. On refusal
        // received_ keeps its earlier value.
        if (it == obj.end() || !it->is_number_unsigned()) {
            return false;
        }
        received_ = it->get<std::uint64_t>();
        return true;
    });
}

// ---- requests: reqId and confId first, then the request's own members ----

namespace {

// Insertion order is the order on the wire, so callers add their own members after these two.
OutJson requestJson(const std::string& reqId, const std::string& confId) {
    OutJson out = OutJson::object();
    out["reqId"] = reqId;
    out["confId"] = confId;
    return out;
}

OutJson responseJson(const std::string& reqId, int returnValue) {
    OutJson out = OutJson::object();
    out["reqId"] = reqId;
    out["returnValue"] = returnValue;
    return out;
}

// A response is valid only with an integer returnValue.
bool readResponse(const Json& obj, std::string& reqId, int& returnValue) {
    reqId = getString(obj, "reqId");
    // This 0 equals RC_SUCCESS but also remains when returnValue is missing or unusable, so the
    // code means something only if the parse succeeded. {"reqId":"7","returnValue":6} is valid
    // with 6; with "6" as a string the response is invalid and the code reads 0.
    returnValue = 0;
    return getInt(obj, "returnValue", returnValue);
}

}  // namespace

Sptr<REDO_CreateConfReq> REDO_CreateConfReq::create() {
    return makeShared<REDO_CreateConfReq>();
}

std::string REDO_CreateConfReq::serialize() const {
    // A new conference has no id yet, so this request carries none.
    OutJson out = OutJson::object();
    out["reqId"] = reqId_;
    out["confType"] = confType_;
    out["confSubject"] = confSubject_;
    out["confDescription"] = confDescription_;
    out["mailAddr"] = mailAddr_;
    out["saveHistory"] = saveHistory_;
    return dump(out);
}

bool REDO_CreateConfReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        // serialize() does not write this member, so a request produced by it reads back with an
        // empty confId_.
        confId_ = getString(obj, "confId");
        confType_ = getString(obj, "confType");
        confSubject_ = getString(obj, "confSubject");
        confDescription_ = getString(obj, "confDescription");
        mailAddr_ = getString(obj, "mailAddr");
        saveHistory_ = getBool(obj, "saveHistory");
        return true;
    });
}

Sptr<REDO_CreateConfResp> REDO_CreateConfResp::create() {
    return makeShared<REDO_CreateConfResp>();
}

std::string REDO_CreateConfResp::serialize() const {
    OutJson out = responseJson(reqId_, returnValue_);
    out["confId"] = confId_;
    return dump(out);
}

bool REDO_CreateConfResp::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        // Read before readResponse(), whose result has to be the lambda's own. confId is not
        // required: a response without it is valid and has an empty id.
        confId_ = getString(obj, "confId");
        return readResponse(obj, reqId_, returnValue_);
    });
}

Sptr<REDO_TermConfReq> REDO_TermConfReq::create() {
    return makeShared<REDO_TermConfReq>();
}

std::string REDO_TermConfReq::serialize() const {
    return dump(requestJson(reqId_, confId_));
}

bool REDO_TermConfReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        // Neither id is required, so {} parses as valid with both empty. Code acting on the
        // request has to check them itself.
        reqId_ = getString(obj, "reqId");
        confId_ = getString(obj, "confId");
        return true;
    });
}

Sptr<REDO_TermConfResp> REDO_TermConfResp::create() {
    return makeShared<REDO_TermConfResp>();
}

std::string REDO_TermConfResp::serialize() const {
    return dump(responseJson(reqId_, returnValue_));
}

bool REDO_TermConfResp::parse(const std::string& content) {
    // Validity rests on returnValue alone; a missing reqId only becomes an empty string.
    return parseObject(content, valid_,
                       [this](const Json& obj) { return readResponse(obj, reqId_, returnValue_); });
}

Sptr<REDO_AddParticipantReq> REDO_AddParticipantReq::create() {
    return makeShared<REDO_AddParticipantReq>();
}

Sptr<REDO_ParticipantList> REDO_AddParticipantReq::getParticipantList() const {
    return orEmpty(list_);
}

std::string REDO_AddParticipantReq::serialize() const {
    OutJson out = requestJson(reqId_, confId_);
    out["participants"] = participantsJson(list_);
    return dump(out);
}

bool REDO_AddParticipantReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        confId_ = getString(obj, "confId");
        // Stores a new list instead of refilling the old one, so a list handed out earlier by
        // getParticipantList() is not changed by a second parse.
        list_ = participantsFrom(obj);
        return true;
    });
}

Sptr<REDO_AddParticipantResp> REDO_AddParticipantResp::create() {
    return makeShared<REDO_AddParticipantResp>();
}

std::string REDO_AddParticipantResp::serialize() const {
    return dump(responseJson(reqId_, returnValue_));
}

bool REDO_AddParticipantResp::parse(const std::string& content) {
    return parseObject(content, valid_,
                       [this](const Json& obj) { return readResponse(obj, reqId_, returnValue_); });
}

Sptr<REDO_RemoveParticipantReq> REDO_RemoveParticipantReq::create() {
    return makeShared<REDO_RemoveParticipantReq>();
}

std::string REDO_RemoveParticipantReq::serialize() const {
    OutJson out = requestJson(reqId_, confId_);
    out["partId"] = partId_;
    return dump(out);
}

bool REDO_RemoveParticipantReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        confId_ = getString(obj, "confId");
        // A missing partId and an empty one look the same after this, and both leave the request
        // valid.
        partId_ = getString(obj, "partId");
        return true;
    });
}

Sptr<REDO_RemoveParticipantResp> REDO_RemoveParticipantResp::create() {
    return makeShared<REDO_RemoveParticipantResp>();
}

std::string REDO_RemoveParticipantResp::serialize() const {
    return dump(responseJson(reqId_, returnValue_));
}

bool REDO_RemoveParticipantResp::parse(const std::string& content) {
    return parseObject(content, valid_,
                       [this](const Json& obj) { return readResponse(obj, reqId_, returnValue_); });
}

Sptr<REDO_ListParticipantReq> REDO_ListParticipantReq::create() {
    return makeShared<REDO_ListParticipantReq>();
}

std::string REDO_ListParticipantReq::serialize() const {
    return dump(requestJson(reqId_, confId_));
}

bool REDO_ListParticipantReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        confId_ = getString(obj, "confId");
        return true;
    });
}

Sptr<REDO_ListParticipantResp> REDO_ListParticipantResp::create() {
    return makeShared<REDO_ListParticipantResp>();
}

Sptr<REDO_ParticipantList> REDO_ListParticipantResp::getParticipantList() const {
    return orEmpty(list_);
}

std::string REDO_ListParticipantResp::serialize() const {
    OutJson out = responseJson(reqId_, returnValue_);
    out["participants"] = participantsJson(list_);
    return dump(out);
}

bool REDO_ListParticipantResp::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        // A response that carries only reqId and returnValue still parses; its list is then empty,
        // not left over from an earlier parse.
        list_ = participantsFrom(obj);
        return readResponse(obj, reqId_, returnValue_);
    });
}

Sptr<REDO_CreateStreamReq> REDO_CreateStreamReq::create() {
    return makeShared<REDO_CreateStreamReq>();
}

std::string REDO_CreateStreamReq::serialize() const {
    // Built member by member, not with requestJson(), because partId goes between reqId and
    // confId.
    OutJson out = OutJson::object();
    out["reqId"] = reqId_;
    out["partId"] = partId_;
    out["confId"] = confId_;
    // The server assigns the stream id, so the request sends only type and direction.
    if (stream_) {
        out["stream"] = streamJson(*stream_, false);
    }
    return dump(out);
}

bool REDO_CreateStreamReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        partId_ = getString(obj, "partId");
        confId_ = getString(obj, "confId");
        // The stream's id reads back empty from a request written by serialize(), which leaves it
        // out.
        stream_ = streamFrom(obj);
        return true;
    });
}

Sptr<REDO_CreateStreamResp> REDO_CreateStreamResp::create() {
    return makeShared<REDO_CreateStreamResp>();
}

std::string REDO_CreateStreamResp::serialize() const {
    OutJson out = responseJson(reqId_, returnValue_);
    // The stream is optional, and a response without one holds just reqId and returnValue. When
    // present it includes the id, which is how the requester learns it.
    if (stream_) {
        out["stream"] = streamJson(*stream_, true);
    }
    return dump(out);
}

bool REDO_CreateStreamResp::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        // A missing stream does not make the response invalid, so a valid result can still come
        // with a null stream_.
        stream_ = streamFrom(obj);
        return readResponse(obj, reqId_, returnValue_);
    });
}

Sptr<REDO_RemoveStreamReq> REDO_RemoveStreamReq::create() {
    return makeShared<REDO_RemoveStreamReq>();
}

std::string REDO_RemoveStreamReq::serialize() const {
    // Same leading order as the create request, but the stream is named by its id alone instead of
    // a nested object.
    OutJson out = OutJson::object();
    out["reqId"] = reqId_;
    out["partId"] = partId_;
    out["confId"] = confId_;
    out["streamId"] = streamId_;
    return dump(out);
}

bool REDO_RemoveStreamReq::parse(const std::string& content) {
    return parseObject(content, valid_, [this](const Json& obj) {
        reqId_ = getString(obj, "reqId");
        partId_ = getString(obj, "partId");
        confId_ = getString(obj, "confId");
        // Like the other strings it defaults to empty, so a valid request may still name no
        // stream.
        streamId_ = getString(obj, "streamId");
        return true;
    });
}

Sptr<REDO_RemoveStreamResp> REDO_RemoveStreamResp::create() {
    return makeShared<REDO_RemoveStreamResp>();
}

std::string REDO_RemoveStreamResp::serialize() const {
    // Nothing about the removed stream is echoed, so reqId is what ties the answer to its request.
    // A reqId of 7 and code 8 give {"reqId":"7","returnValue":8}.
    return dump(responseJson(reqId_, returnValue_));
}

bool REDO_RemoveStreamResp::parse(const std::string& content) {
    return parseObject(content, valid_,
                       [this](const Json& obj) { return readResponse(obj, reqId_, returnValue_); });
}
