// The control road through the public API against the in-process test server: login,
// requests and their outcomes, keep-alive and teardown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "TestServer.h"
#include "connection/KT_Digest.h"
#include "support/LibraryFixture.h"

using ktserver::Delivery;
using ktserver::LoginReply;
using ktserver::PortKind;
using ktserver::Recording;
using ktserver::Response;
using ktserver::TestServer;
using ktserver::Verdict;
using kttest::ConferenceSubscriber;
using kttest::LogCapture;

namespace {

// Drives the public API against a scripted server and checks both ends: the events that the
// factory and conference subscribers log, and the logins and frames that the server recorded. A
// test that needs a special answer scripts it first, then issues the command and waits for the
// event or frame before it reads the recording. Some commands report nothing on success; a
// participant list sent after them then marks the point by which they have been dealt with. Three
// tables cover the outcomes of requests, of creating a conference and of the login handshake.
class ControlRoadTest : public kttest::ServerTest {
  protected:
    // A live conference with a recording subscriber registered.
    IConference* live() {
        // A failed create gives null, which the callers have to check.
        IConference* conference = createConference(server_.address());
        if (conference != nullptr) {
            conference->registerSubscriber(&sub_);
        }
        return conference;
    }

    // The index-th control frame of `type` that the server received.
    ktserver::FrameRecord frame(int type, size_t index = 0) {
        auto f = server_.waitForFrame(type, std::nullopt, index);
        EXPECT_TRUE(f.has_value()) << "no frame of type " << type;
        // After a miss the test goes on with an empty record: its comparisons fail, but no empty
        // optional is read.
        return f.value_or(ktserver::FrameRecord());
    }

    ConferenceSubscriber sub_;
};

TEST_F(ControlRoadTest, CreateConferenceLogsInSendsRequestOneAndReportsTheConference) {
    // Queued before the create, since the create is what opens the connection and logs in. The
    // fixed nonce lets the test work out the expected digest itself.
    server_.queueLoginReply(LoginReply::challenge("n0nce"));
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);

    const Recording rec = server_.recording();
    // nth returns a pointer into the recording, so the recording has to be kept in a named local
    // for as long as ctrl is used.
    const ktserver::ConnectionRecord* ctrl = rec.nth(PortKind::Control);
    ASSERT_NE(nullptr, ctrl);
    ASSERT_EQ(3u, ctrl->login.fields.size());
    EXPECT_EQ("alice", ctrl->login.userId);
    EXPECT_EQ("organiger", ctrl->login.role);
    EXPECT_EQ(server_.address(), ctrl->login.serverAddr);
    // 43 bytes are 10 for "CHALLENGE:" and 33 from challengeDigest, whose last byte is the
    // terminating NUL. The NUL is part of what is sent.
    ASSERT_EQ(43u, ctrl->answer.size());
    EXPECT_EQ("CHALLENGE:" + challengeDigest("alice", "secret", "n0nce"), ctrl->answer);
    EXPECT_EQ('\0', ctrl->answer.back());

    ktserver::FrameRecord create = frame(MT_CREATE_CONF);
    // Request ids start at 1 for a conference, and the login before it uses none up.
    EXPECT_EQ("1", create.reqId);
    Sptr<REDO_CreateConfReq> req = REDO_CreateConfReq::create();
    ASSERT_TRUE(req->parse(create.content));
    EXPECT_EQ("text", req->getConfType());
    EXPECT_EQ("subject", req->getConfSubject());
    EXPECT_EQ("description", req->getConfDescription());
    EXPECT_EQ("alice@example.org", req->getMailAddr());
    EXPECT_FALSE(req->getSaveHistory());

    // The id is checked as the callback saw it and again afterwards: it has to be set before
    // onCreateConference runs, because an application may read it there.
    EXPECT_EQ("conf-1", factorySubscriber_.confIdInCallback());
    EXPECT_EQ("conf-1", conference->getConfId());
    EXPECT_EQ(1u, factorySubscriber_.log.count("onCreateConference " + server_.address()));
    EXPECT_EQ(server_.address(), conference->getServerAddr());
}

TEST_F(ControlRoadTest, LoginExtraIsTheFourthLoginField) {
    ASSERT_NE(nullptr, createConference(server_.address(), "device=7"));
    const Recording snapshot = server_.recording();
    const ktserver::ConnectionRecord* ctrl = snapshot.nth(PortKind::Control);
    ASSERT_NE(nullptr, ctrl);
    // Without extra text the login has three fields, as in the test above; the text given to the
    // create is added as a field of its own.
    ASSERT_EQ(4u, ctrl->login.fields.size());
    EXPECT_EQ("device=7", ctrl->login.extra);
}

TEST_F(ControlRoadTest, JoinSendsNothingAndReportsTheGivenId) {
    // Nothing listens there: a join only records the id.
    IConference* conference = joinConference("127.0.0.1:1", "conf-9");
    ASSERT_NE(nullptr, conference);
    EXPECT_EQ("conf-9", conference->getConfId());
    EXPECT_EQ("conf-9", factorySubscriber_.confIdInCallback());
    EXPECT_EQ("127.0.0.1:1", conference->getServerAddr());
    EXPECT_EQ(0u, factorySubscriber_.log.count("onConferenceFailed*"));
}

TEST_F(ControlRoadTest, JoinedConferenceLogsInAsParticipatorOnItsFirstRequest) {
    IConference* conference = joinConference(server_.address(), "conf-9");
    ASSERT_NE(nullptr, conference);
    conference->registerSubscriber(&sub_);
    // The join opened no connection, so this list is what makes the conference connect and log in.
    // It also gets request id 1, as no create request came before it.
    conference->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    const Recording snapshot = server_.recording();
    const ktserver::ConnectionRecord* ctrl = snapshot.nth(PortKind::Control);
    ASSERT_NE(nullptr, ctrl);
    // The creator of a conference logs in as "organiger", one who joined as "participator".
    EXPECT_EQ("participator", ctrl->login.role);
    ktserver::FrameRecord list = frame(MT_LIST_PARTICIPANT);
    EXPECT_EQ("1", list.reqId);
    Sptr<REDO_ListParticipantReq> req = REDO_ListParticipantReq::create();
    ASSERT_TRUE(req->parse(list.content));
    EXPECT_EQ("conf-9", req->getConfId());
}

TEST_F(ControlRoadTest, EndWithAndWithoutLogout) {
    for (bool logout : {true, false}) {
        SCOPED_TRACE(logout ? "with logout" : "without logout");
        // The number of control connections so far is the index of the next one: 0 in the first
        // pass and 1 in the second. Without it the second pass would look at the closed connection
        // of the first.
        const size_t index = server_.recording().countConnections(PortKind::Control);
        IConference* conference = live();
        ASSERT_NE(nullptr, conference);
        // Copied now, because the conference must not be touched once it has been ended.
        const std::string confId = conference->getConfId();
        auto ctrl = server_.waitForConnection(PortKind::Control, TestServer::Stage::Ready, index);
        ASSERT_TRUE(ctrl.has_value());
        endConference(conference, logout);
        // The recording is read only after the close, when no logout can still be on its way. That
        // makes the expected count of 0 without logout mean something.
        ASSERT_TRUE(server_.waitForClose(*ctrl));
        const Recording snapshot = server_.recording();
        const ktserver::ConnectionRecord* rec = snapshot.find(*ctrl);
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(logout ? 1u : 0u, rec->count(MT_LOGOUT));
        if (logout) {
            EXPECT_EQ(confId, rec->frames.back().content);
        }
    }
}

TEST_F(ControlRoadTest, TerminateSendsTheConferenceIdAndReportsOnlyRefusals) {
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);
    factory_->terminateConference(conference);
    ktserver::FrameRecord term = frame(MT_TERM_CONF);
    EXPECT_EQ("2", term.reqId);
    Sptr<REDO_TermConfReq> req = REDO_TermConfReq::create();
    ASSERT_TRUE(req->parse(term.content));
    EXPECT_EQ("conf-1", req->getConfId());

    server_.queueResponse(MT_TERM_CONF, Response::error(4));
    factory_->terminateConference(conference);
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed 4"));
    // One event for two requests: the accepted terminate, answered first, raised none.
    EXPECT_EQ(1u, sub_.log.events().size());
}

TEST_F(ControlRoadTest, ParticipantsAddRemoveListWithRequestIdsInOrder) {
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);

    // bob is listed twice on purpose. The first entry of an id wins, so the event below names bob
    // once, with member and speaker, and the role other is gone.
    Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
    for (const auto& entry : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"bob", {"member", "speaker"}}, {"carol", {"member"}}, {"bob", {"other"}}}) {
        Sptr<REDO_Participant> p = REDO_Participant::create();
        p->setPartId(entry.first);
        p->setRoleList(entry.second);
        list->addParticipant(p);
    }
    EXPECT_TRUE(conference->addParticipant(list));
    EXPECT_TRUE(conference->addParticipant("dave", "member"));
    EXPECT_TRUE(conference->removeParticipant("carol"));
    // The answer is queued for this request type only, so the adds and the remove before it still
    // get the server's usual answer.
    server_.queueResponse(MT_LIST_PARTICIPANT,
                          Response::ok().withParticipants(
                              {{"alice", {"organiser"}}, {"bob", {"member", "speaker"}}}));
    conference->listParticipants();

    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    // Four commands give three events, because a successful remove is not reported.
    EXPECT_EQ((std::vector<std::string>{"onAddParticipant bob:member,speaker;carol:member",
                                        "onAddParticipant dave:member",
                                        "onListParticipants alice:organiser;bob:member,speaker"}),
              sub_.log.events());

    const Recording rec = server_.recording();
    std::vector<std::string> ids;
    for (const auto& f : rec.frames) {
        // Frames without a request id are left out. The create, the two adds, the remove and the
        // list take 1 to 5 in the order they were called.
        if (f.hasReqId) {
            ids.push_back(f.reqId);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "5"}), ids);

    Sptr<REDO_AddParticipantReq> add = REDO_AddParticipantReq::create();
    // lastFrame gives the second of the two add requests, the one for dave.
    ASSERT_TRUE(add->parse(rec.lastFrame(MT_ADD_PARTICIPANT)->content));
    EXPECT_EQ("dave:member", kttest::describe(add->getParticipantList()));
    Sptr<REDO_RemoveParticipantReq> remove = REDO_RemoveParticipantReq::create();
    ASSERT_TRUE(remove->parse(rec.lastFrame(MT_REMOVE_PARTICIPANT)->content));
    EXPECT_EQ("carol", remove->getPartId());
    EXPECT_EQ("conf-1", remove->getConfId());
}

TEST_F(ControlRoadTest, ArgumentChecksAndEmptyListSendNothing) {
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);
    EXPECT_FALSE(conference->addParticipant("", "member"));
    EXPECT_FALSE(conference->addParticipant("bob", ""));
    EXPECT_FALSE(conference->removeParticipant(""));
    Sptr<REDO_ParticipantList> empty = REDO_ParticipantList::create();
    // An empty list is no error, unlike an empty id or role: the call returns true and there is
    // simply nothing to send.
    EXPECT_TRUE(conference->addParticipant(empty));
    conference->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    EXPECT_EQ(0u, server_.recording().count(MT_ADD_PARTICIPANT));
    const Recording snapshot = server_.recording();
    // The create took id 1 and this list has 2, so neither the refused calls nor the empty list
    // used up an id.
    EXPECT_EQ("2", snapshot.lastFrame(MT_LIST_PARTICIPANT)->reqId);
}

// One command answered one way: which callback, with which code, and which log line.
struct FailureCase {
    const char* name;
    int requestType;
    Response response;
    const char* expectEvent;  // on the conference subscriber; null: none
    const char* logLine;      // null: none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name << ": request type " << c.requestType << " -> "
        << (c.expectEvent != nullptr ? c.expectEvent : "no event");
}

// WithParamInterface is added by itself because ControlRoadTest already brings in ::testing::Test;
// TestWithParam would bring in a second one.
class CommandFailureTest : public ControlRoadTest,
                           public ::testing::WithParamInterface<FailureCase> {};

void runCommand(IConference* conference, int requestType) {
    switch (requestType) {
        case MT_ADD_PARTICIPANT:
            conference->addParticipant("bob", "member");
            break;
        case MT_REMOVE_PARTICIPANT:
            conference->removeParticipant("bob");
            break;
        case MT_LIST_PARTICIPANT:
            conference->listParticipants();
            break;
        // Termination goes through the factory and not the conference, so the caller deals with
        // it.
        case MT_TERM_CONF:
            break;
    }
}

TEST_P(CommandFailureTest, ReportsExactlyOnce) {
    const FailureCase& c = GetParam();
    // Long enough for a loaded machine to answer the requests that are not stalled.
    setSocketTimeouts(5000, 1500);
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);
    // Started after the conference is live, so that log lines from its creation are not counted.
    LogCapture logs(LM_DEBUG);
    // Queued by type after live(), so the login and the create have already had their normal
    // answers.
    server_.queueResponse(c.requestType, c.response);
    if (c.requestType == MT_TERM_CONF) {
        factory_->terminateConference(conference);
    } else {
        runCommand(conference, c.requestType);
    }
    // A list afterwards shows that the conference goes on and that nothing else came.
    conference->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    std::vector<std::string> expected;
    if (c.expectEvent != nullptr) {
        expected.push_back(c.expectEvent);
    }
    // In the List cases the queued answer is spent on the first list, and this event comes from
    // the second. The server's usual answer names no participants, which leaves the event name and
    // a blank. After a stalled or cut answer it also shows that the conference can still get a
    // request through.
    expected.push_back("onListParticipants ");
    EXPECT_EQ(expected, sub_.log.events());
    if (c.logLine != nullptr) {
        EXPECT_EQ(1u, logs.count(c.logLine)) << c.logLine;
    }
    // A failed command is reported to the conference's subscriber alone; the conference itself has
    // not failed.
    EXPECT_EQ(0u, factorySubscriber_.log.count("onConferenceFailed*"));
}

// The start of the failure line, for cases that check that the operation logged a failure but not
// its error text.
const char* kAddFailed = "status = Add Participant Failed";
const char* kRemoveFailed = "status = Remove Participant Failed";
const char* kListFailed = "status = List Participant Failed";
const char* kTermFailed = "status = Terminate Conference Failed";

// Server codes reach the application unchanged: error(4) becomes onCommandFailed 4. A stalled or
// cut answer gives 11, and one that cannot be used gives 12, which includes valid JSON of the
// wrong shape such as [] or a returnValue sent as the string "0". The log text depends on the
// operation too: code 3 has its own wording for an add but falls under "Server refused request"
// for a terminate. The raw answers carry reqId 2 because the create took 1. RemoveOk and TermOk
// expect no event, while AddOk does.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandFailureTest,
    ::testing::Values(
        FailureCase{"AddOk", MT_ADD_PARTICIPANT, Response::ok(), "onAddParticipant bob:member",
                    nullptr},
        FailureCase{"AddNoPermission", MT_ADD_PARTICIPANT, Response::error(4), "onCommandFailed 4",
                    "errorMsg = AddParticipant: No Permission to add Participant"},
        FailureCase{"AddNoResources", MT_ADD_PARTICIPANT, Response::error(3), "onCommandFailed 3",
                    "errorMsg = AddParticipant: No Resources to add Participant"},
        FailureCase{"AddOther", MT_ADD_PARTICIPANT, Response::error(6), "onCommandFailed 6",
                    "errorMsg = AddParticipant: Server refused request"},
        FailureCase{"AddInvalid", MT_ADD_PARTICIPANT, Response::raw("not json"),
                    "onCommandFailed 12",
                    "errorMsg = AddParticipant: Invalid response from server"},
        FailureCase{"AddStringReturnValue", MT_ADD_PARTICIPANT,
                    Response::raw("{\"reqId\":\"2\",\"returnValue\":\"0\"}"), "onCommandFailed 12",
                    kAddFailed},
        FailureCase{"AddStall", MT_ADD_PARTICIPANT, Response::stalled(), "onCommandFailed 11",
                    "errorMsg = AddParticipant: Socket Error"},
        FailureCase{"AddCut", MT_ADD_PARTICIPANT, Response::ok().with(Delivery::cutAfter(10)),
                    "onCommandFailed 11", kAddFailed},
        FailureCase{"RemoveOk", MT_REMOVE_PARTICIPANT, Response::ok(), nullptr, nullptr},
        FailureCase{"RemoveNoPermission", MT_REMOVE_PARTICIPANT, Response::error(4),
                    "onCommandFailed 4",
                    "errorMsg = RemoveParticipant: No Permission to remove Participant"},
        FailureCase{"RemoveNotFound", MT_REMOVE_PARTICIPANT, Response::error(6),
                    "onCommandFailed 6", "errorMsg = RemoveParticipant: Participant not found"},
        FailureCase{"RemoveOther", MT_REMOVE_PARTICIPANT, Response::error(2), "onCommandFailed 2",
                    "errorMsg = RemoveParticipant: Server refused request"},
        FailureCase{"RemoveInvalid", MT_REMOVE_PARTICIPANT, Response::raw("[]"),
                    "onCommandFailed 12", kRemoveFailed},
        FailureCase{"RemoveStall", MT_REMOVE_PARTICIPANT, Response::stalled(), "onCommandFailed 11",
                    "errorMsg = RemoveParticipant: Socket Error"},
        FailureCase{"ListNoPermission", MT_LIST_PARTICIPANT, Response::error(4),
                    "onCommandFailed 4",
                    "errorMsg = ListParticipants: No Permission to list Participant"},
        FailureCase{"ListOther", MT_LIST_PARTICIPANT, Response::error(2), "onCommandFailed 2",
                    "errorMsg = ListParticipants: Server refused request"},
        FailureCase{"ListInvalid", MT_LIST_PARTICIPANT, Response::raw("{\"reqId\":\"2\"}"),
                    "onCommandFailed 12", kListFailed},
        FailureCase{"ListStall", MT_LIST_PARTICIPANT, Response::stalled(), "onCommandFailed 11",
                    "errorMsg = ListParticipants: Socket Error"},
        FailureCase{"TermOk", MT_TERM_CONF, Response::ok(), nullptr, nullptr},
        FailureCase{"TermNoPermission", MT_TERM_CONF, Response::error(4), "onCommandFailed 4",
                    "errorMsg = Terminate conference: No Permission to terminate conference"},
        FailureCase{"TermOther", MT_TERM_CONF, Response::error(3), "onCommandFailed 3",
                    "errorMsg = Terminate conference: Server refused request"},
        FailureCase{"TermInvalid", MT_TERM_CONF, Response::raw("garbage"), "onCommandFailed 12",
                    kTermFailed},
        FailureCase{"TermStall", MT_TERM_CONF, Response::stalled(), "onCommandFailed 11",
                    "errorMsg = Terminate conference: Socket Error"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Create Conference answered one way: onCreateConference, or exactly one
// onConferenceFailed after which the conference is gone.
struct CreateCase {
    const char* name;
    Response response;
    int failure;  // 0: success expected
    // Not looked at when success is expected, since the test returns before the log checks.
    const char* errorMsg;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name << ": ";
    if (c.failure == 0) {
        *os << "created";
    } else {
        *os << "onConferenceFailed " << c.failure;
    }
}

class CreateFailureTest : public ControlRoadTest,
                          public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateFailureTest, ReportsThroughTheFactorySubscriber) {
    const CreateCase& c = GetParam();
    setSocketTimeouts(5000, 1500);
    LogCapture logs(LM_DEBUG);
    server_.queueResponse(MT_CREATE_CONF, c.response);
    // true says only that the command was taken on. The server's answer comes later through the
    // factory subscriber, so this holds for the failing cases as well.
    ASSERT_TRUE(factory_->createConference(server_.address(), "text", "s", "", "", true, 1, ""));
    if (c.failure == 0) {
        ASSERT_TRUE(factorySubscriber_.log.waitFor("onCreateConference*"));
        return;
    }
    ASSERT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed*"));
    // Waiting until the conference is freed before the events are compared means that a second
    // report sent during its teardown would be seen too.
    ASSERT_TRUE(waitAllFreed());
    EXPECT_EQ((std::vector<std::string>{"onConferenceFailed " + std::to_string(c.failure)}),
              factorySubscriber_.log.events());
    // For NoPermission the line ends in "errorCode = 4, errorMsg = CreateConference: No Permission
    // to create conference", so code and text are checked together in one line.
    EXPECT_EQ(1u, logs.count(std::string("status = Create Conference Failed, userId = alice, "
                                         "errorCode = ") +
                             std::to_string(c.failure) + ", errorMsg = " + c.errorMsg));
    EXPECT_EQ(1u, logs.count("status = Destroy Conference"));
}

// An accepted answer with an empty conference id counts as invalid and gives 12, because later
// requests have to name the conference. Stall and Cut end the same way, with 11 and one shared
// text. The case names become part of the test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateFailureTest,
    ::testing::Values(CreateCase{"Ok", Response::ok(), 0, ""},
                      CreateCase{"NoPermission", Response::error(4), 4,
                                 "CreateConference: No Permission to create conference"},
                      CreateCase{"NoResources", Response::error(3), 3,
                                 "CreateConference: No Resources to create conference"},
                      CreateCase{"Other", Response::error(2), 2,
                                 "CreateConference: Server refused request"},
                      CreateCase{"Invalid", Response::raw("<html>"), 12,
                                 "CreateConference: Invalid response from server"},
                      CreateCase{"NoConfId", Response::ok().withConfId(""), 12,
                                 "CreateConference: Invalid response from server"},
                      CreateCase{"Stall", Response::stalled(), 11,
                                 "CreateConference: Do CreateConf Request Error"},
                      CreateCase{"Cut", Response::ok().with(Delivery::cutAfter(20)), 11,
                                 "CreateConference: Do CreateConf Request Error"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

// An open that cannot reach a server tells the application why, and says the same in
// its log line.
TEST_F(ControlRoadTest, AnOpenThatReachesNoServerSaysWhy) {
    // Both addresses fail with the same code 11, so only the reason tells them apart. Names under
    // .invalid are reserved and never resolve.
    struct Unreached {
        const char* address;
        int reason;
    };
    const Unreached cases[] = {
        {"127.0.0.1:1", KTSDK_REASON_CONNECTION_REFUSED},
        {"no-such-host.invalid:7000", KTSDK_REASON_NAME_NOT_RESOLVED},
    };
    size_t failures = 0;
    for (const Unreached& c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_TRUE(factory_->createConference(c.address, "text", "s", "", "", true, 1, ""));
        // The log keeps the events of earlier passes, so the second pass has to wait for the
        // second failure; waiting for just one would succeed at once.
        ASSERT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11", ++failures));
        // Each failure must add exactly one reason, and back() below needs the list not to be
        // empty.
        ASSERT_EQ(failures, factorySubscriber_.failureReasons().size());
        EXPECT_EQ(c.reason, factorySubscriber_.failureReasons().back())
            << KtSdk_ReasonText(factorySubscriber_.failureReasons().back());
    }
    EXPECT_TRUE(waitAllFreed());
}

TEST_F(ControlRoadTest, CreateAgainstNoServerFailsWithOpenConnectionError) {
    LogCapture logs(LM_ERROR);
    ASSERT_TRUE(factory_->createConference("127.0.0.1:1", "text", "s", "", "", true, 1, ""));
    ASSERT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
    ASSERT_TRUE(waitAllFreed());
    // The failure shows up in two log lines, one from the create and one from the connect step
    // that names the host, but the application gets a single event.
    EXPECT_EQ(1u, logs.count("errorMsg = CreateConference: Open Connection Error"));
    EXPECT_EQ(1u, logs.count("status = Connect to server failed, serverHost = 127.0.0.1:1"));
    EXPECT_EQ(1u, factorySubscriber_.log.events().size());
}

// The login handshake as the server drives it: admitted (create succeeds) or refused
// (create fails with 11, and the application reads why).
struct HandshakeCase {
    const char* name;
    // Run against the server before the create, which starts the login.
    std::function<void(TestServer&)> script;
    bool admitted;
    // The default lets the admitted cases leave the reason out.
    int reason = KTSDK_REASON_NONE;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name << (c.admitted ? ": admitted" : ": refused");
}

class HandshakeTest : public ControlRoadTest,
                      public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, AdmitsOrRefuses) {
    setSocketTimeouts(5000, 1500);
    GetParam().script(server_);
    ASSERT_TRUE(factory_->createConference(server_.address(), "text", "s", "", "", true, 1, ""));
    if (GetParam().admitted) {
        EXPECT_TRUE(factorySubscriber_.log.waitFor("onCreateConference*"));
    } else {
        EXPECT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
        // A refused login must stop there: the create request is never sent on such a connection.
        EXPECT_EQ(0u, server_.recording().count(MT_CREATE_CONF));
        // Comparing the whole list checks the reason and also that there was only one failure.
        EXPECT_EQ(std::vector<int>{GetParam().reason}, factorySubscriber_.failureReasons())
            << KtSdk_ReasonText(factorySubscriber_.failureReasons().empty()
                                    ? 0
                                    : factorySubscriber_.failureReasons()[0]);
    }
}

// The verdict is compared whole, but only up to its first NUL: "200 OKAY" is refused, while "200
// OK" followed by a NUL and junk is accepted. That string is built with its length, 6 + 1 + 4 =
// 11, because the NUL would otherwise end it. The oversized replies announce more bytes than they
// send, and get the reason for an invalid answer rather than the deadline of SilentServer, so they
// are turned down by the announced length without waiting for the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"CheckedChallenge", [](TestServer& s) { s.addAccount("alice", "secret"); },
                      true},
        HandshakeCase{"WrongPassword", [](TestServer& s) { s.addAccount("alice", "other"); }, false,
                      KTSDK_REASON_LOGIN_REFUSED},
        HandshakeCase{"Temporary",
                      [](TestServer& s) {
                          s.addTemporaryUser("alice");
                          s.setLoginReply(LoginReply::temporary());
                      },
                      true},
        HandshakeCase{"TemporaryRefused",
                      [](TestServer& s) {
                          s.setLoginReply(LoginReply::temporary());
                          // The same refusal as in VerdictForbidden, but after a temporary login
                          // it has a reason of its own.
                          s.setVerdict(Verdict::refuse());
                      },
                      false, KTSDK_REASON_TEMPORARY_REFUSED},
        HandshakeCase{"RedirectionAndChallengeRedirects",
                      [](TestServer& s) {
                          // Of the two markers the redirection wins, although the challenge comes
                          // first. The reply is queued and so used once: the second login, on the
                          // same server, gets the usual answer. RedirectedTwice sets its reply for
                          // good, and the second redirection in a row is refused.
                          s.queueLoginReply(
                              LoginReply::text("CHALLENGE:x REDIRECTION:" + s.address()));
                      },
                      true},
        HandshakeCase{"RedirectedTwice",
                      [](TestServer& s) { s.setLoginReply(LoginReply::redirect(s.address())); },
                      false, KTSDK_REASON_REDIRECTION},
        HandshakeCase{"NoMarker", [](TestServer& s) { s.setLoginReply(LoginReply::text("HELLO")); },
                      false, KTSDK_REASON_INVALID_ANSWER},
        HandshakeCase{"ZeroLengthReply",
                      [](TestServer& s) { s.setLoginReply(LoginReply::empty()); }, false,
                      KTSDK_REASON_INVALID_ANSWER},
        HandshakeCase{"OversizedReply",
                      [](TestServer& s) { s.setLoginReply(LoginReply::announce(70000, "CHALL")); },
                      false, KTSDK_REASON_INVALID_ANSWER},
        HandshakeCase{"FourGigabyteReply",
                      [](TestServer& s) { s.setLoginReply(LoginReply::announce(0xffffffffu)); },
                      false, KTSDK_REASON_INVALID_ANSWER},
        HandshakeCase{"VerdictForbidden", [](TestServer& s) { s.setVerdict(Verdict::refuse()); },
                      false, KTSDK_REASON_LOGIN_REFUSED},
        HandshakeCase{"VerdictOkay", [](TestServer& s) { s.setVerdict(Verdict::text("200 OKAY")); },
                      false, KTSDK_REASON_INVALID_ANSWER},
        HandshakeCase{
            "VerdictOkNulTail",
            [](TestServer& s) { s.setVerdict(Verdict::text(std::string("200 OK\0junk", 11))); },
            true},
        HandshakeCase{"SilentServer", [](TestServer& s) { s.setLoginReply(LoginReply::none()); },
                      false, KTSDK_REASON_DEADLINE}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST_F(ControlRoadTest, OneRedirectionIsFollowedToAnotherServer) {
    TestServer target;
    ASSERT_TRUE(target.start());
    server_.setLoginReply(LoginReply::redirect(target.address()));
    ASSERT_TRUE(factory_->createConference(server_.address(), "text", "s", "", "", true, 1, ""));
    ASSERT_TRUE(factorySubscriber_.log.waitFor("onCreateConference*"));
    // The first server only took part in the login; the create request goes to the target alone.
    EXPECT_EQ(1u, target.recording().count(MT_CREATE_CONF));
    EXPECT_EQ(0u, server_.recording().count(MT_CREATE_CONF));
    // The conference's address is the server it ended up on.
    EXPECT_EQ(target.address(), factorySubscriber_.conference()->getServerAddr());
}

TEST_F(ControlRoadTest, IdleControlConnectionSendsTenNoopsThenLogsOut) {
    // Shortened so that ten no-ops and the logout come well within the 20 seconds waited below.
    setKeepAlive(40);
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);
    auto ctrl = server_.waitForConnection(PortKind::Control);
    ASSERT_TRUE(ctrl.has_value());
    ASSERT_TRUE(server_.waitForClose(*ctrl, std::chrono::seconds(20)));
    const Recording snapshot = server_.recording();
    const ktserver::ConnectionRecord* rec = snapshot.find(*ctrl);
    ASSERT_NE(nullptr, rec);
    ASSERT_FALSE(rec->frames.empty());
    EXPECT_EQ(10u, rec->count(MT_NOOP));
    EXPECT_EQ(MT_LOGOUT, rec->frames.back().type);
    // The logout of an ended conference carries its id. Here the content is empty: only the idle
    // connection goes away and the conference lives on.
    EXPECT_EQ("", rec->frames.back().content);

    // The next request logs in again on a new connection.
    conference->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    EXPECT_EQ(2u, server_.recording().countConnections(PortKind::Control));
}

TEST_F(ControlRoadTest, ARequestResetsTheNoopCount) {
    // Longer than in the idle test, because the list has to arrive before the tenth no-op. After
    // that the connection would be logged out and the list would go over a new one.
    setKeepAlive(100);
    IConference* conference = live();
    ASSERT_NE(nullptr, conference);
    auto ctrl = server_.waitForConnection(PortKind::Control);
    ASSERT_TRUE(ctrl.has_value());
    // The index counts from 0, so this waits for the third no-op and the count is well above zero
    // when the request comes.
    ASSERT_TRUE(server_.waitForFrame(MT_NOOP, *ctrl, 2).has_value());
    conference->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    ASSERT_TRUE(server_.waitForClose(*ctrl, std::chrono::seconds(20)));
    const Recording snapshot = server_.recording();
    const ktserver::ConnectionRecord* rec = snapshot.find(*ctrl);
    ASSERT_NE(nullptr, rec);
    // Ten more after the request, on top of those before it.
    size_t after = 0;
    bool seenList = false;
    for (const auto& f : rec->frames) {
        // Stays true from the list request on, so the next line counts only the no-ops that follow
        // it.
        seenList = seenList || f.type == MT_LIST_PARTICIPANT;
        after += seenList && f.type == MT_NOOP ? 1 : 0;
    }
    EXPECT_EQ(10u, after);
    // Three before the request and ten after it make 13. It is a lower bound because another no-op
    // may go out between the third one and the list. Without the reset the connection would have
    // ended at ten in all.
    EXPECT_GE(rec->count(MT_NOOP), 13u);
}

}  // namespace
