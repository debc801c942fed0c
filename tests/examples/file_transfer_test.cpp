// The file transfer pieces of ktchat and ktdemo: offers as page messages, the names files
// are saved under, assembling inbound bytes, and sending with a window of blocks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FileTransfer.h"

using namespace ktchat;
namespace fs = std::filesystem;

namespace {

// Takes the low eight bits of each generator step. The standard fixes the sequence of mt19937, so
// one seed and count give the same bytes on every run and a failure can be repeated. The result
// may hold zero bytes, so it has to travel with its length, not as a C string.
std::string bytes(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(count, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen() & 0xff);
    }
    return out;
}

// Binary mode and stream buffer iterators keep every byte, white space included. A file that
// cannot be opened reads as an empty string, just as an empty file does.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares without printing the bytes: where they first differ says enough.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    // When one string is the start of the other, the count stops at the shorter length: "ab"
    // against "abc" reports 2.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected; first difference at " << at;
}

// Size and digest are worked out from data, so the offer is true to it; a test that needs a false
// offer changes a field afterwards.
FileOffer offerFor(const std::string& name, const std::string& data) {
    FileOffer offer;
    offer.name = name;
    offer.size = data.size();
    offer.sha256 = sha256Hex(data);
    return offer;
}

// Gives each test a fresh directory and removes it with all its contents afterwards. downloads_ is
// only a path at first: it is not created here, so a receiver that is given it has to create it.
// It lies one level below dir_, which leaves room for a test to put files beside it and see
// whether they are touched.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char path[] = "/tmp/ktchat-units-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        dir_ = path;
        downloads_ = dir_ / "downloads";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sorted because a directory iterator promises no order. A directory that was never created
    // gives an empty list, the same as one with nothing in it.
    std::vector<std::string> downloadNames() const {
        std::vector<std::string> names;
        if (fs::exists(downloads_)) {
            for (const auto& entry : fs::directory_iterator(downloads_)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    fs::path downloads_;
};

}  // namespace

TEST(Sha256Test, KnownDigests) {
    // Other tests here get the digest they expect from sha256Hex itself, so a wrong algorithm
    // would agree with itself there. These fixed values are what would catch it.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Fed in pieces, and reused after finishing.
    Sha256 sha;
    sha.update("a", 1);
    sha.update("bc", 2);
    EXPECT_EQ(sha.finishHex(), sha256Hex("abc"));
    // Nothing was fed since the last finishHex(), so the digest of no bytes shows that finishing
    // also starts the object afresh.
    EXPECT_EQ(sha.finishHex(), sha256Hex(""));
}

TEST(OfferTest, RoundTripsThroughAPageMessage) {
    // The quotes and the space in the name have to survive both the JSON body and the message
    // format around it.
    const FileOffer sent = offerFor("q3 \"report\".pdf", "some bytes");
    Sptr<PageMessage> message = makeOfferMessage(sent);
    ASSERT_TRUE(message);
    // What the receiving library hands over: the fields of the parsed page message.
    PageMessage received;
    ASSERT_TRUE(received.parse(message->serialize()));
    FileOffer got;
    ASSERT_EQ(parseOffer(received.getMessageSubType(), received.getContentType(),
                         received.getBody(), got),
              OfferStatus::Valid);
    EXPECT_EQ(got.name, sent.name);
    EXPECT_EQ(got.size, sent.size);
    EXPECT_EQ(got.sha256, sent.sha256);
}

TEST(OfferTest, OrdinaryMessagesAreNotOffers) {
    FileOffer got;
    // The body is a well-formed offer, so only the subtype and content type can make parseOffer()
    // turn it down. That outcome is NotAnOffer and not Invalid: the message is an ordinary one,
    // not a broken offer.
    const std::string body = R"({"name":"a","size":1,"sha256":")" + std::string(64, 'a') + "\"}";
    EXPECT_EQ(parseOffer("", "text/plain", body, got), OfferStatus::NotAnOffer);
    EXPECT_EQ(parseOffer(PageMessage::TYPING_SUBTYPE, "text/plain", body, got),
              OfferStatus::NotAnOffer);
}

TEST(OfferTest, RefusesMalformedOffers) {
    // A well-formed digest, so that a case about the name or size fails for that reason alone. The
    // size limit is tested one past its edge: 1 TiB is 1099511627776 bytes and the case announces
    // 1099511627777. The two bad digests differ likewise: "abc" is hex but too short, 64 times 'g'
    // is long enough but not hex.
    const std::string sha(64, 'a');
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"not JSON", "{name"},
        {"not an object", R"(["a",1])"},
        {"no name", R"({"size":1,"sha256":")" + sha + "\"}"},
        {"empty name", R"({"name":"","size":1,"sha256":")" + sha + "\"}"},
        {"name not a string", R"({"name":7,"size":1,"sha256":")" + sha + "\"}"},
        {"negative size", R"({"name":"a","size":-1,"sha256":")" + sha + "\"}"},
        {"size as text", R"({"name":"a","size":"1","sha256":")" + sha + "\"}"},
        {"fractional size", R"({"name":"a","size":1.5,"sha256":")" + sha + "\"}"},
        {"size beyond 1 TiB", R"({"name":"a","size":1099511627777,"sha256":")" + sha + "\"}"},
        {"short digest", R"({"name":"a","size":1,"sha256":"abc"})"},
        {"digest not hex", R"({"name":"a","size":1,"sha256":")" + std::string(64, 'g') + "\"}"},
        {"no digest", R"({"name":"a","size":1})"},
    };
    for (const auto& c : cases) {
        FileOffer got;
        // A marker that a refused offer must leave in place. In the "short digest" case the name
        // "a" is good and only a later field is wrong, so the output may not be filled in field by
        // field as parsing goes.
        got.name = "untouched";
        EXPECT_EQ(parseOffer(kOfferSubType, kOfferContentType, c.body, got), OfferStatus::Invalid)
            << c.what;
        EXPECT_EQ(got.name, "untouched") << c.what;
    }
}

TEST(OfferTest, UpperCaseDigestIsAccepted) {
    FileOffer got;
    const std::string body = R"({"name":"a","size":1,"sha256":")" + std::string(64, 'A') + "\"}";
    ASSERT_EQ(parseOffer(kOfferSubType, kOfferContentType, body, got), OfferStatus::Valid);
    // The digest comes out in lower case, the form sha256Hex() returns, so the two can be compared
    // as plain strings.
    EXPECT_EQ(got.sha256, std::string(64, 'a'));
}

// Both kinds of slash end a component, so "C:\\Users\\bob\\evil.exe" keeps only "evil.exe". A last
// part that is empty or only dots becomes "download". Inside a name a run of dots shrinks to one,
// a leading dot gets "_" before it, and each control character turns into "_", while spaces,
// brackets and UTF-8 bytes stay.
TEST(SafeFileNameTest, KeepsOnlyAHarmlessLastComponent) {
    const struct {
        std::string announced;
        std::string saved;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"q3 report (final).pdf", "q3 report (final).pdf"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\bob\\evil.exe", "evil.exe"},
        {"..", "download"},
        {".", "download"},
        {"...", "download"},
        {"", "download"},
        {"dir/", "download"},
        {"a/b/..", "download"},
        {"a..b", "a.b"},
        {"a....b", "a.b"},
        {".bashrc", "_.bashrc"},
        {"line\nbreak\tand\x1b[31mred", "line_break_and_[31mred"},
        {"del\x7f", "del_"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeFileName(c.announced), c.saved) << c.announced;
    }
}

TEST(SafeFileNameTest, LongNamesAreCutOnACharacterBoundary) {
    EXPECT_EQ(safeFileName(std::string(300, 'x')), std::string(200, 'x'));
    // A two-byte character across the limit goes whole.
    EXPECT_EQ(safeFileName(std::string(199, 'x') + "\xc3\xa9" + "tail"), std::string(199, 'x'));
}

TEST_F(ScratchDir, ReceivesAFileInBlocks) {
    // 24676 bytes: three full blocks and a last one of 100. The check before each block shows that
    // no result appears until the final byte is in.
    const std::string data = bytes(3 * 8192 + 100, 1);
    FileReceiver receiver(downloads_.string());
    receiver.offer("alice", offerFor("report.pdf", data));
    EXPECT_TRUE(receiver.busy());
    for (size_t at = 0; at < data.size(); at += 8192) {
        EXPECT_TRUE(receiver.takeResults().empty());
        receiver.data(data.data() + at, std::min<size_t>(8192, data.size() - at));
    }
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].from, "alice");
    EXPECT_EQ(results[0].name, "report.pdf");
    EXPECT_EQ(results[0].size, data.size());
    EXPECT_EQ(results[0].path, (downloads_ / "report.pdf").string());
    EXPECT_TRUE(sameBytes(slurp(downloads_ / "report.pdf"), data));
    EXPECT_FALSE(receiver.busy());
    // No ".part" left behind.
    EXPECT_EQ(downloadNames(), std::vector<std::string>{"report.pdf"});
}

// Blocks of 8192 and 11808 bytes arrive with no offer to claim them and are held. No data() call
// follows the offer, so offer() itself has to apply the held bytes and finish the file.
TEST_F(ScratchDir, BlocksThatOvertakeTheirOfferWait) {
    const std::string data = bytes(20000, 2);
    FileReceiver receiver(downloads_.string());
    receiver.data(data.data(), 8192);
    receiver.data(data.data() + 8192, data.size() - 8192);
    EXPECT_TRUE(receiver.takeResults().empty());
    receiver.offer("alice", offerFor("early.bin", data));
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_TRUE(sameBytes(slurp(downloads_ / "early.bin"), data));
}

// data() names neither file nor sender, so the order and sizes of the offers alone decide where
// bytes go. The chunks are 4000, 3000 and 5000 bytes: 1000 of the second finish one.bin and its
// other 2000 begin two.bin. Between them empty.txt has to complete without taking a byte, or it
// would hold up the file behind it.
TEST_F(ScratchDir, FilesFollowEachOtherInOfferOrder) {
    const std::string first = bytes(5000, 3);
    const std::string empty;
    const std::string second = bytes(7000, 4);
    FileReceiver receiver(downloads_.string());
    receiver.offer("alice", offerFor("one.bin", first));
    receiver.offer("alice", offerFor("empty.txt", empty));
    receiver.offer("bob", offerFor("two.bin", second));
    // One chunk spanning the end of the first file and the start of the second.
    const std::string all = first + second;
    receiver.data(all.data(), 4000);
    receiver.data(all.data() + 4000, 3000);
    receiver.data(all.data() + 7000, all.size() - 7000);
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].name, "one.bin");
    EXPECT_EQ(results[1].name, "empty.txt");
    EXPECT_EQ(results[2].name, "two.bin");
    EXPECT_EQ(results[2].from, "bob");
    for (const auto& r : results) {
        EXPECT_TRUE(r.ok) << r.name;
    }
    EXPECT_TRUE(sameBytes(slurp(downloads_ / "one.bin"), first));
    EXPECT_TRUE(sameBytes(slurp(downloads_ / "empty.txt"), empty));
    EXPECT_TRUE(sameBytes(slurp(downloads_ / "two.bin"), second));
}

TEST_F(ScratchDir, AMismatchedChecksumDiscardsTheFile) {
    const std::string data = bytes(10000, 5);
    FileOffer offer = offerFor("bad.bin", data);
    // Only the digest is wrong. The size still matches, so the file runs to its end and is judged
    // there.
    offer.sha256 = sha256Hex("something else");
    FileReceiver receiver(downloads_.string());
    receiver.offer("alice", offer);
    receiver.data(data.data(), data.size());
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    // A failed result with no error text is how a wrong checksum is told from a file that could
    // not be written, which does carry a text.
    EXPECT_TRUE(results[0].error.empty());
    EXPECT_TRUE(results[0].path.empty());
    EXPECT_TRUE(downloadNames().empty());
}

TEST_F(ScratchDir, NeverOverwritesNorEscapesTheDownloadDirectory) {
    fs::create_directories(downloads_);
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the receiver looks at the directory.
    std::ofstream(downloads_ / "notes.txt") << "mine";
    std::ofstream(dir_ / "outside.txt") << "mine too";
    const std::string data = "theirs";
    FileReceiver receiver(downloads_.string());
    // The first offer finds notes.txt on disk and is saved as notes-1.txt; the third finds both
    // names taken and gets notes-2.txt. The second loses its "../" and lands inside downloads_,
    // leaving the file of that name one level up alone.
    receiver.offer("mallory", offerFor("notes.txt", data));
    receiver.offer("mallory", offerFor("../outside.txt", data));
    receiver.offer("mallory", offerFor("notes.txt", data));
    receiver.data(data.data(), data.size());
    receiver.data(data.data(), data.size());
    receiver.data(data.data(), data.size());
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].name, "notes-1.txt");
    EXPECT_EQ(results[1].name, "outside.txt");
    EXPECT_EQ(results[2].name, "notes-2.txt");
    EXPECT_EQ(slurp(downloads_ / "notes.txt"), "mine");
    EXPECT_EQ(slurp(dir_ / "outside.txt"), "mine too");
    EXPECT_EQ(downloadNames(),
              (std::vector<std::string>{"notes-1.txt", "notes-2.txt", "notes.txt", "outside.txt"}));
}

TEST_F(ScratchDir, AnUnwritableDirectoryIsReportedAndTheBytesStillConsumed) {
    // A regular file stands where a parent directory would be needed, so creating "file/sub" fails
    // whatever the user's rights; permission bits would not stop a test run as root.
    std::ofstream(dir_ / "file") << "x";
    const std::string first = bytes(3000, 6);
    FileReceiver receiver((dir_ / "file" / "sub").string());
    receiver.offer("alice", offerFor("a.bin", first));
    receiver.data(first.data(), first.size());
    auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_FALSE(results[0].error.empty());
    // Its bytes were taken all the same: they would otherwise be read as the next file's.
    EXPECT_FALSE(receiver.busy());
}

TEST_F(ScratchDir, CheckOnlyReceiverWritesNothing) {
    const std::string data = bytes(9000, 7);
    FileReceiver receiver("");
    receiver.offer("alice", offerFor("mem.bin", data));
    receiver.data(data.data(), data.size());
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    // Success does not imply a path: a caller has to check for an empty one before using it.
    EXPECT_TRUE(results[0].path.empty());
    EXPECT_TRUE(downloadNames().empty());
}

TEST(FileReceiverTest, UnannouncedBytesAreBoundedAndReported) {
    FileReceiver receiver("");
    const std::string block(8192, 'x');
    size_t fed = 0;
    // Feeds whole blocks as long as they fit within kMaxUnclaimed, so the limit itself is still
    // accepted in silence. The one block after the loop goes past it, whatever the constant is.
    while (fed + block.size() <= FileReceiver::kMaxUnclaimed) {
        receiver.data(block.data(), block.size());
        fed += block.size();
    }
    EXPECT_TRUE(receiver.takeResults().empty());
    receiver.data(block.data(), block.size());
    const auto results = receiver.takeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_TRUE(results[0].name.empty());
    EXPECT_NE(results[0].error.find("no offer"), std::string::npos);
    // What was dropped is not taken for the next file.
    const std::string data = "fresh";
    // If held bytes had survived, the five bytes of this file would be taken from the old x's and
    // the checksum would fail.
    receiver.offer("alice", offerFor("f", data));
    receiver.data(data.data(), data.size());
    // A single result here also shows that takeResults() hands each result over once; the earlier
    // failure does not come back.
    const auto next = receiver.takeResults();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0].ok);
}

TEST(FileSenderTest, KeepsAWindowOfBlocksInFlight) {
    // No data at all, a single byte, exactly 8192, one byte over, and a file of many blocks with a
    // short tail.
    for (size_t size : {size_t(0), size_t(1), size_t(8192), size_t(8193), size_t(40 * 8192 + 7)}) {
        const std::string data = bytes(size, 8);
        FileSender sender;
        sender.openMemory("x", data);
        std::vector<std::string> blocks;
        size_t inFlight = 0;
        size_t maxInFlight = 0;
        // Plays the stream: a block counts as in flight from here until blockSent() is called for
        // it, and the highest count is kept for the window check.
        const auto send = [&](const char* d, unsigned int n) {
            EXPECT_LE(n, static_cast<unsigned int>(MAX_FILE_BLOCK));
            blocks.emplace_back(d, n);
            maxInFlight = std::max(maxInFlight, ++inFlight);
            return true;
        };
        ASSERT_TRUE(sender.pump(send, nullptr));
        size_t confirmed = 0;
        // Confirms the oldest block, then pumps again to refill the window. pump() may append to
        // blocks, so the bound is read anew on each turn. done() has to stay false while a block
        // is unconfirmed, even after the last byte was handed to send.
        while (confirmed < blocks.size()) {
            EXPECT_FALSE(sender.done()) << size;
            sender.blockSent(static_cast<int>(blocks[confirmed++].size()));
            --inFlight;
            ASSERT_TRUE(sender.pump(send, nullptr));
        }
        EXPECT_TRUE(sender.done()) << size;
        EXPECT_EQ(sender.confirmed(), size);
        EXPECT_LE(maxInFlight, size_t(FileSender::kWindow));
        std::string joined;
        for (const std::string& b : blocks) {
            joined += b;
        }
        EXPECT_TRUE(sameBytes(joined, data)) << size;
        EXPECT_EQ(sender.offer().sha256, sha256Hex(data));
    }
}

TEST_F(ScratchDir, SendsAFileFromDisk) {
    const std::string data = bytes(3 * 8192 + 5, 9);
    const fs::path path = dir_ / "disk file.bin";
    std::ofstream(path, std::ios::binary) << data;
    FileSender sender;
    std::string why;
    ASSERT_TRUE(sender.openFile(path.string(), &why)) << why;
    // The offer carries the bare file name and not the local directory. Name, size and digest are
    // ready before the first pump(), so the offer can go out ahead of the data.
    EXPECT_EQ(sender.offer().name, "disk file.bin");
    EXPECT_EQ(sender.offer().size, data.size());
    EXPECT_EQ(sender.offer().sha256, sha256Hex(data));
    std::string sent;
    // One pump() with no blockSent() has to deliver all 24581 bytes, so this test relies on the
    // window being large enough for the whole file; a smaller kWindow would leave sent short.
    ASSERT_TRUE(sender.pump(
        [&](const char* d, unsigned int n) {
            sent.append(d, n);
            return true;
        },
        &why));
    EXPECT_TRUE(sameBytes(sent, data));
}

TEST_F(ScratchDir, RefusesWhatCannotBeSent) {
    FileSender sender;
    std::string why;
    EXPECT_FALSE(sender.openFile((dir_ / "missing").string(), &why));
    EXPECT_NE(why.find("missing"), std::string::npos);
    EXPECT_FALSE(sender.openFile(dir_.string(), &why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos);

    // The same sender is used again, so a failed openFile() must not spoil it for the next source.
    // The data is not empty, which gives pump() a block to offer and the callback something to
    // turn down.
    sender.openMemory("x", bytes(100, 10));
    EXPECT_FALSE(sender.pump([](const char*, unsigned int) { return false; }, &why));
    EXPECT_NE(why.find("refused"), std::string::npos);
}
