// The socket BIO's writes: what a gathering BIO holds back while a batch goes on, that the
// batch's last write or a flush sends it first, and that a full socket loses, repeats and
// reorders nothing of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <openssl/bio.h>

#include "KT_SocketBio.h"

namespace {

// A BIO on one end of a stream socket pair; the test reads the other end.
class SocketBioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        bio_ = kt_bio::socketBio(fds_[0]);
        ASSERT_NE(nullptr, bio_);
    }
    void TearDown() override {
        BIO_free(bio_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Everything the peer can read now.
    std::string drain() {
        std::string got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fds_[1], buffer, sizeof buffer, 0);
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    int write(const std::string& data, bool more) {
        kt_bio::setMore(bio_, more);
        const int n = BIO_write(bio_, data.data(), static_cast<int>(data.size()));
        kt_bio::setMore(bio_, false);
        return n;
    }

    int fds_[2] = {-1, -1};
    BIO* bio_ = nullptr;
};

TEST_F(SocketBioTest, AGatheringBioHoldsABatchUntilItsLastWriteOrAFlush) {
    struct Case {
        const char* name;
        bool gather;
        bool flush;  // the batch ends with a flush instead of a last write
        // What the peer has before the batch ends.
        bool heldBack;
    };
    const Case cases[] = {
        {"NotGathering", false, false, false},
        {"GatheringEndsWithALastWrite", true, false, true},
        {"GatheringEndsWithAFlush", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt_bio::setGather(bio_, c.gather);
        const std::string first(5000, 'a');
        const std::string second(7000, 'b');
        ASSERT_EQ(5000, write(first, true));
        ASSERT_EQ(7000, write(second, true));
        EXPECT_EQ(c.heldBack, kt_bio::holds(bio_));
        const std::string before = drain();
        EXPECT_EQ(c.heldBack ? std::string() : first + second, before);
        const std::string last = c.flush ? std::string() : std::string(300, 'c');
        if (c.flush) {
            EXPECT_EQ(1, BIO_flush(bio_));
        } else {
            ASSERT_EQ(300, write(last, false));
        }
        EXPECT_FALSE(kt_bio::holds(bio_));
        EXPECT_TRUE(before + drain() == first + second + last) << "bytes lost or reordered";
    }
}

TEST_F(SocketBioTest, MoreThanABatchHoldsLeavesAtOnceBehindWhatWasHeld) {
    kt_bio::setGather(bio_, true);
    const std::string record(16 * 1024 + 22, 'r');
    std::string expected;
    // Four records fit; the fifth sends all five without waiting for the batch's end.
    for (int i = 0; i < 5; ++i) {
        std::string numbered = record;
        numbered[0] = static_cast<char>('0' + i);
        ASSERT_EQ(static_cast<int>(numbered.size()), write(numbered, true));
        expected += numbered;
    }
    EXPECT_FALSE(kt_bio::holds(bio_));
    EXPECT_TRUE(drain() == expected);
}

TEST_F(SocketBioTest, AFullSocketLosesRepeatsAndReordersNothingOfWhatWasHeld) {
    kt_bio::setGather(bio_, true);
    int small = 4096;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string expected;
    std::string got;
    // Batches of two held records and a last one, until the socket has no room, then as
    // OpenSSL does: the same bytes again until they are taken, the peer reading meanwhile.
    for (int batch = 0; batch < 40; ++batch) {
        for (int part = 0; part < 3; ++part) {
            std::string data(6000 + 100 * part, static_cast<char>('a' + (batch * 3 + part) % 26));
            const bool more = part < 2;
            for (int tries = 0;; ++tries) {
                ASSERT_LT(tries, 10000) << "never taken";
                const int n = write(data, more);
                if (n > 0) {
                    // A partial write leaves the rest to be offered again.
                    expected += data.substr(0, static_cast<size_t>(n));
                    data.erase(0, static_cast<size_t>(n));
                    if (data.empty()) {
                        break;
                    }
                    continue;
                }
                ASSERT_TRUE(BIO_should_retry(bio_)) << "a full socket is a retry, not a failure";
                got += drain();
            }
        }
        EXPECT_FALSE(kt_bio::holds(bio_));
    }
    got += drain();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected) << "bytes lost, repeated or reordered";
}

}  // namespace
