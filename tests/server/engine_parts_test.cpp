// The engine's socket-free parts (the inbound decoder, the output queue, the deadline
// heap) on their own, and the engine's limits: newcomers past its caps, the memory budget.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "DeadlineHeap.h"
#include "InboundDecoder.h"
#include "MemoryBudget.h"
#include "OutputQueue.h"
#include "RawClient.h"
#include "ServerEngine.h"
#include "Wire.h"
#include "support/TlsFiles.h"

namespace {

using namespace std::chrono_literals;
using ktserver::Delivery;
using ktserver::InboundDecoder;
using ktserver::OutputQueue;
using Unit = InboundDecoder::Unit;

// Feeds `bytes` in pieces of `piece` and collects every unit, switching to frames after
// `texts` handshake texts.
std::vector<Unit> decodeAll(InboundDecoder& decoder, const std::string& bytes, std::size_t piece,
                            int texts) {
    // Units are drained between pieces, so the switch to frames lands in the middle of whatever
    // the decoder holds: bytes already fed behind the last text are decoded as frames from the
    // next call of next() on. With `texts` at 0 the switch never comes, because the count is
    // compared after its first increment, at 1.
    std::vector<Unit> units;
    int seenTexts = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        decoder.feed(part.data(), part.size());
        Unit unit;
        // One piece may complete several units or none, so next() is called until it has nothing
        // more to give.
        while (decoder.next(unit)) {
            units.push_back(unit);
            if (unit.kind == Unit::Text && ++seenTexts == texts) {
                decoder.setMode(InboundDecoder::Mode::Frames);
            }
        }
    }
    return units;
}

// The stream is two handshake texts followed by two frames. In pieces of one byte the switch to
// frames comes before any frame byte has arrived; fed whole, the frames already sit in the decoder
// when it comes. Both must give the same four units.
TEST(InboundDecoder, YieldsTheSameUnitsWhateverTheReadsAre) {
    const std::string text = ktserver::frame::text("alice", "hello");
    const std::string stream = ktserver::textMessage("alice||both||127.0.0.1:1") +
                               ktserver::textMessage("answer") + text + ktserver::frame::noop();
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(17), stream.size()}) {
        SCOPED_TRACE(piece);
        InboundDecoder decoder;
        const std::vector<Unit> units = decodeAll(decoder, stream, piece, 2);
        ASSERT_EQ(units.size(), 4u);
        EXPECT_EQ(units[0].kind, Unit::Text);
        EXPECT_EQ(units[0].text, "alice||both||127.0.0.1:1");
        EXPECT_EQ(units[1].text, "answer");
        EXPECT_EQ(units[2].kind, Unit::Frame);
        EXPECT_EQ(units[2].frame.raw, text);
        EXPECT_EQ(units[3].kind, Unit::Frame);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

// Each case must yield exactly one unit, of the fatal kind, although more bytes follow the bad
// length or header. A decoder that picked up again after the error would turn the following noop
// frame into a second unit.
TEST(InboundDecoder, FatalInputEndsTheStream) {
    struct Case {
        const char* name;
        std::string bytes;
        bool frames;
        Unit::Kind kind;
        std::size_t limit = 0;  // of the text or the frame; 0: the decoder's own
    };
    // The limits are tested one step past their edge: a text of 33 against a limit of 32, a frame
    // header of 101 against 100. Cases without a limit of their own pass 0 and so run against the
    // decoder's built-in one.
    const Case cases[] = {
        {"zero length", ktserver::lengthField(0) + "more", false, Unit::BadLength},
        {"over the limit", ktserver::lengthField(ktserver::kMaxHandshakeText + 1) + "x", false,
         Unit::BadLength},
        {"corrupt header", ktserver::frame::corruptHeader() + ktserver::frame::noop(), true,
         Unit::Corrupt},
        {"over a lower limit", ktserver::lengthField(33) + std::string(33, 'x'), false,
         Unit::BadLength, 32},
        {"above the frame limit", ktserver::frame::header(101) + ktserver::frame::noop(), true,
         Unit::TooLarge, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InboundDecoder decoder;
        // The table's limit belongs to texts or to frames, depending on the case; a frame case
        // leaves the text limit at the default here and sets its own further down.
        decoder.setMaxText(c.frames ? 0 : c.limit);
        const std::vector<Unit> units =
            decodeAll(decoder, c.bytes, c.bytes.size(), c.frames ? 0 : 9);
        if (c.frames) {
            // Switched before anything arrived.
            InboundDecoder framed;
            framed.setMode(InboundDecoder::Mode::Frames);
            framed.setMaxFrame(c.limit);
            // Pieces of 5 bytes split the input at places unrelated to its structure, and 0 texts
            // keeps decodeAll from touching the mode that was set above.
            const std::vector<Unit> got = decodeAll(framed, c.bytes, 5, 0);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].kind, c.kind);
            // The end is lasting: feeding the same bytes again, with the noop frame among them,
            // yields nothing.
            framed.feed(c.bytes.data(), c.bytes.size());
            Unit unit;
            EXPECT_FALSE(framed.next(unit));
            continue;
        }
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].kind, c.kind);
        // After the fatal unit the decoder holds on to none of the bytes behind it.
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

// Fed 1000 bytes at a time, the largest allowed text makes the buffer grow. Once that text is
// handed out the buffer has to shrink to kKeepCapacity or less, and it must do so without losing
// the three bytes of the next text that arrived with the end of the big one.
TEST(InboundDecoder, GivesALargeUnitsBufferBack) {
    InboundDecoder decoder;
    const std::string big = ktserver::textMessage(std::string(ktserver::kMaxHandshakeText, 'b'));
    const std::vector<Unit> units =
        decodeAll(decoder, big + ktserver::textMessage("x").substr(0, 3), 1000, 9);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].text.size(), ktserver::kMaxHandshakeText);
    EXPECT_EQ(decoder.buffered(), 3u);  // the start of the next text
    EXPECT_LE(decoder.capacity(), InboundDecoder::kKeepCapacity);
}

// In this mode fed bytes are dropped rather than kept for later: a complete text gives no unit,
// and nothing stays buffered.
TEST(InboundDecoder, DiscardsInDiscardMode) {
    InboundDecoder decoder;
    decoder.setMode(InboundDecoder::Mode::Discard);
    const std::string bytes = ktserver::textMessage("ignored");
    decoder.feed(bytes.data(), bytes.size());
    Unit unit;
    EXPECT_FALSE(decoder.next(unit));
    EXPECT_EQ(decoder.buffered(), 0u);
}

// A socket that takes at most `room` bytes per write, or refuses with `error`.
struct FakeSocket {
    std::string taken;
    // One entry for each write that took place, with the bytes it took; a refused write leaves no
    // entry. The tests read from it how the queue grouped its bytes.
    std::vector<std::size_t> writes;
    // Counts afresh for each write, so a small room imitates a socket that is nearly full every
    // time, not one that fills up for good.
    std::size_t room = SIZE_MAX;
    int error = 0;
    // The returned function keeps the pointer to this socket, so the socket must outlive it, and
    // changes to `room` and `error` take effect at the next write. Like writev it returns the
    // bytes taken, or -1 with the reason in errno.
    OutputQueue::Writer writer() {
        return [this](const iovec* pieces, int count) -> ssize_t {
            if (error != 0) {
                errno = error;
                return -1;
            }
            std::size_t n = 0;
            // The pieces are taken in order until the room is used up, and the last one may be
            // cut. With room 3 and the pieces "ab" and "cd", the first gives 2 bytes, the second
            // min(2, 1) = 1, and the write returns 3.
            for (int i = 0; i < count && n < room; ++i) {
                const std::size_t take = std::min(pieces[i].iov_len, room - n);
                taken.append(static_cast<const char*>(pieces[i].iov_base), take);
                n += take;
            }
            writes.push_back(n);
            return static_cast<ssize_t>(n);
        };
    }
};

// Seven bytes in segments of 3 leave as 3, 3 and 1, then the delayed delivery as 2. Nothing here
// sleeps: step() only tells how long to wait and carries on at the next call, so keeping to the
// pauses is up to the caller.
TEST(OutputQueue, PacesSegmentsAndHonoursDelays) {
    OutputQueue queue(1000);
    FakeSocket socket;
    ASSERT_EQ(queue.push("abcdefg", Delivery::inSegments(3, 5ms)), OutputQueue::Push::Queued);
    Delivery late = Delivery::delayed(20ms);
    ASSERT_EQ(queue.push("XY", late), OutputQueue::Push::Queued);
    EXPECT_EQ(queue.queued(), 9u);

    std::vector<int> kinds;
    for (;;) {
        const OutputQueue::Step step = queue.step(socket.writer());
        if (step.kind == OutputQueue::Step::Empty) {
            break;
        }
        kinds.push_back(step.kind);
        // A wait of zero is let through, as is the one after the last byte; where a pause is asked
        // for between segments it has to be the 5 ms of the delivery.
        if (step.kind == OutputQueue::Step::Wrote && !queue.empty() && step.wait.count() > 0) {
            EXPECT_EQ(step.wait, 5ms);
        }
        // The delay of "XY" is announced by a step of its own that writes nothing. The step after
        // it writes.
        if (step.kind == OutputQueue::Step::Wait) {
            EXPECT_EQ(step.wait, 20ms);
        }
    }
    EXPECT_EQ(socket.taken, "abcdefgXY");
    // The "g" left over from the first delivery goes out alone: the delayed "XY" is not gathered
    // into the same write.
    EXPECT_EQ(socket.writes, (std::vector<std::size_t>{3, 3, 1, 2}));
    const std::vector<int> expected = {OutputQueue::Step::Wrote, OutputQueue::Step::Wrote,
                                       OutputQueue::Step::Wrote, OutputQueue::Step::Wait,
                                       OutputQueue::Step::Wrote};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(queue.queued(), 0u);
}

// "ab" and "cd" are offered together, 4 bytes, of which the socket takes 3. The next write carries
// only the remaining "d", because "ef" has a delay and must first be announced by a Wait.
TEST(OutputQueue, GathersWholeDeliveriesIntoOneWrite) {
    OutputQueue queue(1000);
    FakeSocket socket;
    queue.push("ab", Delivery());
    queue.push("cd", Delivery());
    queue.push("ef", Delivery::delayed(1ms));
    socket.room = 3;  // the socket takes part of the second
    OutputQueue::Step step = queue.step(socket.writer());
    // `full` reports that the socket took less than it was offered, here 3 bytes of 4. The second
    // write gets rid of all it offers, so it is not set there.
    EXPECT_TRUE(step.full);
    socket.room = SIZE_MAX;
    step = queue.step(socket.writer());
    EXPECT_EQ(step.bytes, 1u);
    EXPECT_FALSE(step.full);
    EXPECT_EQ(queue.step(socket.writer()).kind, OutputQueue::Step::Wait);
    queue.step(socket.writer());
    EXPECT_EQ(socket.taken, "abcdef");
    EXPECT_EQ(socket.writes, (std::vector<std::size_t>{3, 1, 2}));
    EXPECT_TRUE(queue.empty());
}

// The bound of 10 applies to what is really queued: 13 bytes cut after 4 count as 4 and fit.
// Adding 7 would make 11, so that push is refused as a whole instead of being queued in part.
TEST(OutputQueue, TruncatesBoundsAndReportsTheSocket) {
    OutputQueue queue(10);
    EXPECT_EQ(queue.push("0123456789abc", Delivery::cutAfter(4)), OutputQueue::Push::CloseAfter);
    EXPECT_EQ(queue.queued(), 4u);
    // An empty delivery can still carry the request to close, and adds nothing to the queued
    // bytes.
    EXPECT_EQ(queue.push("", Delivery::thenClose()), OutputQueue::Push::CloseAfter);
    EXPECT_EQ(queue.push("1234567", Delivery()), OutputQueue::Push::Overflow);
    EXPECT_EQ(queue.queued(), 4u);  // the refused bytes are not queued

    FakeSocket socket;
    socket.room = 3;
    OutputQueue::Step step = queue.step(socket.writer());
    EXPECT_EQ(step.kind, OutputQueue::Step::Wrote);
    EXPECT_TRUE(step.full);
    EXPECT_EQ(queue.queued(), 1u);
    // EAGAIN is no failure: the step reports Blocked and the last byte stays for a later try. Any
    // loss of it would go unnoticed by the peer, so the two outcomes must stay apart; EPIPE gives
    // Failed, with the errno value handed on in `error`.
    socket.error = EAGAIN;
    EXPECT_EQ(queue.step(socket.writer()).kind, OutputQueue::Step::Blocked);
    socket.error = EPIPE;
    step = queue.step(socket.writer());
    EXPECT_EQ(step.kind, OutputQueue::Step::Failed);
    EXPECT_EQ(step.error, EPIPE);
    EXPECT_EQ(socket.taken, "012");
}

// The ids 20 and 30 share a deadline and must come out in the order they were armed. The id is the
// last argument of arm(), and the deadlines are passed in by the test, so no real time has to
// elapse.
TEST(DeadlineHeap, PopsInDeadlineThenArmingOrder) {
    ktserver::DeadlineHeap heap;
    const auto t0 = ktserver::DeadlineHeap::Clock::now();
    heap.arm(t0 + 30ms, 1, 10);
    heap.arm(t0 + 10ms, 2, 20);
    heap.arm(t0 + 10ms, 3, 30);
    heap.arm(t0 + 20ms, 4, 40);
    EXPECT_EQ(heap.earliest(), t0 + 10ms);
    ktserver::DeadlineHeap::Entry entry;
    std::vector<std::uint64_t> order;
    // At t0 nothing is due yet. In the loop below a deadline equal to the given time counts as
    // due, which is why 40, armed for t0 + 20ms, is popped and only the entry at t0 + 30ms
    // remains.
    EXPECT_FALSE(heap.popDue(t0, entry));
    while (heap.popDue(t0 + 20ms, entry)) {
        order.push_back(entry.id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{20, 30, 40}));
    EXPECT_EQ(heap.size(), 1u);
}

// Answers every login with "ok", admits every answer but "bad" (refused with "no"), and
// counts what it saw.
class CountingHooks : public ktserver::ServerHooks {
  public:
    // The counters are atomic because the test thread polls them while the engine is calling the
    // hooks.
    std::atomic<int> opened{0};
    std::atomic<int> admitted{0};
    std::atomic<int> frames{0};
    // Guards both vectors below, which the hooks append to while a test may be reading them.
    std::mutex mutex;
    std::vector<std::string> closed;                  // reasons, in order
    std::vector<ktserver::ConnectionId> admittedIds;  // in order

    void onOpen(ktserver::ServerEngine&, const ktserver::ConnectionInfo&) override { ++opened; }
    ktserver::HandshakeStep onLogin(ktserver::ServerEngine&,
                                    const ktserver::ConnectionInfo&) override {
        // The last value tells whether the client may go on: true here, so that its answer is
        // awaited, and false where an answer is refused.
        return {ktserver::textMessage("ok"), Delivery(), true};
    }
    ktserver::HandshakeStep onAnswer(ktserver::ServerEngine&, const ktserver::ConnectionInfo& conn,
                                     const std::string& answer) override {
        if (ktserver::textOf(answer) == "bad") {
            return {ktserver::textMessage("no"), Delivery(), false};
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            admittedIds.push_back(conn.id);
        }
        // Counted only after the id is stored. admit() waits for this counter, so by the time it
        // returns lastAdmitted() finds the new id; the other way round a test could read the id of
        // an earlier client.
        ++admitted;
        return {};
    }
    ktserver::HandshakeStep onJoin(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                                   const std::string&) override {
        return {};
    }
    void onFrame(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                 const ktserver::Frame&) override {
        ++frames;
    }
    void onClose(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                 const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        closed.push_back(reason);
    }
    // Returns a copy, so the caller can compare or search it without holding the lock while
    // further connections close.
    std::vector<std::string> closeReasons() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    // Needs at least one admission before it, since back() of an empty vector is undefined. The
    // tests call it right after admit(), before another client logs in, to tie the id to that
    // client.
    ktserver::ConnectionId lastAdmitted() {
        std::lock_guard<std::mutex> lock(mutex);
        return admittedIds.back();
    }
};

// Polls every millisecond for up to ten seconds. The condition is evaluated repeatedly on the
// calling thread, and once more at the end, so one that comes true just at the deadline still
// counts.
template <class Condition>
bool waitFor(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Login and answer on a control connection; true once the server admitted it.
bool admit(kttest::RawClient& client, CountingHooks& hooks) {
    // Read before anything is sent, or a quick admission could already be included and the wait
    // would run out. The counter is shared by all clients, so admissions have to go one at a time:
    // somebody else's would satisfy the wait as well.
    const int before = hooks.admitted.load();
    return client.sendText(ktserver::loginText("u", "both", "127.0.0.1:1")) &&
           client.recvText() == std::optional<std::string>("ok") && client.sendText("good") &&
           waitFor([&] { return hooks.admitted.load() > before; });
}

TEST(ServerEngineLimit, AtTheCapTheOldestUnfinishedHandshakeMakesRoom) {
    // Declared before the engine that refers to it, and so destroyed after it.
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    options.maxConnections = 2;
    ASSERT_TRUE(engine.start(options));
    kttest::RawClient member;
    ASSERT_TRUE(member.connect(engine.port()));
    ASSERT_TRUE(admit(member, hooks));
    kttest::RawClient lingering;
    ASSERT_TRUE(lingering.connect(engine.port() + 1));
    // Both places must be taken in the engine's own view before the newcomer arrives; a finished
    // connect() on the client's side does not show that yet.
    ASSERT_TRUE(waitFor([&] { return hooks.opened.load() == 2; }));

    kttest::RawClient newcomer;
    ASSERT_TRUE(newcomer.connect(engine.port()));
    EXPECT_TRUE(lingering.waitClosed());
    ASSERT_TRUE(admit(newcomer, hooks));

    // Everybody is in: nobody is shed for a further newcomer.
    kttest::RawClient refused;
    ASSERT_TRUE(refused.connect(engine.port()));
    // The connect succeeds and the close follows, so a client turned away is recognised by
    // waitClosed(), not by a failed connect.
    EXPECT_TRUE(refused.waitClosed());
    ASSERT_TRUE(member.send(ktserver::frame::noop()));
    ASSERT_TRUE(newcomer.send(ktserver::frame::noop()));
    EXPECT_TRUE(waitFor([&] { return hooks.frames.load() == 2; }));
    // The member, the lingering one and the newcomer. The refused client never reached onOpen, and
    // accordingly leaves no close reason below.
    EXPECT_EQ(hooks.opened.load(), 3);
    // The client may see its socket closed before onClose has stored the reason, so the reason is
    // awaited separately.
    EXPECT_TRUE(waitFor([&] { return !hooks.closeReasons().empty(); }));
    EXPECT_EQ(hooks.closeReasons(), std::vector<std::string>{"shed: the server is full"});
    engine.stop();
}

// The stalled client gets past its login and then sends no answer. The admitted member, connected
// earlier, still gets a frame through afterwards: admission has to take a connection out of the
// handshake deadline.
TEST(ServerEngineLimit, AnUnfinishedHandshakeIsClosedAtItsDeadline) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    options.handshakeTimeout = 1000ms;
    ASSERT_TRUE(engine.start(options));
    kttest::RawClient member;
    ASSERT_TRUE(member.connect(engine.port()));
    ASSERT_TRUE(admit(member, hooks));
    // Opened later, so its deadline is past once the stalled one's is.
    kttest::RawClient stalled;
    ASSERT_TRUE(stalled.connect(engine.port()));
    ASSERT_TRUE(stalled.sendText(ktserver::loginText("u", "both", "127.0.0.1:1")));
    EXPECT_EQ(stalled.recvText(), std::optional<std::string>("ok"));
    EXPECT_TRUE(stalled.waitClosed());
    ASSERT_TRUE(member.send(ktserver::frame::noop()));
    EXPECT_TRUE(waitFor([&] { return hooks.frames.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return !hooks.closeReasons().empty(); }));
    EXPECT_EQ(hooks.closeReasons(), std::vector<std::string>{"handshake deadline"});
    engine.stop();
}

TEST(ServerEngineLimit, OneAddressHasItsOwnCaps) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    options.maxPerAddress = 3;
    options.maxHandshakesPerAddress = 2;
    ASSERT_TRUE(engine.start(options));
    kttest::RawClient a, b, c, d, e;
    ASSERT_TRUE(a.connect(engine.port()));
    ASSERT_TRUE(b.connect(engine.port()));
    ASSERT_TRUE(waitFor([&] { return hooks.opened.load() == 2; }));
    ASSERT_TRUE(c.connect(engine.port()));
    EXPECT_TRUE(c.waitClosed());  // two handshakes run already
    // Admission ends a's handshake but not its connection. That leaves one handshake, b's, and two
    // open connections, so d fits under both caps.
    ASSERT_TRUE(admit(a, hooks));
    ASSERT_TRUE(d.connect(engine.port()));
    ASSERT_TRUE(waitFor([&] { return hooks.opened.load() == 3; }));
    ASSERT_TRUE(e.connect(engine.port()));
    EXPECT_TRUE(e.waitClosed());  // three are open
    ASSERT_TRUE(admit(d, hooks));
    // These are a, b and d; c and e were turned away without an onOpen call.
    EXPECT_EQ(hooks.opened.load(), 3);
    engine.stop();
}

TEST(ServerEngineLimit, AFrameAboveItsPortsLimitClosesTheConnection) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    const std::string small = ktserver::frame::encode(1, std::string(100, 'x'));
    // The limits are kept per kind of port; only the control port's is lowered. It is set to the
    // exact size of `small`, so the first frame shows that a frame of the limit itself still
    // passes.
    options.maxFrameBytes[static_cast<int>(ktserver::PortKind::Control)] = small.size();
    ASSERT_TRUE(engine.start(options));
    kttest::RawClient client;
    ASSERT_TRUE(client.connect(engine.port()));
    ASSERT_TRUE(admit(client, hooks));
    ASSERT_TRUE(client.send(small));
    ASSERT_TRUE(waitFor([&] { return hooks.frames.load() == 1; }));
    // The header alone decides: the rest is never awaited.
    ASSERT_TRUE(client.send(ktserver::frame::header(static_cast<std::uint32_t>(small.size()) + 1)));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(waitFor([&] { return !hooks.closeReasons().empty(); }));
    EXPECT_EQ(hooks.closeReasons(), std::vector<std::string>{"frame too large"});
    engine.stop();
}

TEST(ServerEngineLimit, RefusedLoginsPastTheFreeOnesWaitForTheirVerdict) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    options.loginFreeFailures = 1;
    options.loginDelay = 3000ms;
    ASSERT_TRUE(engine.start(options));
    // An ASSERT inside the lambda leaves only the lambda, not the test. It also requires a void
    // return, which is why the verdict is read by the callers.
    const auto refusedLogin = [&](kttest::RawClient& client) {
        ASSERT_TRUE(client.connect(engine.port()));
        ASSERT_TRUE(client.sendText(ktserver::loginText("u", "both", "127.0.0.1:1")));
        ASSERT_EQ(client.recvText(), std::optional<std::string>("ok"));
        ASSERT_TRUE(client.sendText("bad"));
    };
    kttest::RawClient first;
    refusedLogin(first);
    EXPECT_EQ(first.recvText(), std::optional<std::string>("no"));

    kttest::RawClient second;
    // Taken before the login starts, so the measured time includes the whole delay and cannot come
    // out short of 3000 ms because of a late start.
    const auto before = std::chrono::steady_clock::now();
    refusedLogin(second);
    // The loop goes on meanwhile: another client is served while that verdict waits.
    kttest::RawClient other;
    ASSERT_TRUE(other.connect(engine.port()));
    ASSERT_TRUE(admit(other, hooks));
    // Shows that the verdict is still held back after the other client was admitted. Running into
    // this short timeout must leave the connection usable, as the next call reads the verdict from
    // it.
    EXPECT_EQ(second.recvText(1ms), std::nullopt);
    EXPECT_EQ(second.recvText(), std::optional<std::string>("no"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3000ms);
    // The admission forgave the address and the user: the next refusal is free again,
    // its verdict well before a delayed one could come.
    kttest::RawClient third;
    refusedLogin(third);
    EXPECT_EQ(third.recvText(2000ms), std::optional<std::string>("no"));
    engine.stop();
}

TEST(ServerEngineLimit, ReadersThatNeverReadAreDroppedLargestFirstAtTheMemoryBudget) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    // 1 MiB, which sixteen of the 64 KiB payloads below fill.
    options.memoryBudget = 1u << 20;
    ASSERT_TRUE(engine.start(options));
    constexpr int kSilent = 4;
    kttest::RawClient silent[kSilent];
    std::vector<ktserver::ConnectionId> silentIds;
    for (kttest::RawClient& client : silent) {
        ASSERT_TRUE(client.connect(engine.port()));
        ASSERT_TRUE(admit(client, hooks));
        silentIds.push_back(hooks.lastAdmitted());
    }
    kttest::RawClient reader;
    ASSERT_TRUE(reader.connect(engine.port()));
    ASSERT_TRUE(admit(reader, hooks));
    const ktserver::ConnectionId readerId = hooks.lastAdmitted();

    // Each round offers every connection the same frame; the reader takes its copy before
    // the next round, the others never read, so only their queues grow, each well below
    // the per-connection bound, until together they pass the budget.
    const std::string frame = ktserver::frame::encode(0, std::string(64 * 1024, 'm'));
    const auto droppedByBudget = [&] {
        const std::vector<std::string> reasons = hooks.closeReasons();
        return std::count(reasons.begin(), reasons.end(), "memory budget exceeded");
    };
    // The socket buffers of the system take up the first frames before the engine's queues grow,
    // so the number of rounds needed is not fixed; 4000 is only an upper end. Silent clients
    // already dropped are still sent to in later rounds, so send() has to put up with the id of a
    // closed connection.
    for (int round = 0; round < 4000 && droppedByBudget() < kSilent; ++round) {
        for (const ktserver::ConnectionId id : silentIds) {
            engine.send(id, frame);
        }
        engine.send(readerId, frame);
        const std::optional<kttest::RawFrame> got = reader.recvFrame();
        ASSERT_TRUE(got.has_value()) << "the reader lost its connection in round " << round;
        ASSERT_EQ(got->raw, frame);
    }
    EXPECT_EQ(droppedByBudget(), kSilent);
    for (kttest::RawClient& client : silent) {
        EXPECT_TRUE(client.waitClosed(30s));
    }
    // One more frame after the four drops shows that the reader is still being served.
    engine.send(readerId, frame);
    const std::optional<kttest::RawFrame> last = reader.recvFrame();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->raw, frame);
    engine.stop();
}

// Keeps bytes of its own for its clients in the engine's budget: each frame adds a
// thousand times its size.
class KeepingHooks : public CountingHooks {
  public:
    class Kept : public ktserver::MemoryBudget::Account {
      public:
        std::atomic<int> shedCount{0};
        std::atomic<bool> shedOnLoop{false};
        // Must be set before the account joins the budget, because shed() uses it.
        ktserver::ServerEngine* engine = nullptr;

      protected:
        // The flag is written before the counter, so a test that sees the count go up reads a
        // settled flag. Setting the account to 0 then tells the budget that these bytes are gone.
        void shed() override {
            shedOnLoop = engine->onLoopThread();
            ++shedCount;
            set(0);
        }
    };
    Kept kept;

    void onFrame(ktserver::ServerEngine& engine, const ktserver::ConnectionInfo& conn,
                 const ktserver::Frame& frame) override {
        // The account joins at the first frame and only once; later frames just raise its figure.
        if (!kept.joined()) {
            kept.engine = &engine;
            kept.join(engine.memoryBudget());
        }
        kept.set(kept.bytes() + frame.raw.size() * 1000);
        // The base class counts the frame last, so a test that waits for the count knows the
        // account has already been raised for it.
        CountingHooks::onFrame(engine, conn, frame);
    }
};

TEST(ServerEngineLimit, WhatAHookSetKeepsIsShedByTheLoopLikeAConnectionsBuffers) {
    KeepingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options;
    options.memoryBudget = 1u << 20;
    ASSERT_TRUE(engine.start(options));
    {
        kttest::RawClient client;
        ASSERT_TRUE(client.connect(engine.port()));
        ASSERT_TRUE(admit(client, hooks));
        const std::string frame = ktserver::frame::encode(0, std::string(200, 'k'));
        // Each frame is awaited before the next, so the account grows step by step. A payload of
        // 200 bytes adds at least 200,000, and six of them exceed the 1,048,576 of the budget, far
        // below the 100 frames allowed here.
        for (int sent = 1; hooks.kept.shedCount.load() == 0; ++sent) {
            ASSERT_LT(sent, 100) << "never shed";
            ASSERT_TRUE(client.send(frame));
            ASSERT_TRUE(waitFor([&] { return hooks.frames.load() == sent; }));
        }
        EXPECT_EQ(hooks.kept.shedCount.load(), 1);
        EXPECT_TRUE(hooks.kept.shedOnLoop.load());
        // The connection itself holds almost nothing: it stays.
        const int before = hooks.frames.load();
        ASSERT_TRUE(client.send(ktserver::frame::noop()));
        EXPECT_TRUE(waitFor([&] { return hooks.frames.load() == before + 1; }));
        EXPECT_TRUE(hooks.closeReasons().empty());
    }
    engine.stop();
    // The loop has stopped, so no shed() can run against this, and the engine with its budget
    // still exists. The hooks outlive the engine, so the account has to leave now rather than at
    // its own destruction.
    hooks.kept.leave();
}

const kttest::TlsFiles& tlsFiles() {
    // Made at the first call and shared by all tests that use TLS, so the server's certificate and
    // the CA file given to the clients come from the same set.
    static const kttest::TlsFiles made;
    return made;
}

ktserver::EngineOptions withTls() {
    // Setting the two files turns TLS on without shutting out plain clients: the rate test below
    // logs one in on the same port.
    ktserver::EngineOptions options;
    options.tlsCertFile = tlsFiles().certFile;
    options.tlsKeyFile = tlsFiles().keyFile;
    return options;
}

// The first flight of a TLS client: its ClientHello, made in memory.
std::string clientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so SSL_free releases them and they must not be
    // freed separately.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(ssl);
    // Cannot complete, since the incoming BIO is empty and no server answers. Its result is
    // ignored: by the time it stops for input, the ClientHello is in `out`.
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data pointer leads into the BIO's own memory, so the bytes are copied before SSL_free
    // takes that memory away.
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

TEST(ServerEngineLimit, StalledTlsHandshakesCountInTheBudgetAndTheOldestGo) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options = withTls();
    options.memoryBudget = 1u << 20;  // room for some twenty handshakes
    ASSERT_TRUE(engine.start(options));
    const std::string hello = clientHello();
    constexpr int kStalled = 60;
    std::vector<kttest::RawClient> stalled(kStalled);
    for (kttest::RawClient& client : stalled) {
        ASSERT_TRUE(client.connect(engine.port()));
        ASSERT_TRUE(client.sendRaw(hello));
    }
    const auto shed = [&] {
        const std::vector<std::string> reasons = hooks.closeReasons();
        return std::count(reasons.begin(), reasons.end(), "memory budget exceeded");
    };
    // At least 60 - 23 = 37 of the stalled handshakes must be dropped. The margin of 23 survivors
    // allows for a handshake taking somewhat less memory than the estimate of twenty to the budget
    // assumes.
    EXPECT_TRUE(waitFor([&] { return shed() >= kStalled - 23; })) << shed();
    EXPECT_TRUE(stalled.front().waitClosed()) << "the oldest goes first";
    // Meanwhile an honest TLS client logs in.
    kttest::RawClient honest;
    honest.useTls(tlsFiles().caFile);
    ASSERT_TRUE(honest.connect(engine.port())) << honest.tlsError();
    EXPECT_TRUE(admit(honest, hooks));
    engine.stop();
}

TEST(ServerEngineLimit, AClientHelloAnnouncingMoreThanTheBoundIsRefusedAtItsHeader) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ASSERT_TRUE(engine.start(withTls()));
    kttest::RawClient big;
    ASSERT_TRUE(big.connect(engine.port()));
    // A record and the header of a ClientHello of 131,000 bytes; nothing of its body.
    ASSERT_TRUE(big.sendRaw(std::string("\x16\x03\x01\x40\x00\x01\x01\xff\xb4", 9)));
    EXPECT_TRUE(big.waitClosed());
    EXPECT_TRUE(waitFor([&] { return !hooks.closeReasons().empty(); }));
    EXPECT_EQ(hooks.closeReasons(),
              std::vector<std::string>{"TLS failed: a TLS handshake message of 130996 bytes"});
    engine.stop();
}

TEST(ServerEngineLimit, TlsHandshakesFromOneAddressAreLimitedInRatePlainOnesAreNot) {
    CountingHooks hooks;
    ktserver::ServerEngine engine(hooks);
    ktserver::EngineOptions options = withTls();
    options.tlsHandshakesPerSecond = 1;  // in bursts of 2
    ASSERT_TRUE(engine.start(options));
    kttest::RawClient first, second, third;
    for (kttest::RawClient* client : {&first, &second, &third}) {
        client->useTls(tlsFiles().caFile);
    }
    ASSERT_TRUE(first.connect(engine.port()));
    ASSERT_TRUE(second.connect(engine.port()));
    // With TLS in use connect() includes the handshake, so a refusal already shows here; a plain
    // client would connect first and then be closed.
    EXPECT_FALSE(third.connect(engine.port()));
    // Checked before the retries further down, since each retry that comes too early may add
    // another reason to the list.
    EXPECT_TRUE(waitFor([&] { return !hooks.closeReasons().empty(); }));
    EXPECT_EQ(hooks.closeReasons(), std::vector<std::string>{"TLS handshake rate"});
    // The address has just used up its TLS handshakes, yet a plain connection from it is admitted:
    // only TLS ones are counted against the rate.
    kttest::RawClient plain;
    ASSERT_TRUE(plain.connect(engine.port()));
    EXPECT_TRUE(admit(plain, hooks));
    EXPECT_TRUE(admit(first, hooks));
    // A second later the address has earned another.
    bool later = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The same client object is connected again and again until the rate allows it, with a pause
    // of 100 ms between tries and an end after ten seconds.
    while (!later && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        later = third.connect(engine.port());
    }
    ASSERT_TRUE(later);
    EXPECT_TRUE(admit(third, hooks));
    engine.stop();
}

}  // namespace
