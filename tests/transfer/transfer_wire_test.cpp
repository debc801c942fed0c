// The transfer layer's pieces without a network: the bodies of its page messages and the
// header of its blocks, the names files are saved under, and the temporary files that
// become a file only when verified.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "transfer/KT_TransferStore.h"
#include "transfer/KT_TransferWire.h"
#include "transfer/TransferFixture.h"

namespace kttest {
namespace {

using KT_TransferWire::Message;
using KT_TransferWire::Op;
using KT_TransferWire::Parsed;

// Sixty-four lower-case hex digits, the form in which decode hands a digest back; capitals would
// be folded and the round trip would not compare equal.
const std::string kSha = std::string(64, 'a');

// Fills only what each operation needs in common. An offer is addressed to nobody, so its to is 0;
// an accept without an addressee is refused, so the others start with a non-zero one.
Message message(Op op) {
    Message m;
    m.op = op;
    // The leading zero digit has to survive encoding, because an id shorter than 16 digits is
    // refused. The tag differs from the id and has its top bit set, so swapped fields or a signed
    // conversion would show.
    m.id = 0x0123456789abcdefULL;
    m.tag = 0xfedcba9876543210ULL;
    m.to = op == Op::Offer ? 0 : 0x1111111111111111ULL;
    return m;
}

TEST(TransferWireTest, EveryMessageComesBackAsItWent) {
    Message offer = message(Op::Offer);
    offer.name = "q3 report \xc3\xa9.bin";
    // Needs more than 32 bits; the cast comes first because shifting a plain int by 40 is
    // undefined.
    offer.size = (std::uint64_t(1) << 40) + 7;
    offer.sha256 = kSha;
    Message accept = message(Op::Accept);
    accept.position = 8172;
    Message ack = message(Op::Ack);
    ack.position = 1u << 20;
    Message resume = message(Op::Resume);
    resume.position = 3;
    Message done = message(Op::Done);
    done.position = 99;
    done.result = KTSDK_TRANSFER_DIGEST_MISMATCH;
    Message cancel = message(Op::Cancel);
    cancel.to = 0;  // a sender's cancel, for everyone
    cancel.result = KTSDK_TRANSFER_CLOSED;
    // Every field is compared for every operation, and got is new each time, so a field that an
    // operation does not carry must come back with its default value.
    for (const Message& sent : {offer, accept, message(Op::Decline), ack, resume, done, cancel}) {
        Message got;
        std::string why;
        ASSERT_EQ(Parsed::Ok, KT_TransferWire::decode(KT_TransferWire::encode(sent), got, &why))
            << KT_TransferWire::encode(sent) << ": " << why;
        EXPECT_EQ(sent.op, got.op);
        EXPECT_EQ(sent.id, got.id);
        EXPECT_EQ(sent.tag, got.tag);
        EXPECT_EQ(sent.to, got.to);
        EXPECT_EQ(sent.name, got.name);
        EXPECT_EQ(sent.size, got.size);
        EXPECT_EQ(sent.sha256, got.sha256);
        EXPECT_EQ(sent.position, got.position);
        EXPECT_EQ(sent.result, got.result);
    }
}

TEST(TransferWireTest, BodiesThatBreakTheRulesAreRefused) {
    // Fragments to be joined inside braces: ids has no comma of its own, while to and sha bring a
    // leading one and so can only follow another member.
    const std::string ids = R"("id":"0123456789abcdef","tag":"fedcba9876543210")";
    const std::string to = R"(,"to":"1111111111111111")";
    const std::string sha = R"(,"sha256":")" + kSha + "\"";
    struct Case {
        const char* what;
        std::string body;
    };
    // Each body is meant to break a single rule, so that no other rule can hide a missing check.
    // The size case is 2^62 + 1, and the raw string leaves the NUL escape for the JSON parser to
    // turn into a byte.
    const Case cases[] = {
        {"not JSON", "offer"},
        {"not an object", "[1,2]"},
        {"no op", "{" + ids + "}"},
        {"op not a string", R"({"op":1,)" + ids.substr(0) + "}"},
        {"no id", R"({"op":"decline","tag":"fedcba9876543210")" + to + "}"},
        {"id too short", R"({"op":"decline","id":"0123","tag":"fedcba9876543210")" + to + "}"},
        {"id in capitals",
         R"({"op":"decline","id":"0123456789ABCDEF","tag":"fedcba9876543210")" + to + "}"},
        {"id all zero",
         R"({"op":"decline","id":"0000000000000000","tag":"fedcba9876543210")" + to + "}"},
        {"an answer for nobody", R"({"op":"accept",)" + ids + "}"},
        {"offer without name", R"({"op":"offer",)" + ids + sha + R"(,"size":1})"},
        {"empty name", R"({"op":"offer",)" + ids + sha + R"(,"size":1,"name":""})"},
        {"name of 256 bytes",
         R"({"op":"offer",)" + ids + sha + R"(,"size":1,"name":")" + std::string(256, 'x') + "\"}"},
        {"name with a NUL", R"({"op":"offer",)" + ids + sha + R"(,"size":1,"name":"a\u0000b"})"},
        {"short digest", R"({"op":"offer",)" + ids + R"(,"sha256":"abc","size":1,"name":"a"})"},
        {"digest not hex", R"({"op":"offer",)" + ids + R"(,"sha256":")" + std::string(64, 'g') +
                               R"(","size":1,"name":"a"})"},
        {"negative size", R"({"op":"offer",)" + ids + sha + R"(,"size":-1,"name":"a"})"},
        {"size as text", R"({"op":"offer",)" + ids + sha + R"(,"size":"1","name":"a"})"},
        {"fractional size", R"({"op":"offer",)" + ids + sha + R"(,"size":1.5,"name":"a"})"},
        {"size past 2^62",
         R"({"op":"offer",)" + ids + sha + R"(,"size":4611686018427387905,"name":"a"})"},
        {"ack without count", R"({"op":"ack",)" + ids + to + "}"},
        {"done without result", R"({"op":"done",)" + ids + to + R"(,"received":1})"},
        {"result out of range", R"({"op":"cancel",)" + ids + R"(,"result":70000})"},
        {"negative result", R"({"op":"cancel",)" + ids + R"(,"result":-1})"},
    };
    for (const Case& c : cases) {
        Message m;
        std::string why;
        // Invalid, not Unknown: these are broken messages of a known kind, and the caller must
        // also be given a reason.
        EXPECT_EQ(Parsed::Invalid, KT_TransferWire::decode(c.body, m, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(TransferWireTest, LaterVersionsAndOperationsAreIgnoredQuietly) {
    const std::string ids = R"("id":"0123456789abcdef","tag":"fedcba9876543210")";
    // The first body lacks name, size and digest, which would make it Invalid as a present-day
    // offer. Unknown therefore shows that the version is judged before the fields.
    for (const std::string& body :
         {R"({"v":2,"op":"offer",)" + ids + "}", R"({"op":"pause",)" + ids + "}"}) {
        Message m;
        EXPECT_EQ(Parsed::Unknown, KT_TransferWire::decode(body, m, nullptr)) << body;
    }
    // Members it does not know are no reason to refuse a message.
    Message m;
    EXPECT_EQ(Parsed::Ok,
              KT_TransferWire::decode(R"({"op":"cancel","colour":"red",)" + ids + "}", m, nullptr));
    // The body had no result, and a cancel without one reads as a plain cancellation.
    EXPECT_EQ(KTSDK_TRANSFER_CANCELLED, m.result);
    // A digest in capitals is taken, and kept in lower case.
    EXPECT_EQ(Parsed::Ok,
              KT_TransferWire::decode(R"({"op":"offer",)" + ids + R"(,"sha256":")" +
                                          std::string(64, 'F') + R"(","size":0,"name":"a"})",
                                      m, nullptr));
    EXPECT_EQ(std::string(64, 'f'), m.sha256);
}

TEST(TransferWireTest, BlockHeadersNameTheirTransferAndPlace) {
    char block[64] = {};
    KT_TransferWire::encodeBlockHeader(block, 0x0102030405060708ULL, 0x1122334455667788ULL);
    // The id follows the four magic bytes with its most significant byte first. The offset is
    // checked only through decoding below.
    EXPECT_EQ(0, std::memcmp(block, "KTF1\x01\x02\x03\x04\x05\x06\x07\x08", 12));
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    // Exactly 20 bytes are enough: 4 of magic, 8 of id and 8 of offset.
    ASSERT_TRUE(KT_TransferWire::decodeBlockHeader(block, 20, id, offset));
    EXPECT_EQ(0x0102030405060708ULL, id);
    EXPECT_EQ(0x1122334455667788ULL, offset);
    // A block another application sent: too short, or another magic.
    EXPECT_FALSE(KT_TransferWire::decodeBlockHeader(block, 19, id, offset));
    // Changes the last magic byte and keeps the length at 20, so only the magic can be the cause
    // of the refusal.
    block[3] = '2';
    EXPECT_FALSE(KT_TransferWire::decodeBlockHeader(block, 20, id, offset));
    // 8172 bytes of data and the 20-byte header make a full block of 8192 bytes.
    EXPECT_EQ(8172u, KT_TransferWire::MAX_BLOCK_DATA);
}

TEST(TransferNamesTest, OfferedNamesAreMadeSafe) {
    struct Case {
        const char* offered;
        const char* saved;
    };
    // Only the part after the last slash or backslash counts; if that is empty or just dots,
    // "download" stands in. A leading dot gets an underscore before it, each control character
    // becomes one, and a double dot shrinks to one dot.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"dir/", "download"},
        {"..", "download"},
        {".", "download"},
        {".bashrc", "_.bashrc"},
        {"a\nb\x1b[31m", "a_b_[31m"},
        {"a..b", "a.b"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.saved, KT_safeFileName(c.offered)) << c.offered;
    }
    // Names are cut to 200 bytes. In the next check the two-byte character would fill bytes 200
    // and 201, so it is dropped whole and 199 remain.
    EXPECT_EQ(std::string(200, 'x'), KT_safeFileName(std::string(255, 'x')));
    // Not in the middle of a UTF-8 sequence.
    EXPECT_EQ(std::string(199, 'x'), KT_safeFileName(std::string(199, 'x') + "\xc3\xa9" + "tail"));
}

// Works on files in the scratch directory alone; no test here starts members or a relay.
class TransferStoreTest : public TransferTest {
  protected:
    static bool write(KT_TransferTarget& target, const std::string& bytes) {
        return target.write(0, bytes.data(), bytes.size());
    }
};

TEST_F(TransferStoreTest, ADirectoryGetsAFreeNameAndOnlyAVerifiedFile) {
    makeFile("a.txt", "there before");
    std::unique_ptr<KT_TransferTarget> first = KT_TransferTarget::intoDirectory(scratch(), "a.txt");
    // Reduces to a.txt as well, so both targets compete for the same name.
    std::unique_ptr<KT_TransferTarget> second =
        KT_TransferTarget::intoDirectory(scratch(), "../a.txt");
    std::string why;
    // The order of the two opens decides the names. a.txt exists, so the first gets a-1.txt; its
    // temporary file then keeps that name from the second, which gets a-2.txt.
    ASSERT_TRUE(first->open(&why)) << why;
    ASSERT_TRUE(second->open(&why)) << why;
    EXPECT_EQ(scratch() + "/a-1.txt", first->path());
    EXPECT_EQ(scratch() + "/a-2.txt", second->path());
    ASSERT_TRUE(write(*first, "one"));
    ASSERT_TRUE(write(*second, "two"));
    // Nothing under a final name while the bytes come.
    EXPECT_EQ((std::vector<std::string>{"a-1.txt.part", "a-2.txt.part", "a.txt"}),
              listDir(scratch()));
    // Someone takes the first name meanwhile: the file goes to the next free one.
    makeFile("a-1.txt", "taken meanwhile");
    std::string path;
    // path() was only provisional, so the caller must use the path commit returns. Here a-1.txt
    // now exists and a-2.txt is still held by the second target's temporary file, which leaves
    // a-3.txt.
    ASSERT_TRUE(first->commit(&path, &why)) << why;
    EXPECT_EQ(scratch() + "/a-3.txt", path);
    EXPECT_EQ("one", slurp(path));
    EXPECT_EQ("taken meanwhile", slurp(scratch() + "/a-1.txt"));
    // Removes a-2.txt.part and leaves no a-2.txt behind.
    second->discard();
    EXPECT_EQ((std::vector<std::string>{"a-1.txt", "a-3.txt", "a.txt"}), listDir(scratch()));
}

TEST_F(TransferStoreTest, APathIsReplacedOnlyOnCommit) {
    const std::string path = makeFile("b.bin", "old");
    // The second argument becomes part of the temporary name, b.bin.00000000000000aa.part, which
    // lies beside the final file.
    std::unique_ptr<KT_TransferTarget> target = KT_TransferTarget::toPath(path, "00000000000000aa");
    std::string why;
    ASSERT_TRUE(target->open(&why)) << why;
    ASSERT_TRUE(write(*target, std::string(300000, 'n')));  // past the write buffer
    EXPECT_EQ("old", slurp(path));
    EXPECT_EQ((std::vector<std::string>{"b.bin", "b.bin.00000000000000aa.part"}),
              listDir(scratch()));
    std::string got;
    ASSERT_TRUE(target->commit(&got, &why)) << why;
    EXPECT_EQ(path, got);
    // All 300000 bytes must be there, including any still buffered when commit was called.
    EXPECT_EQ(std::string(300000, 'n'), slurp(path));
    EXPECT_EQ((std::vector<std::string>{"b.bin"}), listDir(scratch()));

    // Discarded: the old file stays, and nothing else.
    std::unique_ptr<KT_TransferTarget> failed = KT_TransferTarget::toPath(path, "00000000000000bb");
    ASSERT_TRUE(failed->open(&why)) << why;
    ASSERT_TRUE(write(*failed, "partial"));
    failed->discard();
    EXPECT_EQ((std::vector<std::string>{"b.bin"}), listDir(scratch()));
    // A planted temporary name is not written through.
    ASSERT_EQ(0, ::symlink("/tmp/elsewhere", (path + ".00000000000000cc.part").c_str()));
    std::unique_ptr<KT_TransferTarget> planted =
        KT_TransferTarget::toPath(path, "00000000000000cc");
    // Opening insists on creating the temporary file itself, so an existing entry, even a link to
    // somewhere else, makes it fail instead of being followed.
    EXPECT_FALSE(planted->open(&why));
    EXPECT_NE(std::string::npos, why.find("File exists")) << why;
}

TEST_F(TransferStoreTest, OnlyRegularFilesAreSources) {
    // A refused source is a null pointer with the reason in errno, which has to be read before
    // another call can change it.
    EXPECT_EQ(nullptr, KT_TransferSource::file(scratch()));
    EXPECT_EQ(EISDIR, errno);
    const std::string fifo = scratch() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A plain open of a FIFO for reading blocks until a writer comes, so a wrong order of checks
    // would hang the test here.
    EXPECT_EQ(nullptr, KT_TransferSource::file(fifo));  // and without waiting for a writer
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, KT_TransferSource::file(scratch() + "/missing"));
    EXPECT_EQ(ENOENT, errno);
    // A file that shrinks under the sender fails the read rather than sending stale bytes.
    const std::string path = makeFile("c.bin", std::string(100, 'c'));
    std::unique_ptr<KT_TransferSource> source = KT_TransferSource::file(path);
    ASSERT_NE(nullptr, source);
    // The size is the one found at opening, and it is what the sender would go by.
    EXPECT_EQ(100u, source->size());
    ASSERT_EQ(0, ::truncate(path.c_str(), 10));
    char buffer[50];
    EXPECT_TRUE(source->read(0, buffer, 10));
    // Asks for 50 bytes where 10 are left. The range still fits the 100 bytes seen at opening, so
    // only the short read itself can reveal the change.
    EXPECT_FALSE(source->read(0, buffer, 50));
}

}  // namespace
}  // namespace kttest
