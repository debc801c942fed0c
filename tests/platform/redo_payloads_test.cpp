// JSON payloads: round trips, the member names other implementations write, defaults,
// and content that must be reported invalid.
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "KtSdk/PageMessage.h"
#include "KtSdk/REDO_Participant.h"
#include "REDO_Payloads.h"

namespace {

// Builds a list from pairs of participant id and role names, keeping their order, because
// expectList compares by index.
Sptr<REDO_ParticipantList> makeList(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
    for (const auto& e : entries) {
        // A new participant for each entry, as the list takes a pointer to it and later entries
        // must not alter earlier ones.
        Sptr<REDO_Participant> p = REDO_Participant::create();
        p->setPartId(e.first);
        p->setRoleList(e.second);
        list->addParticipant(p);
    }
    return list;
}

void expectList(const Sptr<REDO_ParticipantList>& list,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    // A failed ASSERT in a helper returns only from the helper, so it protects the lines below but
    // does not stop the calling check.
    ASSERT_TRUE(list);
    // The sizes must match before the loop, which would otherwise ask for entries that do not
    // exist.
    ASSERT_EQ(static_cast<int>(entries.size()), list->getParticipantCount());
    for (size_t i = 0; i < entries.size(); ++i) {
        Sptr<REDO_Participant> p = list->getParticipant(static_cast<int>(i));
        ASSERT_TRUE(p);
        EXPECT_EQ(entries[i].first, p->getPartId());
        EXPECT_EQ(entries[i].second, p->getRoleList());
    }
}

// An empty id is allowed and stands for a stream that has not been given one.
Sptr<REDO_Stream> makeStream(const std::string& id, const std::string& type,
                             const std::string& dir) {
    Sptr<REDO_Stream> s = REDO_Stream::create();
    s->setID(id);
    s->setType(type);
    s->setDir(dir);
    return s;
}

void expectStream(const Sptr<REDO_Stream>& s, const std::string& id, const std::string& type,
                  const std::string& dir) {
    // Returns before the dereferences below when the stream is missing.
    ASSERT_TRUE(s);
    EXPECT_EQ(id, s->getID());
    EXPECT_EQ(type, s->getType());
    EXPECT_EQ(dir, s->getDir());
}

// A named check; the table entries below build, serialise, parse and compare.
struct Case {
    // Used as the test's name suffix, so it must be unique within its table and made of letters,
    // digits or underscores.
    const char* name;
    // Holds the whole check; it returns nothing and reports failures through GoogleTest
    // assertions.
    std::function<void()> run;
};

// Gives GoogleTest something readable to print, since a std::function has no useful text form.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Passed to the three instantiations of PayloadCase below, so failures are listed by case name,
// not by index.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Instantiated three times with the prefixes RoundTrip, WireText and Defaults, so a name such as
// Notify may recur in different tables.
class PayloadCase : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadCase, Holds) {
    GetParam().run();
}

// ---- serialize, parse into a fresh object, compare every field ----

template <class T, class Fill, class Check>
void roundTrip(Fill fill, Check check) {
    // fill sets the fields on this object and check reads them from a second one, so a field can
    // match only by passing through the text.
    Sptr<T> original = T::create();
    ASSERT_TRUE(original);
    fill(*original);
    const std::string text = original->serialize();
    // contentText() ends at the first NUL, so a raw one in the text would cut the payload short;
    // NULs in field values must be written as escapes.
    EXPECT_EQ(std::string::npos, text.find('\0')) << "content must hold no NUL byte";
    Sptr<T> copy = T::create();
    ASSERT_TRUE(copy->parse(text)) << text;
    EXPECT_TRUE(copy->isValid());
    check(*copy);
}

// Mixes a two-byte UTF-8 character, quotes, a backslash, control characters and a NUL. The first
// part is 23 bytes long, the NUL is appended separately, and "end" shows that text after it
// survives, 27 bytes in total.
const std::string awkward =
    std::string("h\xc3\xa9llo \"q\" \\ / \n\t\x01 nul:", 23) + std::string(1, '\0') + "end";

// One entry for each payload with fields of its own; plainResponse covers the responses without
// any.
std::vector<Case> roundTrips() {
    return {
        {"PageMessage",
         [] {
             roundTrip<PageMessage>(
                 [](PageMessage& m) {
                     m.setSender("alice");
                     // Set through the constant but checked against the literal "session_typing",
                     // which pins the text other programs see.
                     m.setMessageSubType(PageMessage::TYPING_SUBTYPE);
                     m.setContentType("text/html");
                     m.setBody(awkward);
                 },
                 [](const PageMessage& m) {
                     EXPECT_EQ("alice", m.getSender());
                     EXPECT_EQ("session_typing", m.getMessageSubType());
                     EXPECT_EQ("text/html", m.getContentType());
                     EXPECT_EQ(awkward, m.getBody());
                 });
         }},
        {"Notify",
         [] {
             roundTrip<REDO_Notify>(
                 [](REDO_Notify& n) {
                     // A negative code shows that the sign survives.
                     n.setCode(-7);
                     n.setParam(awkward);
                 },
                 [](const REDO_Notify& n) {
                     EXPECT_EQ(-7, n.getCode());
                     EXPECT_EQ(awkward, n.getParam());
                 });
         }},
        {"Stream",
         [] {
             roundTrip<REDO_Stream>(
                 [](REDO_Stream& s) {
                     s.setID("s-1");
                     s.setType("text");
                     s.setDir("sendrecv");
                 },
                 [](const REDO_Stream& s) {
                     EXPECT_EQ("s-1", s.getID());
                     EXPECT_EQ("text", s.getType());
                     EXPECT_EQ("sendrecv", s.getDir());
                 });
         }},
        {"CreateConfReq",
         [] {
             roundTrip<REDO_CreateConfReq>(
                 [](REDO_CreateConfReq& r) {
                     r.setReqId("1");
                     r.setConfType("meeting");
                     r.setConfSubject("plans");
                     r.setConfDescription(awkward);
                     r.setMailAddr("a@example.org");
                     // true is used because a missing member reads back as false, so a dropped
                     // field would go unnoticed otherwise.
                     r.setSaveHistory(true);
                 },
                 [](const REDO_CreateConfReq& r) {
                     EXPECT_EQ("1", r.getReqId());
                     EXPECT_EQ("meeting", r.getConfType());
                     EXPECT_EQ("plans", r.getConfSubject());
                     EXPECT_EQ(awkward, r.getConfDescription());
                     EXPECT_EQ("a@example.org", r.getMailAddr());
                     EXPECT_TRUE(r.getSaveHistory());
                 });
         }},
        {"CreateConfResp",
         [] {
             roundTrip<REDO_CreateConfResp>(
                 [](REDO_CreateConfResp& r) {
                     r.setReqId("1");
                     r.setReturnValue(3);
                     r.setConfId("c-9");
                 },
                 [](const REDO_CreateConfResp& r) {
                     EXPECT_EQ("1", r.getReqId());
                     EXPECT_EQ(3, r.getReturnValue());
                     EXPECT_EQ("c-9", r.getConfId());
                 });
         }},
        {"TermConfReq",
         [] {
             roundTrip<REDO_TermConfReq>(
                 [](REDO_TermConfReq& r) {
                     r.setReqId("2");
                     r.setConfId("c-9");
                 },
                 [](const REDO_TermConfReq& r) {
                     EXPECT_EQ("2", r.getReqId());
                     EXPECT_EQ("c-9", r.getConfId());
                 });
         }},
        {"AddParticipantReq",
         [] {
             roundTrip<REDO_AddParticipantReq>(
                 [](REDO_AddParticipantReq& r) {
                     r.setReqId("3");
                     r.setConfId("c-9");
                     // One participant with two roles and one with none: the order of roles is
                     // kept, and an empty role list comes back empty, not missing.
                     r.setParticipantList(
                         makeList({{"bob", {"participator", "speaker"}}, {"carol", {}}}));
                 },
                 [](const REDO_AddParticipantReq& r) {
                     EXPECT_EQ("3", r.getReqId());
                     EXPECT_EQ("c-9", r.getConfId());
                     expectList(r.getParticipantList(),
                                {{"bob", {"participator", "speaker"}}, {"carol", {}}});
                 });
         }},
        {"RemoveParticipantReq",
         [] {
             roundTrip<REDO_RemoveParticipantReq>(
                 [](REDO_RemoveParticipantReq& r) {
                     r.setReqId("4");
                     r.setConfId("c-9");
                     r.setPartId("bob");
                 },
                 [](const REDO_RemoveParticipantReq& r) {
                     EXPECT_EQ("4", r.getReqId());
                     EXPECT_EQ("c-9", r.getConfId());
                     EXPECT_EQ("bob", r.getPartId());
                 });
         }},
        {"ListParticipantReq",
         [] {
             roundTrip<REDO_ListParticipantReq>(
                 [](REDO_ListParticipantReq& r) {
                     r.setReqId("5");
                     r.setConfId("c-9");
                 },
                 [](const REDO_ListParticipantReq& r) {
                     EXPECT_EQ("5", r.getReqId());
                     EXPECT_EQ("c-9", r.getConfId());
                 });
         }},
        {"ListParticipantResp",
         [] {
             roundTrip<REDO_ListParticipantResp>(
                 [](REDO_ListParticipantResp& r) {
                     r.setReqId("5");
                     // Zero must still be written out: a response without returnValue is refused
                     // by parse, so omitting it would fail the round trip.
                     r.setReturnValue(0);
                     r.setParticipantList(makeList({{"alice", {"organiger"}}, {"bob", {}}}));
                 },
                 [](const REDO_ListParticipantResp& r) {
                     EXPECT_EQ("5", r.getReqId());
                     EXPECT_EQ(0, r.getReturnValue());
                     expectList(r.getParticipantList(), {{"alice", {"organiger"}}, {"bob", {}}});
                 });
         }},
        {"CreateStreamReq",
         [] {
             roundTrip<REDO_CreateStreamReq>(
                 [](REDO_CreateStreamReq& r) {
                     r.setReqId("6");
                     r.setPartId("alice");
                     r.setConfId("c-9");
                     // The request carries a stream with no id, and it must come back with an
                     // empty id and its other fields intact.
                     r.setStream(makeStream("", "file", "send"));
                 },
                 [](const REDO_CreateStreamReq& r) {
                     EXPECT_EQ("6", r.getReqId());
                     EXPECT_EQ("alice", r.getPartId());
                     EXPECT_EQ("c-9", r.getConfId());
                     expectStream(r.getStream(), "", "file", "send");
                 });
         }},
        {"CreateStreamResp",
         [] {
             roundTrip<REDO_CreateStreamResp>(
                 [](REDO_CreateStreamResp& r) {
                     r.setReqId("6");
                     r.setReturnValue(0);
                     r.setStream(makeStream("s-2", "file", "send"));
                 },
                 [](const REDO_CreateStreamResp& r) {
                     EXPECT_EQ("6", r.getReqId());
                     EXPECT_EQ(0, r.getReturnValue());
                     expectStream(r.getStream(), "s-2", "file", "send");
                 });
         }},
        {"CreateStreamRespRefused",
         [] {
             roundTrip<REDO_CreateStreamResp>(
                 [](REDO_CreateStreamResp& r) {
                     r.setReqId("7");
                     // A refusal sets no stream, so serialising has to cope with the missing
                     // object, and the copy must report no stream instead of an empty one.
                     r.setReturnValue(4);
                 },
                 [](const REDO_CreateStreamResp& r) {
                     EXPECT_EQ(4, r.getReturnValue());
                     EXPECT_FALSE(r.getStream());
                 });
         }},
        {"RemoveStreamReq",
         [] {
             roundTrip<REDO_RemoveStreamReq>(
                 [](REDO_RemoveStreamReq& r) {
                     r.setReqId("8");
                     r.setPartId("alice");
                     r.setConfId("c-9");
                     r.setStreamId("s-2");
                 },
                 [](const REDO_RemoveStreamReq& r) {
                     EXPECT_EQ("8", r.getReqId());
                     EXPECT_EQ("alice", r.getPartId());
                     EXPECT_EQ("c-9", r.getConfId());
                     EXPECT_EQ("s-2", r.getStreamId());
                 });
         }},
    };
}

// Responses that carry only reqId and returnValue.
template <class T>
Case plainResponse(const char* name) {
    // Each instantiation is a separate check for type T. The name pointer is kept as it is, so it
    // should be a string literal.
    return {name, [] {
                roundTrip<T>(
                    [](T& r) {
                        r.setReqId("12");
                        // The smallest int, written as a subtraction because 2147483648 does not
                        // fit in an int before the minus sign is applied. It also tests the lower
                        // end of the accepted range.
                        r.setReturnValue(-2147483647 - 1);
                    },
                    [](const T& r) {
                        EXPECT_EQ("12", r.getReqId());
                        EXPECT_EQ(-2147483647 - 1, r.getReturnValue());
                    });
            }};
}

// Joins both groups into one table because they share an instantiation, where names must not
// repeat.
std::vector<Case> allRoundTrips() {
    std::vector<Case> cases = roundTrips();
    cases.push_back(plainResponse<REDO_TermConfResp>("TermConfResp"));
    cases.push_back(plainResponse<REDO_AddParticipantResp>("AddParticipantResp"));
    cases.push_back(plainResponse<REDO_RemoveParticipantResp>("RemoveParticipantResp"));
    cases.push_back(plainResponse<REDO_RemoveStreamResp>("RemoveStreamResp"));
    return cases;
}

// The cases run as RoundTrip/PayloadCase.Holds/ followed by the case name, which is the form to
// use in a test filter.
INSTANTIATE_TEST_SUITE_P(RoundTrip, PayloadCase, ::testing::ValuesIn(allRoundTrips()), caseName);

// ---- text as another implementation writes it: members reordered, unknown ones mixed in ----

template <class T, class Check>
void fromWire(const std::string& text, Check check) {
    // A fresh object, so members the text leaves out show their defaults.
    Sptr<T> p = T::create();
    ASSERT_TRUE(p->parse(text)) << text;
    // isValid must agree with the result parse has just returned.
    EXPECT_TRUE(p->isValid());
    check(*p);
}

// The texts are written by hand and not produced by serialize(), so a member name misspelt the
// same way in writing and reading is caught here, though a round trip would pass.
std::vector<Case> wireTexts() {
    return {
        {"PageMessage",
         [] {
             // The unknown member comes first and nests an object with a null inside an array; the
             // parser has to skip the whole value and still find the later members.
             fromWire<PageMessage>(R"({"x":[1,{"y":null}],"body":"hi","subType":"session_typing",)"
                                   R"("contentType":"text/plain","sender":"alice"})",
                                   [](const PageMessage& m) {
                                       EXPECT_EQ("alice", m.getSender());
                                       EXPECT_EQ("session_typing", m.getMessageSubType());
                                       EXPECT_EQ("text/plain", m.getContentType());
                                       EXPECT_EQ("hi", m.getBody());
                                   });
         }},
        {"Notify",
         [] {
             fromWire<REDO_Notify>(R"({"param":"bob","extra":{},"code":5})",
                                   [](const REDO_Notify& n) {
                                       EXPECT_EQ(5, n.getCode());
                                       EXPECT_EQ("bob", n.getParam());
                                   });
         }},
        {"CreateConfReq",
         [] {
             // The members appear in the reverse of the order used in the checks, with an unknown
             // number at the end.
             fromWire<REDO_CreateConfReq>(
                 R"({"saveHistory":true,"mailAddr":"m","confDescription":"d",)"
                 R"("confSubject":"s","confType":"t","reqId":"1","v":2})",
                 [](const REDO_CreateConfReq& r) {
                     EXPECT_EQ("1", r.getReqId());
                     EXPECT_EQ("t", r.getConfType());
                     EXPECT_EQ("s", r.getConfSubject());
                     EXPECT_EQ("d", r.getConfDescription());
                     EXPECT_EQ("m", r.getMailAddr());
                     EXPECT_TRUE(r.getSaveHistory());
                 });
         }},
        {"CreateConfResp",
         [] {
             fromWire<REDO_CreateConfResp>(
                 R"({"confId":"c-1","unknown":{"n":[1,2]},"returnValue":0,"reqId":"1"})",
                 [](const REDO_CreateConfResp& r) {
                     EXPECT_EQ("1", r.getReqId());
                     EXPECT_EQ(0, r.getReturnValue());
                     EXPECT_EQ("c-1", r.getConfId());
                 });
         }},
        {"AddParticipantReq",
         [] {
             // Unknown and reordered members occur inside a list entry as well, so the tolerance
             // must hold at the nested level too.
             fromWire<REDO_AddParticipantReq>(
                 R"({"participants":[{"roles":["r1","r2"],"partId":"p","z":0}],)"
                 R"("confId":"c","reqId":"2"})",
                 [](const REDO_AddParticipantReq& r) {
                     EXPECT_EQ("2", r.getReqId());
                     EXPECT_EQ("c", r.getConfId());
                     expectList(r.getParticipantList(), {{"p", {"r1", "r2"}}});
                 });
         }},
        {"RemoveParticipantReq",
         [] {
             fromWire<REDO_RemoveParticipantReq>(R"({"partId":"p","confId":"c","reqId":"3"})",
                                                 [](const REDO_RemoveParticipantReq& r) {
                                                     EXPECT_EQ("3", r.getReqId());
                                                     EXPECT_EQ("c", r.getConfId());
                                                     EXPECT_EQ("p", r.getPartId());
                                                 });
         }},
        {"ListParticipantResp",
         [] {
             // The two entries list their members in opposite orders, and the empty roles array
             // must give a participant without roles.
             fromWire<REDO_ListParticipantResp>(
                 R"({"returnValue":0,"participants":[{"partId":"alice","roles":)"
                 R"(["organiger"]},{"roles":[],"partId":"bob"}],"reqId":"4"})",
                 [](const REDO_ListParticipantResp& r) {
                     EXPECT_EQ("4", r.getReqId());
                     expectList(r.getParticipantList(), {{"alice", {"organiger"}}, {"bob", {}}});
                 });
         }},
        {"CreateStreamReq",
         [] {
             // The stream has no id member at all, which has to read the same as an empty id.
             fromWire<REDO_CreateStreamReq>(
                 R"({"stream":{"dir":"send","type":"file"},"confId":"c","partId":"p","reqId":"5"})",
                 [](const REDO_CreateStreamReq& r) {
                     EXPECT_EQ("5", r.getReqId());
                     EXPECT_EQ("p", r.getPartId());
                     EXPECT_EQ("c", r.getConfId());
                     expectStream(r.getStream(), "", "file", "send");
                 });
         }},
        {"CreateStreamResp",
         [] {
             // Here the stream has an id and an unknown boolean, so the nested object must ignore
             // extra members as the outer one does.
             fromWire<REDO_CreateStreamResp>(
                 R"({"stream":{"dir":"recv","id":"s-1","type":"text","q":true},)"
                 R"("returnValue":0,"reqId":"5"})",
                 [](const REDO_CreateStreamResp& r) {
                     EXPECT_EQ("5", r.getReqId());
                     expectStream(r.getStream(), "s-1", "text", "recv");
                 });
         }},
        {"RemoveStreamReq",
         [] {
             fromWire<REDO_RemoveStreamReq>(
                 R"({"streamId":"s","confId":"c","partId":"p","reqId":"6"})",
                 [](const REDO_RemoveStreamReq& r) {
                     EXPECT_EQ("6", r.getReqId());
                     EXPECT_EQ("p", r.getPartId());
                     EXPECT_EQ("c", r.getConfId());
                     EXPECT_EQ("s", r.getStreamId());
                 });
         }},
        {"TermConfResp",
         [] {
             // Reads a non-zero result placed before the request id, so neither order nor a
             // default can explain the match.
             fromWire<REDO_TermConfResp>(R"({"returnValue":8,"reqId":"9"})",
                                         [](const REDO_TermConfResp& r) {
                                             EXPECT_EQ("9", r.getReqId());
                                             EXPECT_EQ(8, r.getReturnValue());
                                         });
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(WireText, PayloadCase, ::testing::ValuesIn(wireTexts()), caseName);

// ---- missing and wrong-typed members take their defaults ----

std::vector<Case> defaults() {
    return {
        {"PageMessage",
         [] {
             // sender has the wrong type, body is null and the other two are absent; the three
             // cases lead to the same defaults, "text/plain" for contentType and empty strings
             // elsewhere.
             fromWire<PageMessage>(R"({"sender":7,"body":null})", [](const PageMessage& m) {
                 EXPECT_EQ("", m.getSender());
                 EXPECT_EQ("", m.getMessageSubType());
                 EXPECT_EQ("text/plain", m.getContentType());
                 EXPECT_EQ("", m.getBody());
             });
         }},
        {"Notify",
         [] {
             // No conversion between types: the string "5" does not become the number 5, and a
             // one-element array does not become its element.
             fromWire<REDO_Notify>(R"({"code":"5","param":["bob"]})", [](const REDO_Notify& n) {
                 EXPECT_EQ(0, n.getCode());
                 EXPECT_EQ("", n.getParam());
             });
         }},
        {"CreateConfReq",
         [] {
             // The number 1 is not turned into the text "1", and the string "yes" does not count
             // as true.
             fromWire<REDO_CreateConfReq>(R"({"reqId":1,"saveHistory":"yes"})",
                                          [](const REDO_CreateConfReq& r) {
                                              EXPECT_EQ("", r.getReqId());
                                              EXPECT_EQ("", r.getConfType());
                                              EXPECT_FALSE(r.getSaveHistory());
                                          });
         }},
        {"AddParticipantReqNoList",
         [] {
             // An object where an array is expected gives an empty list, not a null one;
             // expectList checks for both.
             fromWire<REDO_AddParticipantReq>(
                 R"({"participants":{"partId":"p"}})",
                 [](const REDO_AddParticipantReq& r) { expectList(r.getParticipantList(), {}); });
         }},
        {"ListParticipantRespOddEntries",
         [] {
             // Four entries become two. The number and the string are dropped, the first object
             // keeps only its string role "r", and the second stays as a participant with empty id
             // and no roles.
             fromWire<REDO_ListParticipantResp>(
                 R"({"returnValue":0,"participants":[1,"x",{"partId":"a","roles":[2,"r",null]},)"
                 R"({"roles":"r"}]})",
                 [](const REDO_ListParticipantResp& r) {
                     expectList(r.getParticipantList(), {{"a", {"r"}}, {"", {}}});
                 });
         }},
        {"CreateStreamRespStreamNotObject",
         [] {
             // A stream that is not an object is treated as absent, so the getter returns null.
             fromWire<REDO_CreateStreamResp>(
                 R"({"returnValue":0,"stream":"s-1"})",
                 [](const REDO_CreateStreamResp& r) { EXPECT_FALSE(r.getStream()); });
         }},
        {"CreateStreamRespStreamMembers",
         [] {
             // An object with a wrong-typed id still yields a stream, with empty fields; only the
             // kind of the outer value decides between null and present.
             fromWire<REDO_CreateStreamResp>(
                 R"({"returnValue":0,"stream":{"id":1}})",
                 [](const REDO_CreateStreamResp& r) { expectStream(r.getStream(), "", "", ""); });
         }},
        {"CreateStreamReqNoStream",
         [] {
             fromWire<REDO_CreateStreamReq>(
                 "{}", [](const REDO_CreateStreamReq& r) { EXPECT_FALSE(r.getStream()); });
         }},
        {"ResponseReqIdNotString",
         [] {
             // The contrast matters: reqId and confId fall back to empty strings, while
             // returnValue has no fallback and must be an integer for the response to be valid.
             fromWire<REDO_CreateConfResp>(R"({"returnValue":2,"reqId":5,"confId":null})",
                                           [](const REDO_CreateConfResp& r) {
                                               EXPECT_EQ("", r.getReqId());
                                               EXPECT_EQ(2, r.getReturnValue());
                                               EXPECT_EQ("", r.getConfId());
                                           });
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Defaults, PayloadCase, ::testing::ValuesIn(defaults()), caseName);

// ---- content every class must refuse, and content only responses refuse ----

struct PayloadClass {
    // Forms the first half of the combined test name, before the underscore.
    const char* name;
    // True for classes that require an integer returnValue; it decides what is expected of content
    // marked objectOk.
    bool response;
    // Builds a new object for each test, so no result depends on what an earlier test parsed.
    std::function<Sptr<BaseData>()> make;
};

void PrintTo(const PayloadClass& c, std::ostream* os) {
    *os << c.name << (c.response ? " (a response)" : "");
}

// Returns the object through its base class, so one table can hold unrelated payload types; the
// test needs only parse and isValid.
template <class T>
PayloadClass payloadClass(const char* name, bool response) {
    return {name, response, [] { return Sptr<BaseData>(T::create()); }};
}

// A new payload class needs a line here to be run against each refused content; the flag must be
// true exactly when it demands returnValue.
std::vector<PayloadClass> payloadClasses() {
    return {
        payloadClass<PageMessage>("PageMessage", false),
        payloadClass<REDO_Notify>("Notify", false),
        payloadClass<REDO_Stream>("Stream", false),
        payloadClass<REDO_CreateConfReq>("CreateConfReq", false),
        payloadClass<REDO_CreateConfResp>("CreateConfResp", true),
        payloadClass<REDO_TermConfReq>("TermConfReq", false),
        payloadClass<REDO_TermConfResp>("TermConfResp", true),
        payloadClass<REDO_AddParticipantReq>("AddParticipantReq", false),
        payloadClass<REDO_AddParticipantResp>("AddParticipantResp", true),
        payloadClass<REDO_RemoveParticipantReq>("RemoveParticipantReq", false),
        payloadClass<REDO_RemoveParticipantResp>("RemoveParticipantResp", true),
        payloadClass<REDO_ListParticipantReq>("ListParticipantReq", false),
        payloadClass<REDO_ListParticipantResp>("ListParticipantResp", true),
        payloadClass<REDO_CreateStreamReq>("CreateStreamReq", false),
        payloadClass<REDO_CreateStreamResp>("CreateStreamResp", true),
        payloadClass<REDO_RemoveStreamReq>("RemoveStreamReq", false),
        payloadClass<REDO_RemoveStreamResp>("RemoveStreamResp", true),
    };
}

struct Content {
    const char* name;
    // A std::string, not a pointer, because one entry contains a NUL byte in the middle.
    std::string text;
    bool objectOk;  // a JSON object: only responses may still refuse it
};

// PrintToString quotes and escapes the text, so control bytes and the empty string stay visible in
// the output.
void PrintTo(const Content& c, std::ostream* os) {
    *os << c.name << ": " << ::testing::PrintToString(c.text);
}

// The first ten texts are refused by each class, the last nine only by responses. Range entries
// sit one step outside int: 2147483648 and -2147483649. The huge value is 2^64 - 1, which would
// turn into -1 if simply cut to 32 bits. NulInsideObject fails because reading stops at the NUL,
// before the closing brace.
std::vector<Content> refusedContents() {
    return {
        {"Empty", "", false},
        {"NotJson", "hello", false},
        {"Truncated", R"({"reqId":"1","returnValue":0)", false},
        {"TrailingGarbage", R"({"returnValue":0} x)", false},
        {"Array", R"([{"returnValue":0}])", false},
        {"String", R"("returnValue")", false},
        {"Number", "0", false},
        {"Null", "null", false},
        {"InvalidUtf8", "{\"reqId\":\"\xff\",\"returnValue\":0}", false},
        {"NulInsideObject", std::string("{\"returnValue\":0\0}", 18), false},
        {"NoReturnValue", R"({"reqId":"1"})", true},
        {"ReturnValueString", R"({"reqId":"1","returnValue":"0"})", true},
        {"ReturnValueFloat", R"({"returnValue":0.5})", true},
        {"ReturnValueExponent", R"({"returnValue":1e3})", true},
        {"ReturnValueBool", R"({"returnValue":true})", true},
        {"ReturnValueNull", R"({"returnValue":null})", true},
        {"ReturnValueBeyondInt", R"({"returnValue":2147483648})", true},
        {"ReturnValueBelowInt", R"({"returnValue":-2147483649})", true},
        {"ReturnValueHuge", R"({"returnValue":18446744073709551615})", true},
    };
}

// Each test receives one pair of class and content.
class RefusedContent : public ::testing::TestWithParam<std::tuple<PayloadClass, Content>> {};

TEST_P(RefusedContent, ReportsItselfInvalid) {
    const PayloadClass& cls = std::get<0>(GetParam());
    const Content& content = std::get<1>(GetParam());
    Sptr<BaseData> payload = cls.make();
    ASSERT_TRUE(payload);
    // {"reqId":"1"} is an object without returnValue: Notify accepts it and CreateConfResp refuses
    // it. Text that is not an object is refused by both.
    const bool expectValid = content.objectOk && !cls.response;
    EXPECT_EQ(expectValid, payload->parse(content.text));
    EXPECT_EQ(expectValid, payload->isValid());
}

// Combine pairs 17 classes with 19 contents, giving 323 tests; an entry added to either table is
// crossed with the whole of the other.
INSTANTIATE_TEST_SUITE_P(
    AllClasses, RefusedContent,
    ::testing::Combine(::testing::ValuesIn(payloadClasses()),
                       ::testing::ValuesIn(refusedContents())),
    [](const ::testing::TestParamInfo<std::tuple<PayloadClass, Content>>& info) {
        // Joins the two names, for example CreateConfResp_NoReturnValue; the pair is unique as
        // long as each table's names are.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A payload object reused for several frames must not keep anything from an earlier one.
TEST(PayloadTest, ReparsingStartsFromDefaults) {
    // Goes from a full response to a refused one to a minimal one on the same object, so that
    // leftovers from the first parse have two chances to appear.
    Sptr<REDO_ListParticipantResp> resp = REDO_ListParticipantResp::create();
    ASSERT_TRUE(resp->parse(
        R"({"reqId":"1","returnValue":6,"participants":[{"partId":"a","roles":["r"]}]})"));
    EXPECT_FALSE(resp->parse("not json"));
    EXPECT_FALSE(resp->isValid());
    // Only returnValue is given, so the id "1", the result 6 and the participant "a" must have
    // been cleared.
    ASSERT_TRUE(resp->parse(R"({"returnValue":0})"));
    EXPECT_TRUE(resp->isValid());
    EXPECT_EQ("", resp->getReqId());
    EXPECT_EQ(0, resp->getReturnValue());
    // The list is emptied but still exists, so it can be dereferenced without a null check.
    EXPECT_EQ(0, resp->getParticipantList()->getParticipantCount());

    Sptr<PageMessage> page = PageMessage::create();
    ASSERT_TRUE(page->parse(R"({"sender":"a","contentType":"text/html","body":"b"})"));
    ASSERT_TRUE(page->parse("{}"));
    EXPECT_EQ("", page->getSender());
    // Going back to defaults means "text/plain" here, not an empty string.
    EXPECT_EQ("text/plain", page->getContentType());
    EXPECT_EQ("", page->getBody());
}

// Content is read as text up to its first NUL byte, the way contentText() hands it over.
TEST(PayloadTest, ContentEndsAtTheFirstNul) {
    Sptr<REDO_TermConfResp> resp = REDO_TermConfResp::create();
    // 17 bytes of JSON, the NUL and 8 bytes of garbage make 26. The object is complete before the
    // NUL, so it is accepted, unlike NulInsideObject.
    EXPECT_TRUE(resp->parse(std::string("{\"returnValue\":4}\0{garbage", 26)));
    EXPECT_EQ(4, resp->getReturnValue());
}

TEST(PayloadTest, TextThatIsNotUtf8IsStillSerialisedWithoutNul) {
    Sptr<PageMessage> page = PageMessage::create();
    // The bytes 0xff and 0xfe never occur in valid UTF-8, and the NUL is added separately as a
    // fourth byte.
    page->setBody(std::string("a\xff\xfe", 3) + std::string(1, '\0'));
    const std::string text = page->serialize();
    EXPECT_EQ(std::string::npos, text.find('\0'));
    Sptr<PageMessage> copy = PageMessage::create();
    // Only requires that the text can be parsed again. The body is not compared, since bytes that
    // are not UTF-8 have no exact form in JSON.
    EXPECT_TRUE(copy->parse(text)) << text;
}

TEST(PayloadTest, ParticipantListsAreNeverNullAndSkipNullEntries) {
    // The list is present on a new request or response, before a setter or parse has run.
    EXPECT_TRUE(REDO_AddParticipantReq::create()->getParticipantList());
    EXPECT_TRUE(REDO_ListParticipantResp::create()->getParticipantList());

    Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
    // A null entry is ignored without taking up an index, so the participant added next is number
    // 0 and the count is 1.
    list->addParticipant(nullptr);
    list->addParticipant(REDO_Participant::create());
    EXPECT_EQ(1, list->getParticipantCount());
    EXPECT_TRUE(list->getParticipant(0));
    // Indexes outside the list give null: 1 equals the count and is already too large, and
    // negative values are treated the same way.
    EXPECT_FALSE(list->getParticipant(1));
    EXPECT_FALSE(list->getParticipant(-1));
}

}  // namespace
