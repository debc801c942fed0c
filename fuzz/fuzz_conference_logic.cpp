// The conference logic fed decoded requests of random types and fields from a few users'
// control and data connections, as the engine would hand them over. The bytes choose who
// acts, what and with which fields; the conference ids answered so far are among the
// values. Data connections join plainly or as resumable sessions, new or taken up with the
// tokens handed out so far (or made-up ones), and acknowledge what they were sent. After
// every step the tables must agree with each other, and every answer must be a JSON
// object of the right type carrying the reqId and a return code of the protocol.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ace/Message_Block.h>
#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "REDO_Message.h"
#include "Segments.h"
#include "ServerLog.h"
#include "Wire.h"

using fuzzsupport::require;
using Json = nlohmann::json;

namespace {

// Plays the input as a script of steps against one ConferenceLogic. Bytes supplies each choice,
// the builders below turn choices into join requests and frame contents, and the entry point
// applies them to one of nine connections at a time. World closes the loop: conference ids, stream
// ids and tokens found in answers are stored there and offered to later choices. The three users
// share it, so one user can name what another was given.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // Past the end this yields 0 instead of failing, so a step begun on the last byte still
    // completes with first choices.
    unsigned next() { return at_ < size_ ? data_[at_++] : 0u; }
    // The list must not be empty, since its size is the divisor. The result refers into the list,
    // so a caller passing a temporary has to copy it within the same expression, as the returns
    // below do.
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[next() % from.size()];
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const std::vector<std::string> kUsers = {"alice", "bob", "carol"};
const ktserver::PortKind kKinds[] = {ktserver::PortKind::Control, ktserver::PortKind::Text,
                                     ktserver::PortKind::File};
const std::vector<int> kTypes = {MT_NOOP,
                                 MT_LOGOUT,
                                 MT_CREATE_CONF,
                                 MT_TERM_CONF,
                                 MT_ADD_PARTICIPANT,
                                 MT_REMOVE_PARTICIPANT,
                                 MT_LIST_PARTICIPANT,
                                 MT_CREATE_STREAM,
                                 MT_REMOVE_STREAM,
                                 MT_TEXT,
                                 MT_TYPING,
                                 MT_FILE_BLOCK,
                                 ktserver::frame::kAckType,
                                 14,
                                 15};

// The initial entries stay at the front of each list and survive the trimming at the end of a
// step, so pick always has something to choose from.
struct World {
    std::vector<std::string> confIds = {"", "conf-1", "nope"};
    std::vector<std::string> streamIds = {"", "stream-1", "stream-2"};
    std::vector<std::string> names = {"", "alice", "bob", "carol", "zed"};
    std::vector<std::string> tokens = {"0123456789abcdef0123456789abcdef"};
    unsigned reqId = 0;
};

// What a join carries after its conference id's NUL.
std::string joinAsk(Bytes& in, World& world) {
    // Two of the six cases ask for a new session, which makes fresh tokens more common for the
    // cases that resume.
    switch (in.next() % 6) {
        case 0:
            return std::string();
        case 1:
        case 2:
            return "resume/1 new";
        case 3:
            return "resume/1 token=" + in.pick(world.tokens) +
                   " received=" + std::to_string(in.next() % 8);
        case 4:
            // Twenty nines exceed the largest 64-bit unsigned value, 18446744073709551615, so the
            // count overflows if read into one.
            return "resume/1 token=" + in.pick(world.tokens) + " received=99999999999999999999";
        default:
            // Near misses of the accepted form: nothing after the version, another version, a
            // doubled space, an empty token.
            return in.pick(std::vector<std::string>{"resume/1", "resume/2 new", "resume/1  new",
                                                    "resume/1 token= received=1"});
    }
}

Json value(Bytes& in, World& world, const std::string& field) {
    // Three of eight draws give a number, an array or null whatever the field is; the other five
    // go on to a value shaped for it.
    switch (in.next() % 8) {
        case 0:
            return in.next();  // a number where a string belongs
        case 1:
            return Json::array({in.pick(world.names)});
        case 2:
            return nullptr;
        default:
            break;
    }
    if (field == "confId") {
        return in.pick(world.confIds);
    }
    if (field == "streamId") {
        return in.pick(world.streamIds);
    }
    if (field == "partId") {
        return in.pick(world.names);
    }
    if (field == "participants") {
        Json list = Json::array();
        // Zero to three entries. Names are drawn independently, so the list may hold duplicates or
        // an empty partId.
        for (unsigned n = in.next() % 4; n > 0; --n) {
            list.push_back({{"partId", in.pick(world.names)}, {"roles", {"participator"}}});
        }
        return list;
    }
    if (field == "stream") {
        return {{"type", in.pick(std::vector<std::string>{"", "text", "file"})},
                {"dir", in.pick(std::vector<std::string>{"", "in", "out"})}};
    }
    return in.pick(std::vector<std::string>{"", "text", "weekly"});
}

std::string content(Bytes& in, World& world) {
    static const std::vector<std::string> fields = {
        "confId", "partId", "streamId", "participants", "stream", "confType", "confSubject"};
    // One draw in sixteen skips the builder: empty text, text that is not JSON, an array, or an
    // object whose reqId is a number. These leave the reqId counter alone.
    if (in.next() % 16 == 0) {
        return in.pick(std::vector<std::string>{"", "not json", "[1]", "{\"reqId\":5}"});
    }
    Json obj = Json::object();
    obj["reqId"] = std::to_string(++world.reqId);
    const unsigned mask = in.next() | (in.next() << 8);
    // Bits 0 to 6 of the mask select the seven fields and bit 8 the sender. A mask of 0x0103 gives
    // confId, partId and sender; an unset bit leaves its field out.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if ((mask >> i) & 1u) {
            obj[fields[i]] = value(in, world, fields[i]);
        }
    }
    if ((mask >> 8) & 1u) {
        // Drawn without regard to the connection's user, so a request may claim to come from
        // someone else.
        obj["sender"] = in.pick(world.names);
    }
    return obj.dump();
}

// What the logic answered on a control connection must be one of the protocol's answers.
void checkAnswer(const std::string& response, int type, World& world) {
    ACE_Message_Block in(response.data(), response.size());
    // The block wraps the response's own memory and starts out empty; without moving the write
    // pointer, decode would see no bytes.
    in.wr_ptr(response.size());
    REDO_Message decoded;
    require(decoded.decode(in) == 0);
    // An answer's type is its request's type plus one.
    require(decoded.messageType == type + 1);
    // With exceptions off, bad JSON becomes a discarded value, which the object check then
    // rejects.
    const Json body = Json::parse(decoded.contentText(), nullptr, false);
    require(body.is_object());
    // The default of -1 is not among the accepted codes, so an object without returnValue traps.
    const int rv = body.value("returnValue", -1);
    require(rv == 0 || rv == 2 || rv == 3 || rv == 4 || rv == 6 || rv == 8);
    if (rv == 0 && type == MT_CREATE_CONF) {
        const std::string id = body.value("confId", "");
        require(id.size() == 5 + 32 && id.rfind("conf-", 0) == 0);
        world.confIds.push_back(id);
    }
    if (rv == 0 && type == MT_CREATE_STREAM) {
        require(body.contains("stream") && body["stream"].is_object());
        for (const auto& item : body["stream"].items()) {
            if (item.value().is_string() &&
                item.value().get<std::string>().rfind("stream-", 0) == 0) {
                world.streamIds.push_back(item.value().get<std::string>());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ktserver::setLogLevel(ktserver::LogLevel::Off);
    Bytes in(data, size);
    ktserver::KtServerOptions options;
    const unsigned flags = in.next();
    // A grace of zero removes every conference nobody is in at the next event.
    options.conferenceGrace = std::chrono::milliseconds((flags & 1u) ? 0 : 3600 * 1000);
    // Bit 0 of the flags sets the grace and the next two bits the limit, from 1 to 4: flags of 7
    // give 1 + 3 % 4 = 4. So low a limit is soon reached.
    options.maxConferencesPerUser = 1 + (flags >> 1) % 4;
    ktserver::ConferenceLogic logic(options);
    ktserver::ServerEngine engine(logic);  // never started: what it is asked to send is dropped

    std::vector<ktserver::ConnectionInfo> conns;
    ktserver::ConnectionId nextId = 1;
    for (const std::string& user : kUsers) {
        for (const ktserver::PortKind kind : kKinds) {
            ktserver::ConnectionInfo conn;
            conn.id = nextId++;
            conn.kind = kind;
            // Connections start past the login; only the join is left to the steps.
            conn.loggedIn = conn.authenticated = true;
            conn.login.userId = user;
            conn.login.wellFormed = true;
            conns.push_back(conn);
        }
    }
    World world;
    for (int steps = 0; !in.done() && steps < 4096; ++steps) {
        ktserver::ConnectionInfo& conn = conns[in.next() % conns.size()];
        // Values 4 to 7 send a frame, and so does 0 on a control connection or one already joined.
        const unsigned action = in.next() % 8;
        if (action == 0 && conn.kind != ktserver::PortKind::Control && !conn.joined) {
            conn.confId = in.pick(world.confIds);
            conn.joinExtra = joinAsk(in, world);
            const ktserver::HandshakeStep step = logic.onJoin(engine, conn, conn.confId);
            // A refused join leaves the connection free to try again in a later step.
            conn.joined = step.proceed;
            const std::size_t token = step.wire.find("token=");
            if (token != std::string::npos) {
                world.tokens.push_back(step.wire.substr(token + 6, 32));
            }
        } else if (action == 1) {
            logic.onClose(engine, conn, "closed");
            conn.joined = false;
            conn.id = nextId++;  // a reconnect is a new connection
        } else if (action == 2) {
            logic.onIdle(engine, conn);
        } else if (action == 3) {
            logic.onSent(engine, conn, in.next() * 64);
        } else {
            ktserver::Frame f;
            f.type = in.pick(kTypes);
            // A logout carries a bare conference id and an acknowledgement a small count; other
            // types get a built request.
            f.content = f.type == MT_LOGOUT ? in.pick(world.confIds)
                        : f.type == ktserver::frame::kAckType
                            ? "{\"received\":" + std::to_string(in.next() % 8) + "}"
                            : content(in, world);
            f.raw = ktserver::frame::encode(f.type, f.content);
            // Control requests are answered in the return value, where empty means there is
            // nothing to check. Frames on data connections return nothing here, so only the
            // consistency check below judges them.
            if (conn.kind == ktserver::PortKind::Control) {
                const std::string response = logic.answerRequest(engine, conn, f);
                if (!response.empty()) {
                    checkAnswer(response, f.type, world);
                }
            } else {
                logic.onFrame(engine, conn, f);
            }
        }
        require(logic.consistent());
        // Dropping back to the fixed entries bounds the lists. Conferences made earlier may live
        // on in the logic, but later steps can no longer name them.
        if (world.confIds.size() > 64) {
            world.confIds.resize(3);
        }
        if (world.streamIds.size() > 64) {
            world.streamIds.resize(3);
        }
        if (world.tokens.size() > 64) {
            world.tokens.resize(1);
        }
    }
    return 0;
}
