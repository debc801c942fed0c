// Command records: the name each one reports (it is what failure log lines show), the
// arguments it carries, and who frees what.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include "command/KT_Command.h"

namespace {

// Builds command records of different kinds and reads them back: their names, their arguments, and
// the moment when what they hold is freed. The first two tests walk one table of factory
// functions, because each needs fresh records of its own: one hands them to a KT_Command, the
// other owns them directly. The later tests look at how the participant record treats repeated ids
// and bad indexes, and then follow the reference counts of a send record's block and stream.
struct RecordCase {
    const char* name;
    std::function<KT_CommandAttr*()> make;
    bool saveHistory;
};

std::vector<RecordCase> recordCases() {
    return {
        {"Create Conference",
         [] { return new KT_CreateConfCommandAttr("h:1", "text", "s", "d", "m", false); }, false},
        {"Join Conference", [] { return new KT_JoinConfCommandAttr("h:1", "c1"); }, true},
        {"Terminate Conference", [] { return new KT_TerminateConfCommandAttr(); }, true},
        {"Add Participant", [] { return new KT_AddParticipantCommandAttr(); }, true},
        {"Remove Participant", [] { return new KT_RemoveParticipantCommandAttr("bob"); }, true},
        {"Create Text Stream", [] { return new KT_CreateTextStreamCommandAttr("in"); }, true},
        {"Create File Stream", [] { return new KT_CreateFileStreamCommandAttr("out"); }, true},
        {"Remove Stream", [] { return new KT_RemoveStreamCommandAttr("s1"); }, true},
        {"Send Stream", [] { return new KT_SendStreamCommandAttr(nullptr, nullptr, 0); }, true},
        {"List Participant", [] { return new KT_CommandAttr("List Participant"); }, true},
    };
}

TEST(CommandRecordTest, EveryRecordNamesItsOperation) {
    unsigned int type = 0;
    for (const RecordCase& c : recordCases()) {
        KT_CommandAttr* attr = c.make();
        // The command owns the record from here on and frees it at the end of the pass, so attr
        // must not be deleted as well. The type is just a running number: the first command gets 0
        // and leaves type at 1, hence the comparison with type - 1.
        KT_Command command(type++, attr);
        EXPECT_EQ(c.name, attr->getName());
        EXPECT_EQ(c.name, command.getName());
        EXPECT_EQ(attr, command.getAttr());
        EXPECT_EQ(type - 1, command.getType());
    }
}

TEST(CommandRecordTest, OnlyCreateConferenceCarriesItsOwnSaveHistory) {
    for (const RecordCase& c : recordCases()) {
        // No command takes these records, so the unique_ptr frees them through the base type,
        // which needs a virtual destructor in KT_CommandAttr.
        std::unique_ptr<KT_CommandAttr> attr(c.make());
        EXPECT_EQ(c.saveHistory, attr->getSaveHistory()) << c.name;
    }
    // The table passes false for this kind; starting from true shows that the getter follows the
    // constructor argument.
    KT_CreateConfCommandAttr keep("h:1", "text", "s", "d", "m", true);
    EXPECT_TRUE(keep.getSaveHistory());
    keep.setSaveHistory(false);
    EXPECT_FALSE(keep.getSaveHistory());
}

TEST(CommandRecordTest, CommandWithoutRecordHasNoName) {
    KT_Command command(KT_CMD_LIST_PARTICIPANT, nullptr);
    EXPECT_EQ("", command.getName());
    EXPECT_EQ(nullptr, command.getAttr());
}

TEST(CommandRecordTest, RecordsReturnTheirArgumentsAndNothingElse) {
    KT_CreateConfCommandAttr create("127.0.0.1:7001", "text", "subject", "description",
                                    "a@example.org", true);
    EXPECT_EQ("127.0.0.1:7001", create.getServerAddress());
    EXPECT_EQ("text", create.getConfType());
    EXPECT_EQ("subject", create.getConfSubject());
    EXPECT_EQ("description", create.getConfDescription());
    EXPECT_EQ("a@example.org", create.getMailAddr());
    // Getters for arguments that this kind does not take can still be called and read as empty.
    EXPECT_EQ("", create.getConfId());
    EXPECT_EQ("", create.getPartId());

    KT_JoinConfCommandAttr join("127.0.0.1:7001", "c9");
    EXPECT_EQ("127.0.0.1:7001", join.getServerAddress());
    EXPECT_EQ("c9", join.getConfId());
    EXPECT_EQ("", join.getConfType());

    EXPECT_EQ("bob", KT_RemoveParticipantCommandAttr("bob").getPartId());
    EXPECT_EQ("", KT_RemoveParticipantCommandAttr("bob").getStreamId());
    EXPECT_EQ("in", KT_CreateTextStreamCommandAttr("in").getDir());
    EXPECT_EQ("out", KT_CreateFileStreamCommandAttr("out").getDir());
    EXPECT_EQ("s1", KT_RemoveStreamCommandAttr("s1").getStreamId());
    EXPECT_EQ("", KT_RemoveStreamCommandAttr("s1").getDir());
}

std::vector<std::string> rolesOf(const KT_AddParticipantCommandAttr::Participant& p) {
    std::vector<std::string> roles;
    // getRoles appends, so the fresh vector is what makes the result this participant's roles
    // alone.
    p.getRoles(roles);
    return roles;
}

TEST(AddParticipantRecordTest, FirstParticipantOfAnIdWinsWithItsRoles) {
    using Participant = KT_AddParticipantCommandAttr::Participant;
    KT_AddParticipantCommandAttr attr;
    attr.addParticipant(Participant({"member"}, "bob"));
    attr.addParticipant(Participant({"a", "b"}, "carol"));
    // bob is already held as member, so this entry is dropped whole and admin is not merged in. In
    // the same way the second carol, without roles, must not clear a and b. Five adds leave three
    // entries, in the order the ids first came.
    attr.addParticipant(Participant({"admin"}, "bob"));
    attr.addParticipant(Participant({}, "carol"));
    // Ids are compared exactly.
    attr.addParticipant(Participant({"guest"}, "Bob"));

    ASSERT_EQ(3, attr.getParticipantCount());
    Participant p;
    attr.getParticipant(0, p);
    EXPECT_EQ("bob", p.getId());
    EXPECT_EQ((std::vector<std::string>{"member"}), rolesOf(p));
    // p still holds bob's role here; the exact list expected below shows that getParticipant
    // replaces the old roles.
    attr.getParticipant(1, p);
    EXPECT_EQ("carol", p.getId());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), rolesOf(p));
    attr.getParticipant(2, p);
    EXPECT_EQ("Bob", p.getId());
    EXPECT_EQ((std::vector<std::string>{"guest"}), rolesOf(p));
}

TEST(AddParticipantRecordTest, OutOfRangeIndexLeavesTheOutputAlone) {
    using Participant = KT_AddParticipantCommandAttr::Participant;
    KT_AddParticipantCommandAttr attr;
    attr.addParticipant(Participant({"member"}, "bob"));
    // With one participant held, 1 is the first index past the end, and -1 would slip past a
    // signed check against the count alone.
    for (int index : {1, -1, 1000}) {
        Participant out({"keep"}, "kept");
        attr.getParticipant(index, out);
        EXPECT_EQ("kept", out.getId()) << index;
        EXPECT_EQ((std::vector<std::string>{"keep"}), rolesOf(out)) << index;
    }
    KT_AddParticipantCommandAttr empty;
    Participant out({"keep"}, "kept");
    empty.getParticipant(0, out);
    EXPECT_EQ("kept", out.getId());
}

TEST(AddParticipantRecordTest, GetRolesAppends) {
    KT_AddParticipantCommandAttr::Participant p({"a", "b"}, "bob");
    std::vector<std::string> roles{"x"};
    p.getRoles(roles);
    EXPECT_EQ((std::vector<std::string>{"x", "a", "b"}), roles);
}

// A stream that counts whether it was freed.
class CountedStream : public KT_Stream {
  public:
    explicit CountedStream(bool& freed) : freed_(freed) {}
    const std::string& kind() const override { return kind_; }
    void close() override {}

  private:
    // Private, so a test can neither delete the stream nor put it on the stack: it goes only
    // through the base class, when the last reference is released.
    ~CountedStream() override { freed_ = true; }
    bool& freed_;
    const std::string kind_ = "file";
};

// The record gives up exactly the one reference to its block it was handed (a second
// release would free a block the sender still holds; the sanitizer build reports it), and
// holds its stream while it lives, so a stream removed meanwhile is freed only with it.
TEST(SendStreamRecordTest, ReleasesItsBlockExactlyOnceAndHoldsItsStream) {
    ACE_Message_Block* block = new ACE_Message_Block(64);
    // Both blocks now share one data block with a count of 2. The record gets block; held stays
    // here so that the count can still be read once the record is gone.
    ACE_Message_Block* held = block->duplicate();
    ASSERT_EQ(2, held->reference_count());

    bool freed = false;
    KT_Stream* stream = new CountedStream(freed);
    auto* attr = new KT_SendStreamCommandAttr(block, stream, 64);
    EXPECT_EQ(block, attr->getBlock());
    EXPECT_EQ(stream, attr->getStream());
    EXPECT_EQ(64, attr->getLength());
    // Gives up the creator's reference; only the one the record took for itself is left.
    stream->release();
    EXPECT_FALSE(freed) << "freed while a queued send still names it";
    delete attr;
    EXPECT_TRUE(freed);
    EXPECT_EQ(1, held->reference_count());

    // Owned through a command, the same holds.
    ACE_Message_Block* again = held->duplicate();
    {
        KT_Command command(KT_CMD_SEND_FILE_STREAM,
                           new KT_SendStreamCommandAttr(again, nullptr, 64));
    }
    EXPECT_EQ(1, held->reference_count());
    held->release();

    // Without a block there is nothing to release.
    delete new KT_SendStreamCommandAttr(nullptr, nullptr, 0);
}

}  // namespace
