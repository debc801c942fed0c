// The socket-free readers of the handshake texts and of the control connection's
// responses: every stream is fed whole, one byte at a time, in random splits and in
// reads bounded by wanted(), and must give the same outcome each way, with the bytes
// behind the message left unused.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "REDO_Message.h"
#include "Wire.h"
#include "connection/KT_ResponseReader.h"
#include "connection/KT_TextMessage.h"
#include "connection/KT_TextReader.h"

using ktserver::lengthField;
using ktserver::textMessage;
namespace frame = ktserver::frame;

namespace {

// Bytes after every test stream; a reader that takes any of them over-reads.
const std::string TAIL = frame::noop() + "tail";

// Whole and OneByte are the two extremes, Random cuts anywhere, and Wanted never offers more than
// the reader has asked for, as a caller that must not over-read the socket would do.
enum class Split { Whole, OneByte, Random, Wanted };

template <class Reader>
struct Outcome {
    // The state at the moment feeding stopped: used adds up the bytes taken over all calls, and
    // wanted is what the reader still asked for after the last of them.
    typename Reader::Status status;
    size_t used;
    size_t wanted;
};

// Feeds bytes in the given way until the reader stops taking them.
template <class Reader>
Outcome<Reader> feedAll(Reader& reader, const std::string& bytes, Split split, unsigned seed = 0) {
    // The generator is seeded explicitly, so a failing random split can be repeated exactly.
    std::mt19937 random(seed);
    // With an empty stream the loop never runs, and the outcome is then the status and the wanted
    // count of a fresh reader.
    typename Reader::Status status = reader.status();
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = bytes.size() - at;
        switch (split) {
            case Split::Whole:
                break;
            case Split::OneByte:
                n = 1;
                break;
            case Split::Random:
                // Pieces are 1 to 40 bytes long, cut to what is left. The added 1 matters, since
                // an empty piece would make no progress.
                n = std::min<size_t>(n, 1 + random() % 40);
                break;
            case Split::Wanted:
                n = std::min(n, reader.wanted());
                break;
        }
        const size_t used = reader.feed(bytes.data() + at, n, status);
        EXPECT_LE(used, n);
        at += used;
        // Any decision ends the feeding, good or bad, so the bytes behind the message stay
        // uncounted in used.
        if (status != Reader::NEED_MORE) {
            break;
        }
        // Waiting for more, a reader has taken everything it was given.
        EXPECT_EQ(n, used);
        // The Wanted split offers at most this many bytes next, so a zero here would leave the
        // loop feeding nothing.
        EXPECT_GE(reader.wanted(), 1u);
    }
    return {status, at, reader.wanted()};
}

// Runs every way of feeding on a fresh reader and checks it against the first; check
// then looks at what the reader holds.
template <class Reader, class Check>
void forEverySplit(const std::string& bytes, const Check& check) {
    // The random split is run with three seeds to vary where the cuts fall. Each way gets a reader
    // of its own, so no state carries over from one to the next.
    const struct {
        Split split;
        unsigned seed;
        const char* name;
    } ways[] = {{Split::Whole, 0, "whole"},     {Split::OneByte, 0, "one byte"},
                {Split::Random, 1, "random 1"}, {Split::Random, 2, "random 2"},
                {Split::Random, 3, "random 3"}, {Split::Wanted, 0, "wanted"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Reader reader;
        const Outcome<Reader> outcome = feedAll(reader, bytes, way.split, way.seed);
        // The check comes before the extra feed below, so it sees the reader just as the stream
        // left it. A fatal assertion inside it leaves only the check, and the remaining ways still
        // run.
        check(reader, outcome);
        // A reader that has decided takes no more.
        if (outcome.status != Reader::NEED_MORE) {
            // Preset to the one value it must not keep: the reader has to report its decision
            // again even though it takes no bytes.
            typename Reader::Status status = Reader::NEED_MORE;
            EXPECT_EQ(0u, reader.feed(TAIL.data(), TAIL.size(), status));
            EXPECT_EQ(outcome.status, status);
            EXPECT_EQ(0u, reader.wanted());
        }
    }
}

struct WaitCase {
    const char* name;
    std::string bytes;
    // Bytes missing to the end of the part being read: first the length or header, then everything
    // behind it.
    size_t wanted;
};

// Streams that end inside a message: every byte is taken and wanted() says exactly how
// many are missing.
template <class Reader>
void expectWaits(const std::vector<WaitCase>& cases) {
    // TAIL is not appended here, because its bytes would be taken as the missing rest of the
    // message.
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        forEverySplit<Reader>(c.bytes, [&](const Reader&, const Outcome<Reader>& out) {
            EXPECT_EQ(Reader::NEED_MORE, out.status);
            EXPECT_EQ(c.bytes.size(), out.used);
            EXPECT_EQ(c.wanted, out.wanted);
        });
    }
}

// ---- Handshake texts

struct TextCase {
    const char* name;
    std::string bytes;
    KT_TextReader::Status status;
    std::string text;  // once COMPLETE
    // For a refused length this is 4: the length field is consumed and nothing behind it. For a
    // complete message it is 4 plus the announced length, even where the text ends earlier at a
    // NUL.
    size_t used;       // of bytes + TAIL
    size_t wanted;     // once NEED_MORE
};

// A message is a four-byte length followed by that many bytes. "CHALLENGE:n0nce" has 15
// characters, so 19 bytes are used. "200 OK", a NUL and "more" make 11, so 15 are used although
// the text is only the first six characters. Lengths of zero or above the maximum are refused as
// soon as the length field is complete.
std::vector<TextCase> textCases() {
    const std::string biggest(KT_TextMessage::MAX_LENGTH, 'a');
    return {
        {"Plain", textMessage("CHALLENGE:n0nce"), KT_TextReader::COMPLETE, "CHALLENGE:n0nce", 19,
         0},
        {"TextEndsAtItsFirstNul", textMessage(std::string("200 OK\0more", 11)),
         KT_TextReader::COMPLETE, "200 OK", 15, 0},
        {"LeadingNulGivesEmptyText", textMessage(std::string("\0abc", 4)), KT_TextReader::COMPLETE,
         "", 8, 0},
        {"LargestLength", textMessage(biggest), KT_TextReader::COMPLETE, biggest,
         4 + biggest.size(), 0},
        {"ZeroLength", lengthField(0), KT_TextReader::INVALID, "", 4, 0},
        {"OneAboveLargest", lengthField(65537) + "abc", KT_TextReader::INVALID, "", 4, 0},
        {"SeventyThousandAnnounced", lengthField(70000), KT_TextReader::INVALID, "", 4, 0},
        {"AllOnesLength", lengthField(0xffffffffu), KT_TextReader::INVALID, "", 4, 0},
    };
}

TEST(TextReaderTest, EverySplitGivesTheSameTextAndLeavesWhatFollows) {
    for (const TextCase& c : textCases()) {
        SCOPED_TRACE(c.name);
        forEverySplit<KT_TextReader>(
            c.bytes + TAIL, [&](const KT_TextReader& reader, const Outcome<KT_TextReader>& out) {
                EXPECT_EQ(c.status, out.status);
                EXPECT_EQ(c.used, out.used);
                // The text is compared only for complete messages; a refused one has no text to
                // look at.
                if (c.status == KT_TextReader::COMPLETE) {
                    EXPECT_EQ(c.text, reader.text());
                }
            });
    }
}

// Before the length is known the reader asks only for the rest of its four bytes, so two of them
// leave 2. After that it asks for the whole text at once: 10 announced and 3 received leave 7.
TEST(TextReaderTest, ATruncatedMessageWaitsForExactlyItsRest) {
    expectWaits<KT_TextReader>({
        {"Nothing", "", 4},
        {"HalfTheLength", lengthField(10).substr(0, 2), 2},
        {"LengthOnly", lengthField(10), 10},
        {"SomeText", lengthField(10) + "abc", 7},
    });
}

TEST(TextReaderTest, ResetReadsTheNextMessageOfTheStream) {
    // Login reply, verdict, join verdict, as a data connection receives them.
    const std::string stream =
        textMessage("TEMPORARY:") + textMessage(std::string("200 OK\0", 7)) + textMessage("403");
    KT_TextReader reader;
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < stream.size()) {
        KT_TextReader::Status status;
        // All the remaining bytes are offered each time. The reader stops at the end of its
        // message, and the position moves by what it used, so the next message starts at the right
        // byte.
        at += reader.feed(stream.data() + at, stream.size() - at, status);
        ASSERT_EQ(KT_TextReader::COMPLETE, status);
        texts.push_back(reader.text());
        // A reader that has decided takes no bytes, so without the reset the next call would use
        // none and the loop would never end.
        reader.reset();
    }
    EXPECT_EQ((std::vector<std::string>{"TEMPORARY:", "200 OK", "403"}), texts);
    // The reset also restores the wait for a new four-byte length.
    EXPECT_EQ(4u, reader.wanted());
}

// The verdict counts only up to its first NUL and must then match exactly, in case and spacing as
// well. Bytes behind the NUL are ignored, while a NUL in front leaves an empty verdict. That last
// literal is written in two pieces because "\0200" in one piece would be read as the octal escape
// \020 followed by a 0.
TEST(TextReaderTest, OnlyTwoHundredOkAdmits) {
    const struct {
        std::string verdict;
        bool admitted;
    } cases[] = {
        {"200 OK", true},
        {std::string("200 OK\0", 7), true},
        {std::string("200 OK\0trailing", 15), true},
        {"200 OK ", false},
        {"200 OKAY", false},
        {"200 ok", false},
        {" 200 OK", false},
        {"200", false},
        {"", false},
        {"403 Forbidden", false},
        {std::string("\0"
                     "200 OK",
                     7),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.admitted, KT_isAdmitted(c.verdict)) << '"' << c.verdict << '"';
    }
}

// The port must be plain decimal digits from 1 to 65535. Leading zeros are accepted, so 007001
// gives 7001, but a sign, a space, a service name or a number too large for any integer type is
// refused. The host part may not be empty or carry extra text, and a NUL inside the value does not
// cut it short into something acceptable.
TEST(TextReaderTest, RedirectTargetsAreNumericPortsWithNothingAfterThem) {
    const struct {
        std::string value;
        const char* host;  // null: refused
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:7001", "127.0.0.1", 7001},
        {"10.1.2.3:1", "10.1.2.3", 1},
        {"10.1.2.3:65535", "10.1.2.3", 65535},
        {"10.1.2.3:007001", "10.1.2.3", 7001},
        {"", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {":7001", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:99999999999999999999999", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:+7001", nullptr, 0},
        {"127.0.0.1:7001 ", nullptr, 0},
        {"127.0.0.1:7001x", nullptr, 0},
        {"127.0.0.1:http", nullptr, 0},
        {"127.0.0.1 junk:7001", nullptr, 0},
        {"h:1 CHALLENGE:abc", nullptr, 0},
        {std::string("127.0.0.1\0:7001", 15), nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.value + '"');
        // This address differs from the target of each accepted row, so a refused value that still
        // wrote to the target would show.
        const ACE_INET_Addr before(9, "127.0.0.9");
        ACE_INET_Addr target = before;
        const int result = KT_parseRedirect(c.value, target);
        if (c.host == nullptr) {
            EXPECT_EQ(-1, result);
            EXPECT_TRUE(target == before);
            continue;
        }
        ASSERT_EQ(0, result);
        EXPECT_EQ(c.port, target.get_port_number());
        EXPECT_STREQ(c.host, target.get_host_addr());
    }
}

// ---- Control connection responses

std::string createConfResp() {
    // The fields are fixed, so each call gives the same bytes and the tests may call it again just
    // to get the size.
    return frame::encode(MT_CREATE_CONF_RESP, R"({"reqId":"1","returnValue":0,"confId":"c-1"})");
}

// A header announcing frameLength with the given type parts; no content follows.
std::string header(uint32_t frameLength, unsigned char majorLen = 0, unsigned char minorLen = 0) {
    // A no-op frame is a bare 16-byte header with valid magic bytes and version, so only the
    // lengths under test need to be overwritten.
    std::string h = frame::noop();
    // The frame length sits in bytes 4 to 7, highest byte first, and counts the header itself. A
    // length of 26 is written as 0, 0, 0, 26 and announces ten bytes behind the header.
    h[4] = static_cast<char>(frameLength >> 24);
    h[5] = static_cast<char>(frameLength >> 16);
    h[6] = static_cast<char>(frameLength >> 8);
    h[7] = static_cast<char>(frameLength);
    h[12] = static_cast<char>(majorLen);
    h[13] = static_cast<char>(minorLen);
    return h;
}

// The bytes are taken by value, so the caller's frame is left as it was.
std::string withByte(std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// The first three bytes are judged one by one, so a bad one is reported after 1, 2 or 3 bytes even
// when the whole stream is offered. The lengths can be judged only with the full header, hence 16.
// A frame length of 26 leaves 10 bytes for type parts of 6 and 6, which need 12, so that header is
// corrupt.
TEST(ResponseReaderTest, EverySplitFramesTheSameResponseAndLeavesWhatFollows) {
    const struct {
        const char* name;
        std::string bytes;
        KT_ResponseReader::Status status;
        size_t used;
    } cases[] = {
        {"CreateConfResponse", createConfResp(), KT_ResponseReader::COMPLETE,
         createConfResp().size()},
        {"HeaderOnlyFrame", frame::noop(), KT_ResponseReader::COMPLETE, 16},
        {"WithContentType", frame::fileBlock("\x01\x02"), KT_ResponseReader::COMPLETE,
         frame::fileBlock("\x01\x02").size()},
        // A wrong leading byte is found with nothing behind it used.
        {"WrongFirstMagicByte", withByte(createConfResp(), 0, 'X'), KT_ResponseReader::CORRUPT, 1},
        {"WrongSecondMagicByte", withByte(createConfResp(), 1, 'X'), KT_ResponseReader::CORRUPT, 2},
        {"WrongVersion", withByte(createConfResp(), 2, 2), KT_ResponseReader::CORRUPT, 3},
        {"ShorterThanItsHeader", header(15), KT_ResponseReader::CORRUPT, 16},
        {"ShorterThanItsTypeParts", header(16 + 10, 6, 6), KT_ResponseReader::CORRUPT, 16},
        {"ContentAboveSixteenMiB", header(16 + REDO_Message::MAX_CONTENT + 1),
         KT_ResponseReader::CORRUPT, 16},
        {"FourGiBAnnounced", header(0xffffffffu), KT_ResponseReader::CORRUPT, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forEverySplit<KT_ResponseReader>(
            c.bytes + TAIL,
            [&](const KT_ResponseReader& reader, const Outcome<KT_ResponseReader>& out) {
                EXPECT_EQ(c.status, out.status);
                EXPECT_EQ(c.used, out.used);
                REDO_Message message;
                if (c.status != KT_ResponseReader::COMPLETE) {
                    // A corrupt frame must not hand out a message, not even a partly filled one
                    // reported as success.
                    EXPECT_EQ(-1, reader.take(message));
                    return;
                }
                ASSERT_EQ(0, reader.take(message));
                ACE_Message_Block again;
                // Encoding the message again must give the very bytes that came in, which covers
                // the type, the content type and the content without comparing each field.
                ASSERT_EQ(0, message.encode(again));
                EXPECT_EQ(c.bytes, std::string(again.rd_ptr(), again.length()));
            });
    }
}

// The reader asks for the 16 header bytes first: 5 received leave 11. With the header complete it
// asks for the rest of the frame in one number. In the largest frame the two type parts of 255
// make up the 510 bytes already fed, so header and parts are both taken off.
TEST(ResponseReaderTest, AnIncompleteFrameWaitsForItsHeaderThenItsRest) {
    const std::string full = createConfResp();
    expectWaits<KT_ResponseReader>({
        {"Nothing", "", 16},
        {"PartOfTheHeader", full.substr(0, 5), 11},
        {"Header", full.substr(0, 16), full.size() - 16},
        {"AllButOneByte", full.substr(0, full.size() - 1), 1},
        {"LargestFrame", header(REDO_Message::MAX_FRAME, 255, 255) + std::string(510, 't'),
         REDO_Message::MAX_FRAME - 16 - 510},
    });
    KT_ResponseReader reader;
    KT_ResponseReader::Status status;
    // One byte short of the frame, the message cannot be taken yet.
    reader.feed(full.data(), full.size() - 1, status);
    REDO_Message message;
    EXPECT_EQ(-1, reader.take(message));
}

// The announced length comes from the peer, so the buffer may grow only with the bytes that really
// arrive. The first part sends just a header announcing the largest frame; the second sends a
// frame in pieces of 100 and checks the capacity after each.
TEST(ResponseReaderTest, MemoryFollowsTheBytesThatArriveUpToTheAnnouncedLength) {
    KT_ResponseReader reader;
    KT_ResponseReader::Status status;
    const std::string largest = header(REDO_Message::MAX_FRAME, 255, 255);
    reader.feed(largest.data(), largest.size(), status);
    ASSERT_EQ(KT_ResponseReader::NEED_MORE, status);
    // Sixteen bytes do not buy sixteen MiB.
    EXPECT_LE(reader.bufferCapacity(), 4096u);

    KT_ResponseReader small;
    const std::string frame = frame::encode(MT_LIST_PARTICIPANT_RESP, std::string(5000, ' '));
    for (size_t at = 0; at < frame.size(); at += 100) {
        small.feed(frame.data() + at, std::min<size_t>(100, frame.size() - at), status);
        // Capacity may reach twice the bytes offered so far: 200 after the first piece, 400 after
        // the second. The 16 leaves room for a header.
        EXPECT_LE(small.bufferCapacity(), std::max<size_t>(16, 2 * (at + 100)));
        // Doubling must stop at the announced length. Near the end twice the received bytes is
        // close to 10000, while the frame is only a little over 5000, so this is then the tighter
        // limit.
        EXPECT_LE(small.bufferCapacity(), frame.size());
    }
    ASSERT_EQ(KT_ResponseReader::COMPLETE, status);
    EXPECT_EQ(frame.size(), small.bufferCapacity());
}

TEST(ResponseReaderTest, ResetReadsTheNextResponse) {
    // The large response comes first, so the small ones behind it show that the reset leaves
    // nothing of its length or content in place.
    const std::string big = frame::encode(MT_LIST_PARTICIPANT_RESP, std::string(10000, ' ') + "{}");
    const std::string stream = big + createConfResp() + frame::noop();
    KT_ResponseReader reader;
    std::vector<int> types;
    size_t at = 0;
    while (at < stream.size()) {
        KT_ResponseReader::Status status;
        // Pieces of seven bytes need not line up with the frames. When one reaches into the next
        // frame, the reader leaves that part, and it is offered again after the reset.
        at += reader.feed(stream.data() + at, std::min<size_t>(7, stream.size() - at), status);
        if (status == KT_ResponseReader::NEED_MORE) {
            continue;
        }
        ASSERT_EQ(KT_ResponseReader::COMPLETE, status);
        REDO_Message message;
        // The message has to be taken before the reset, which makes the reader ready for the next
        // frame.
        ASSERT_EQ(0, reader.take(message));
        types.push_back(message.messageType);
        reader.reset();
    }
    EXPECT_EQ((std::vector<int>{MT_LIST_PARTICIPANT_RESP, MT_CREATE_CONF_RESP, MT_NOOP}), types);
}

// An answer must have the type right after the request's, and its content must be one JSON object
// with a top-level string member reqId equal to the given id. Nested members do not count, a
// number is not a string, and of repeated members the last decides. For INT_MAX the next type does
// not exist: adding one would overflow, and a wrapped result would match the INT_MIN row.
TEST(ResponseReaderTest, AnAnswerHasTheNextTypeAndTheRequestsReqId) {
    const struct {
        const char* name;
        int responseType;
        std::string content;
        int requestType;
        bool answers;
    } cases[] = {
        {"Right", MT_CREATE_CONF_RESP, R"({"reqId":"7","returnValue":0,"confId":"c"})",
         MT_CREATE_CONF, true},
        {"MembersInAnyOrder", MT_TERM_CONF_RESP, R"({"returnValue":4, "reqId" : "7"})",
         MT_TERM_CONF, true},
        {"WrongType", MT_TERM_CONF_RESP, R"({"reqId":"7","returnValue":0})", MT_CREATE_CONF, false},
        {"TheRequestsOwnType", MT_CREATE_CONF, R"({"reqId":"7"})", MT_CREATE_CONF, false},
        {"Type99", 99, R"({"reqId":"7","returnValue":0})", MT_CREATE_CONF, false},
        {"NoOverflowAtTheTop", INT_MIN, R"({"reqId":"7"})", INT_MAX, false},
        {"WrongReqId", MT_CREATE_CONF_RESP, R"({"reqId":"8","returnValue":0})", MT_CREATE_CONF,
         false},
        {"ReqIdPrefix", MT_CREATE_CONF_RESP, R"({"reqId":"77"})", MT_CREATE_CONF, false},
        {"MissingReqId", MT_CREATE_CONF_RESP, R"({"returnValue":0})", MT_CREATE_CONF, false},
        {"NumericReqId", MT_CREATE_CONF_RESP, R"({"reqId":7})", MT_CREATE_CONF, false},
        {"ObjectReqId", MT_CREATE_CONF_RESP, R"({"reqId":{"reqId":"7"}})", MT_CREATE_CONF, false},
        {"OnlyNested", MT_CREATE_STREAM_RESP, R"({"stream":{"reqId":"7"},"returnValue":0})",
         MT_CREATE_STREAM, false},
        {"AfterANestedOne", MT_CREATE_STREAM_RESP, R"({"stream":{"reqId":"1"},"reqId":"7"})",
         MT_CREATE_STREAM, true},
        {"RepeatedLastWins", MT_CREATE_CONF_RESP, R"({"reqId":"7","reqId":"8"})", MT_CREATE_CONF,
         false},
        {"RepeatedLastWinsToo", MT_CREATE_CONF_RESP, R"({"reqId":"8","reqId":"7"})", MT_CREATE_CONF,
         true},
        {"NotJson", MT_CREATE_CONF_RESP, "reqId=7", MT_CREATE_CONF, false},
        {"TrailingJunk", MT_CREATE_CONF_RESP, R"({"reqId":"7"} x)", MT_CREATE_CONF, false},
        {"Truncated", MT_CREATE_CONF_RESP, R"({"reqId":"7")", MT_CREATE_CONF, false},
        {"Array", MT_CREATE_CONF_RESP, R"([{"reqId":"7"}])", MT_CREATE_CONF, false},
        {"BareString", MT_CREATE_CONF_RESP, R"("7")", MT_CREATE_CONF, false},
        {"Empty", MT_CREATE_CONF_RESP, "", MT_CREATE_CONF, false},
        // The content is text up to its first NUL.
        {"NulBeforeTheObjectEnds", MT_CREATE_CONF_RESP, std::string("{\"reqId\":\"7\"\0}", 14),
         MT_CREATE_CONF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REDO_Message response(c.responseType);
        // Storing the content succeeds even where it is empty or not JSON, so refusing those rows
        // is left entirely to KT_isAnswerTo.
        ASSERT_EQ(0, response.contentData(c.content));
        EXPECT_EQ(c.answers, KT_isAnswerTo(response, c.requestType, "7"));
    }
}

}  // namespace
