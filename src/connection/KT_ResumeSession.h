// The resume extension's state of one conference's data connection (docs/protocol.md,
// "Resume"): the session the server keeps for it, how many sequenced frames each side
// has received of the other, and what the client has sent that the server has not
// acknowledged yet, or that waits for the connection to come back.
//
// Sequence numbers are places: the n-th sequenced frame of a direction is number n, for
// the whole session and across its connections, so nothing is written in the frames and
// the counts say where each side resumes.
//
// Thread rules: the conference's worker joins, resumes, writes and ends the session; the
// reactor thread counts what it takes off the connection and takes the server's
// acknowledgements; an application thread asks whether a send still fits. Everything is
// under lock_, a leaf lock, or atomic.
#ifndef KTSDK_KT_RESUMESESSION_H
#define KTSDK_KT_RESUMESESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "connection/KT_TextReader.h"

class ACE_Message_Block;
class KT_Stream;

class KT_ResumeSession {
  public:
    typedef std::chrono::steady_clock Clock;

    // OFF: no session (a plain join, as without the extension). LIVE: the session is on
    // the current connection. INTERRUPTED: its connection was lost and the library is
    // getting it back.
    enum State { OFF, LIVE, INTERRUPTED };
    // Most bytes of sequenced frames kept (unacknowledged or waiting): past it a send is
    // refused.
    enum { MAX_KEPT_BYTES = 8 << 20, ACK_EVERY = 32 };

    // A sequenced frame that is written again after a resumption.
    struct Outbound {
        std::uint64_t seq;         // its place; 0 while it waits
        ACE_Message_Block* block;  // a reference of its own to the encoded frame
        KT_Stream* stream;         // held; the file stream its write confirms to, or null
        int length;                // the length its confirmation reports
        bool confirmed;
    };

    KT_ResumeSession();
    ~KT_ResumeSession();
    KT_ResumeSession(const KT_ResumeSession&) = delete;
    KT_ResumeSession& operator=(const KT_ResumeSession&) = delete;

    State state() const { return state_.load(); }
    bool live() const { return state_.load() == LIVE; }

    // ---- the join (worker)
    // What the next join carries after the conference id and a NUL, for a client whose
    // window is windowMsec (0: resume off) offered `offer` on this connection: empty for
    // a plain join, "resume/1 new" or "resume/1 token=T received=N".
    std::string joinRequest(const KT_ResumeOffer& offer, long windowMsec);
    // The verdict's tail of the join joinRequest made. True when the connection carries
    // the session: a new one, or the one being resumed (serverReceived is then what the
    // server has of the client's frames). False for a resumption the server did not take
    // up, or an answer the protocol does not allow.
    bool joined(const std::string& tail, std::uint64_t& serverReceived);
    const KT_ResumeOffer& offer() const { return offer_; }
    // The smaller of the client's and the server's window.
    long windowMsec() const { return windowMsec_; }

    // ---- sending (worker)
    // Whether an encoded frame is sequenced: TEXT, TYPING or FILE_BLOCK.
    static bool isSequenced(const ACE_Message_Block& block);
    // LIVE: numbers the frame and keeps it until the server acknowledges it; otherwise
    // it waits for the connection. Takes references of its own. Returns the number, or 0
    // for a frame that waits.
    std::uint64_t keep(ACE_Message_Block* block, KT_Stream* stream, int length);
    // The kept frame `seq` went out whole: it is confirmed now, not after a resumption.
    void confirmed(std::uint64_t seq);
    // Numbers handed out so far (the last one).
    std::uint64_t sent() const;
    // After a resumption: drops what the server has, numbers what waited, makes the
    // session LIVE again and returns, in order, every frame to write, each with
    // references of its own (give them back with release()).
    std::vector<Outbound> resendFrom(std::uint64_t serverReceived);
    static void release(std::vector<Outbound>& frames);
    // Frames numbered and not yet acknowledged, and waiting; for tests.
    std::size_t kept() const;
    // Whether a send of `bytes` more still fits the bound.
    bool fits(std::size_t bytes) const { return keptBytes_.load() + bytes <= MAX_KEPT_BYTES; }

    // ---- receiving (reactor)
    // A sequenced frame was taken off the connection for good. True when an
    // acknowledgement is due now (ACK_EVERY of them since the last).
    bool consumed();
    std::uint64_t received() const { return received_.load(); }
    // What the next acknowledgement says; marks it as sent.
    std::uint64_t acknowledge();
    // Whether frames received are not acknowledged yet.
    bool unacknowledged() const { return received_.load() > acknowledged_.load(); }
    // The server has received `count` of the client's frames: those are forgotten. False
    // when it claims more than were sent, which ends the connection.
    bool acked(std::uint64_t count);

    // ---- state changes
    // LIVE -> INTERRUPTED; false when not LIVE (once per loss).
    bool interrupt();
    Clock::time_point interruptedAt() const;
    // The session is over (given up, the conference ends, another stream replaces the
    // connection): everything kept is dropped and the next join starts anew. Returns
    // whether anything was kept.
    bool end();

  private:
    void dropLocked(std::deque<Outbound>& frames);

    mutable std::mutex lock_;
    std::atomic<State> state_;
    KT_ResumeOffer offer_;
    long windowMsec_;
    std::string token_;
    // Worker side: what joinRequest asked for.
    bool resuming_;
    Clock::time_point interruptedAt_;
    // The client's frames: numbered and not acknowledged, then waiting for a number.
    std::deque<Outbound> kept_;
    std::deque<Outbound> waiting_;
    std::uint64_t sent_;
    std::atomic<std::size_t> keptBytes_;
    // The server's frames taken off the connection, and how many of those the last
    // acknowledgement said.
    std::atomic<std::uint64_t> received_;
    std::atomic<std::uint64_t> acknowledged_;
};

#endif
