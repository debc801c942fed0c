// The frame codec: exact wire bytes, incremental reading, and hostile headers.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "REDO_Message.h"
#include "REDO_Payloads.h"

// Counts heap allocations made by the calling thread while a counter is armed, to show
// that judging a header never allocates. Replaces the global operator new of this test
// program; everything else still goes to malloc and free.
namespace {
// Thread-local, so allocations on other threads are not counted and the increment needs no lock;
// null means counting is off.
thread_local long* armedCounter = nullptr;

// Arms the counter for one scope. The destructor sets the pointer to null and does not restore an
// earlier one, so these scopes must not be nested on a thread.
struct AllocationCount {
    long count = 0;
    AllocationCount() { armedCounter = &count; }
    ~AllocationCount() { armedCounter = nullptr; }
};
}  // namespace

namespace {
// Shared by the throwing and nothrow forms: it reports failure as null and leaves the choice of
// throwing to the caller.
void* countedAlloc(std::size_t size) noexcept {
    if (armedCounter != nullptr) {
        ++*armedCounter;
    }
    // malloc(0) may return null, which would look like exhaustion, so a request for zero bytes
    // becomes a request for one.
    return std::malloc(size == 0 ? 1 : size);
}
// Turns a null result into std::bad_alloc, as the plain forms of operator new must never return
// null.
void* countedAllocOrThrow(std::size_t size) {
    void* p = countedAlloc(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

// Every form, so that allocation and release always meet the same allocator.
void* operator new(std::size_t size) {
    return countedAllocOrThrow(size);
}
void* operator new[](std::size_t size) {
    return countedAllocOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAlloc(size);
}
// free accepts null, so deleting a null pointer needs no test in these operators.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The sized forms ignore the size, because free finds the block from its address alone.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// The nothrow delete forms are called when a constructor throws inside a new (std::nothrow)
// expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts in the order given, so a frame can be written as header, type strings and
// content.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Copies exactly the string's characters, embedded NULs included, and adds no terminator.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Copies what lies between the read and write pointers, so bytes already consumed or not yet
// written are left out.
Bytes blockBytes(const ACE_Message_Block& block) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.rd_ptr());
    return Bytes(p, p + block.length());
}

// Exactly `bytes` in a heap allocation of exactly that size, so that AddressSanitizer
// reports any read past the end.
class ExactBuffer {
  public:
    explicit ExactBuffer(const Bytes& bytes) : size_(bytes.size()), data_(new char[size_ + 1]) {
        // One spare byte keeps new[] from being asked for zero; data() points the
        // content at the very end of the allocation.
        if (size_ > 0) {
            // Skipped for empty input, where the vector's data() may be null and memcpy must not
            // be given a null pointer.
            std::memcpy(data(), bytes.data(), size_);
        }
    }
    // Offset 0 is the spare byte. Three content bytes take offsets 1 to 3 of a 4-byte allocation,
    // so reading data()[3] already leaves it.
    char* data() { return data_.get() + 1; }
    size_t size() const { return size_; }

  private:
    // Must stay declared before data_: members are initialised in declaration order, and the
    // allocation size is computed from this one.
    size_t size_;
    std::unique_ptr<char[]> data_;
};

// ---- the protocol's vectors, both ways ----

struct Vector {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in its table.
    const char* name;
    int type;
    std::string major;
    std::string minor;
    std::string content;
    // The complete frame expected from encode, and equally the input given to decode.
    Bytes wire;
};

// Order matters: NotifyPayloadEncodesAsTheVector picks the Notify entry by index 1. Binary content
// is given with an explicit length, because a literal starting with NUL would otherwise become an
// empty string.
std::vector<Vector> vectors() {
    return {
        {"Noop", MT_NOOP, "", "", "", {0x52, 0x44, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 3, 0, 0, 0, 0}},
        {"Notify", MT_NOTIFY, "", "", R"({"code":5,"param":"bob"})",
         cat({{0x52, 0x44, 1, 0, 0, 0, 0, 0x28, 0, 0, 0, 5, 0, 0, 0, 0},
              text(R"({"code":5,"param":"bob"})")})},
        {"FileBlock", MT_FILE_BLOCK, "application", "binary", std::string("\x00\x01\xff", 3),
         cat({{0x52, 0x44, 1, 0, 0, 0, 0, 0x24, 0, 0, 0, 2, 0x0b, 0x06, 0, 0},
              text("application"),
              text("binary"),
              {0x00, 0x01, 0xff}})},
        {"Logout",
         MT_LOGOUT,
         "",
         "",
         "c-1",
         {0x52, 0x44, 1, 0, 0, 0, 0, 0x13, 0, 0, 0, 4, 0, 0, 0, 0, 0x63, 0x2d, 0x31}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// Vector; failures then show a summary in place of raw object bytes.
void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name << ": type " << v.type << ", " << v.content.size() << " content bytes, "
        << v.wire.size() << "-byte frame";
}

// Runs the three tests below once for each entry of vectors().
class VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(VectorTest, EncodesByteForByte) {
    const Vector& v = GetParam();
    REDO_Message msg(v.type);
    msg.contentType(REDO_ContentType(v.major, v.minor));
    ASSERT_EQ(0, msg.contentData(v.content.data(), v.content.size()));
    // A default block has no room for the frame, so encode must grow it.
    ACE_Message_Block out;
    ASSERT_EQ(0, msg.encode(out));
    EXPECT_EQ(v.wire, blockBytes(out));
}

TEST_P(VectorTest, DecodesEveryField) {
    const Vector& v = GetParam();
    ExactBuffer buf(v.wire);
    ACE_Message_Block in(buf.data(), buf.size());
    // The block only wraps the buffer and starts out empty; advancing the write pointer declares
    // the bytes as received.
    in.wr_ptr(buf.size());

    int length = 0;
    ASSERT_TRUE(REDO_Message::isFullMsg(in, length));
    EXPECT_EQ(static_cast<int>(v.wire.size()), length);

    REDO_Message msg;
    ASSERT_EQ(0, msg.decode(in));
    // The read pointer stays at the frame's start, so the caller has to advance it by the length
    // from isFullMsg.
    EXPECT_EQ(buf.data(), in.rd_ptr()) << "decode must not consume";
    EXPECT_EQ(v.type, msg.messageType);
    EXPECT_EQ(v.major, msg.contentType().majorType());
    EXPECT_EQ(v.minor, msg.contentType().minorType());
    ASSERT_EQ(v.content.size(), msg.contentLength());
    EXPECT_EQ(v.content, std::string(msg.contentBlock.rd_ptr(), msg.contentLength()));
    // The terminator lies just beyond contentLength() and is not counted in it.
    EXPECT_EQ('\0', msg.contentBlock.rd_ptr()[msg.contentLength()]) << "NUL after the content";
}

// A reader sees a frame grow one byte at a time: nothing is a frame before its last byte.
TEST_P(VectorTest, IncompleteUntilTheLastByte) {
    const Vector& v = GetParam();
    // Starts at 0, so an empty buffer is covered, and stops one byte short of the full frame.
    for (size_t n = 0; n < v.wire.size(); ++n) {
        // Each prefix gets its own exact allocation, so reading a header field that has not
        // arrived yet leaves the buffer.
        ExactBuffer buf(Bytes(v.wire.begin(), v.wire.begin() + static_cast<long>(n)));
        size_t length = 12345;
        ASSERT_EQ(REDO_Message::FRAME_INCOMPLETE,
                  REDO_Message::checkFrame(buf.data(), buf.size(), length))
            << n << " bytes";
        ACE_Message_Block in(buf.data(), buf.size());
        in.wr_ptr(buf.size());
        REDO_Message msg;
        // decode makes the same judgement itself and does not rely on the caller having checked
        // the frame first.
        EXPECT_EQ(-1, msg.decode(in)) << n << " bytes";
    }
    ExactBuffer whole(v.wire);
    size_t length = 0;
    EXPECT_EQ(REDO_Message::FRAME_COMPLETE,
              REDO_Message::checkFrame(whole.data(), whole.size(), length));
    EXPECT_EQ(v.wire.size(), length);
}

INSTANTIATE_TEST_SUITE_P(Protocol, VectorTest, ::testing::ValuesIn(vectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                             return std::string(info.param.name);
                         });

// The payload class writes the vector's content exactly.
TEST(RedoMessageTest, NotifyPayloadEncodesAsTheVector) {
    REDO_Message msg(MT_NOTIFY);
    Sptr<REDO_Notify> notify = REDO_Notify::create();
    notify->setCode(5);
    notify->setParam("bob");
    // The overload taking a payload object serialises it into the content block; the result must
    // match the hand-written JSON.
    ASSERT_EQ(0, msg.contentData(notify.get()));
    ACE_Message_Block out;
    ASSERT_EQ(0, msg.encode(out));
    EXPECT_EQ(vectors()[1].wire, blockBytes(out));
}

// ---- headers that can never start a frame ----

Bytes header(uint32_t frameLength, unsigned char majorLen = 0, unsigned char minorLen = 0) {
    // Builds a 16-byte header with the frame length in bytes 4 to 7, highest byte first: 19 gives
    // 0, 0, 0, 0x13. The length covers the header itself, and the type-string lengths sit at 12
    // and 13.
    return {0x52,
            0x44,
            1,
            0,
            static_cast<unsigned char>(frameLength >> 24),
            static_cast<unsigned char>(frameLength >> 16),
            static_cast<unsigned char>(frameLength >> 8),
            static_cast<unsigned char>(frameLength),
            0,
            0,
            0,
            0,
            majorLen,
            minorLen,
            0,
            0};
}

// Takes the bytes by value and returns the changed copy, so calls can be nested to alter several
// positions. The index must lie inside the vector.
Bytes with(Bytes b, size_t index, unsigned char value) {
    b[index] = value;
    return b;
}

struct Corrupt {
    const char* name;
    Bytes bytes;  // all a reader has received
};

// Held as a 32-bit value to match the parameter of header(), so limits such as 16 + MAX_CONTENT +
// 1 can be passed directly.
const uint32_t MAX_CONTENT = REDO_Message::MAX_CONTENT;

// The first three entries are shorter than a header and must be refused at once, without waiting
// for more bytes. The others carry a full header with one wrong value. For instance, 16 + 255 +
// 254 = 525 is one byte less than two 255-byte type strings need.
std::vector<Corrupt> corruptHeaders() {
    return {
        {"BadFirstMagicByteAlone", {0x53}},
        {"BadSecondMagicByte", {0x52, 0x45}},
        {"BadVersionInPrefix", {0x52, 0x44, 0x02}},
        {"BadMagicInFullHeader", with(header(16), 1, 0x00)},
        {"VersionZero", with(header(16), 2, 0x00)},
        {"ShorterThanHeader", header(15)},
        {"ZeroLength", header(0)},
        {"ShorterThanContentType", header(16, 1, 0)},
        {"ShorterThanLongestContentType", header(16 + 255 + 254, 255, 255)},
        {"ContentOneOverLimit", header(16 + MAX_CONTENT + 1)},
        {"ContentOverLimitWithType", header(16 + 3 + 4 + MAX_CONTENT + 1, 3, 4)},
        {"SignBitLength", header(0x80000000u)},
        {"FourGiB", header(0xffffffffu)},
    };
}

void PrintTo(const Corrupt& c, std::ostream* os) {
    static const char digits[] = "0123456789abcdef";
    *os << c.name << ":";
    // Prints two hex digits per byte, high half first, so a failing header can be read from the
    // test output.
    for (unsigned char b : c.bytes) {
        *os << ' ' << digits[b >> 4] << digits[b & 15];
    }
}

class CorruptTest : public ::testing::TestWithParam<Corrupt> {};

TEST_P(CorruptTest, CorruptWithoutOverReadOrAllocation) {
    ExactBuffer buf(GetParam().bytes);
    // A value checkFrame would not produce here, so the check for 0 below proves that the output
    // was written.
    size_t length = 12345;
    REDO_Message::FrameStatus status;
    long allocations = 0;
    {
        // Only the call under test runs while the counter is armed; the buffer was allocated
        // before.
        AllocationCount counter;
        status = REDO_Message::checkFrame(buf.data(), buf.size(), length);
        // Copied out because the count disappears with the counter at the end of this scope.
        allocations = counter.count;
    }
    EXPECT_EQ(REDO_Message::FRAME_CORRUPT, status);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, allocations);
}

TEST_P(CorruptTest, DecodeRejectsWithoutAllocating) {
    ExactBuffer buf(GetParam().bytes);
    ACE_Message_Block in(buf.data(), buf.size());
    in.wr_ptr(buf.size());
    // Built before counting starts, so its own allocations stay out. The type differs from the
    // default of -1, so a reset by decode would be noticed.
    REDO_Message msg(MT_TEXT);
    int length = 0;
    long allocations = 0;
    {
        AllocationCount counter;
        // The bool result shows a corrupt header only as false; checkFrame is the call that names
        // the state.
        EXPECT_FALSE(REDO_Message::isFullMsg(in, length));
        EXPECT_EQ(-1, msg.decode(in));
        allocations = counter.count;
    }
    EXPECT_EQ(0, allocations);
    EXPECT_EQ(MT_TEXT, msg.messageType) << "a rejected frame leaves the message alone";
}

INSTANTIATE_TEST_SUITE_P(Headers, CorruptTest, ::testing::ValuesIn(corruptHeaders()),
                         [](const ::testing::TestParamInfo<Corrupt>& info) {
                             return std::string(info.param.name);
                         });

// The limits themselves are legal: such headers wait for their bytes.
TEST(RedoMessageTest, LargestLegalHeadersAreIncomplete) {
    struct Case {
        Bytes bytes;
        size_t frame;
    };
    // Exact upper limits, in contrast to corruptHeaders(): 16 + 255 + 255 = 526 holds both type
    // strings with no content, while 525 is refused there.
    const Case cases[] = {
        {header(REDO_Message::MAX_FRAME, 255, 255), REDO_Message::MAX_FRAME},
        {header(16 + MAX_CONTENT), 16 + MAX_CONTENT},
        {header(16 + 255 + 255, 255, 255), 16 + 255 + 255},
    };
    for (const Case& c : cases) {
        ExactBuffer buf(c.bytes);
        size_t length = 0;
        EXPECT_EQ(REDO_Message::FRAME_INCOMPLETE,
                  REDO_Message::checkFrame(buf.data(), buf.size(), length));
        // The full frame length is reported as soon as the header is complete, before the rest has
        // arrived.
        EXPECT_EQ(c.frame, length);
    }
}

TEST(RedoMessageTest, ReservedBytesAreIgnored) {
    // Bytes 3, 14 and 15 get arbitrary values. The length 19 is the 16-byte header plus the three
    // content bytes appended next.
    Bytes wire = with(with(with(header(19), 3, 0x7f), 14, 0xaa), 15, 0x55);
    wire.insert(wire.end(), {'a', 'b', 'c'});
    ExactBuffer buf(wire);
    ACE_Message_Block in(buf.data(), buf.size());
    in.wr_ptr(buf.size());
    REDO_Message msg;
    ASSERT_EQ(0, msg.decode(in));
    EXPECT_EQ("abc", msg.contentText());
}

// ---- reading a stream of frames ----

TEST(RedoMessageTest, FramesBackToBackDecodeInTurn) {
    ACE_Message_Block stream(4);  // too small: encode has to grow it
    stream.copy("xyz", 3);        // bytes already there stay in front

    REDO_Message file(MT_FILE_BLOCK);
    file.contentType(REDO_ContentType("application", "binary"));
    const std::string payload(8192, '\x5a');
    ASSERT_EQ(0, file.contentData(payload.data(), payload.size()));
    REDO_Message logout(MT_LOGOUT);
    ASSERT_EQ(0, logout.contentData(std::string("c-1")));
    // encode appends at the write pointer, so two calls leave two frames one after the other in
    // the same block.
    ASSERT_EQ(0, file.encode(stream));
    ASSERT_EQ(0, logout.encode(stream));
    ASSERT_EQ(0, std::memcmp(stream.rd_ptr(), "xyz", 3));
    // Steps over the leading bytes; the frame checks expect the read pointer to be at the first
    // byte of a header.
    stream.rd_ptr(3);

    struct Expected {
        int type;
        std::string major;
        std::string content;
    };
    const Expected expected[] = {{MT_FILE_BLOCK, "application", payload}, {MT_LOGOUT, "", "c-1"}};
    for (const Expected& e : expected) {
        int length = 0;
        ASSERT_TRUE(REDO_Message::isFullMsg(stream, length));
        REDO_Message msg;
        ASSERT_EQ(0, msg.decode(stream));
        EXPECT_EQ(e.type, msg.messageType);
        EXPECT_EQ(e.major, msg.contentType().majorType());
        EXPECT_EQ(e.content, std::string(msg.contentBlock.rd_ptr(), msg.contentLength()));
        // decode leaves the read pointer alone, so the loop moves it past the frame: 16 + 11 + 6 +
        // 8192 = 8225 bytes for the first, 19 for the second.
        stream.rd_ptr(static_cast<size_t>(length));
    }
    size_t length = 0;
    // A fully consumed stream counts as incomplete, not corrupt, so a reader simply waits for
    // more.
    EXPECT_EQ(REDO_Message::FRAME_INCOMPLETE, REDO_Message::checkFrame(stream, length));
    EXPECT_EQ(0u, stream.length());
}

TEST(RedoMessageTest, DecodeIntoAUsedMessageReplacesEverything) {
    // The larger message, with a content type, is decoded first, so leftovers of its type strings
    // or its 300 bytes would show in the second result.
    REDO_Message big(MT_FILE_BLOCK);
    big.contentType(REDO_ContentType("application", "binary"));
    ASSERT_EQ(0, big.contentData(std::string(300, 'x')));
    REDO_Message small(MT_TEXT);
    ASSERT_EQ(0, small.contentData(std::string("hi")));
    ACE_Message_Block a, b;
    ASSERT_EQ(0, big.encode(a));
    ASSERT_EQ(0, small.encode(b));

    REDO_Message msg;
    ASSERT_EQ(0, msg.decode(a));
    ASSERT_EQ(0, msg.decode(b));
    EXPECT_EQ(MT_TEXT, msg.messageType);
    EXPECT_EQ("", msg.contentType().majorType());
    EXPECT_EQ("", msg.contentType().minorType());
    EXPECT_EQ(2u, msg.contentLength());
    // Compares up to the NUL, so it also proves that the terminator was written over the old
    // content.
    EXPECT_STREQ("hi", msg.contentBlock.rd_ptr());
}

// ---- building messages ----

TEST(RedoMessageTest, DefaultsAndContentText) {
    REDO_Message none;
    // -1 marks a message whose type was never set.
    EXPECT_EQ(-1, none.messageType);
    EXPECT_EQ(0u, none.contentLength());
    EXPECT_EQ("", none.contentText());
    EXPECT_EQ(MT_TYPING, REDO_Message(MT_TYPING).messageType);

    REDO_Message msg(MT_TEXT);
    // All five bytes are stored, but contentText() stops at the embedded NUL, so the two views
    // differ in length.
    ASSERT_EQ(0, msg.contentData("ab\0cd", 5));
    EXPECT_EQ(5u, msg.contentLength());
    EXPECT_EQ("ab", msg.contentText());
    // Null with length 0 is accepted and empties the content; null with a length above 0 is
    // refused.
    ASSERT_EQ(0, msg.contentData(nullptr, 0));
    EXPECT_EQ(0u, msg.contentLength());
    EXPECT_EQ(-1, msg.contentData(nullptr, 3));
    // The cast selects the payload overload, since a bare nullptr could also convert to a
    // std::string.
    EXPECT_EQ(-1, msg.contentData(static_cast<const BaseData*>(nullptr)));
}

TEST(RedoMessageTest, OversizedPartsAreRefusedAndLeaveOutAlone) {
    // One byte over the limit, tried through both the string and the pointer overload.
    const std::string over(REDO_Message::MAX_CONTENT + 1, 'a');
    REDO_Message msg(MT_FILE_BLOCK);
    EXPECT_EQ(-1, msg.contentData(over));
    EXPECT_EQ(-1, msg.contentData(over.data(), over.size()));

    struct Case {
        const char* name;
        std::string major;
        std::string minor;
        size_t content;
    };
    // Type strings of 256 characters exceed by one what a single length byte can express.
    const Case cases[] = {
        {"major", std::string(256, 'm'), "", 0},
        {"minor", "", std::string(256, 'n'), 0},
        {"content", "", "", REDO_Message::MAX_CONTENT + 1},
    };
    for (const Case& c : cases) {
        REDO_Message m(MT_FILE_BLOCK);
        m.contentType(REDO_ContentType(c.major, c.minor));
        // The content block is public, so the limit is checked again when encoding.
        m.contentBlock.size(c.content + 1);
        // Moving the write pointer gives the block its length without filling it; only the size
        // matters to this check.
        m.contentBlock.wr_ptr(c.content);
        ACE_Message_Block out(64);
        out.copy("keep", 4);
        EXPECT_EQ(-1, m.encode(out)) << c.name;
        // The four bytes of "keep" are still the whole content, so a refused encode has not left
        // half a frame behind.
        EXPECT_EQ(4u, out.length()) << c.name;
    }

    REDO_Message longest(MT_FILE_BLOCK);
    longest.contentType(REDO_ContentType(std::string(255, 'm'), std::string(255, 'n')));
    ACE_Message_Block out;
    ASSERT_EQ(0, longest.encode(out));
    // 255 is the longest type string allowed; two of them plus the header make 526 bytes.
    EXPECT_EQ(16u + 255 + 255, out.length());
}

}  // namespace
