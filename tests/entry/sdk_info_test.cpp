// The version and error texts an application prints.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KtSdk.h"

namespace {

TEST(SdkInfoTest, TheVersionPartsSpellTheVersionTheLibraryReports) {
    // The macros are joined with dots, so parts of 1, 2 and 3 would give "1.2.3". Changing one
    // macro without the string, or the string without its macro, fails here.
    const std::string parts = std::to_string(KTSDK_VERSION_MAJOR) + "." +
                              std::to_string(KTSDK_VERSION_MINOR) + "." +
                              std::to_string(KTSDK_VERSION_PATCH);
    EXPECT_EQ(parts, KTSDK_VERSION_STRING);
    EXPECT_STREQ(KTSDK_VERSION_STRING, KtSdk_GetVersion());
}

TEST(SdkInfoTest, EveryNamedCodeHasATextOfItsOwnAndOtherValuesTheUnknownOne) {
    // -1 serves as a sample of a value with no name, and the last check pins the wording itself.
    const std::string unknown = KtSdk_ErrorText(-1);
    std::set<std::string> texts;
    for (int code : {KTSDK_OK, KTSDK_ERR_BAD_PARAM, KTSDK_ERR_NO_RESOURCES, KTSDK_ERR_NO_PERMISSION,
                     KTSDK_ERR_PARTICIPANT_NOT_FOUND, KTSDK_ERR_STREAM_NOT_FOUND,
                     KTSDK_ERR_CONNECTION, KTSDK_ERR_INVALID_RESPONSE}) {
        const std::string text = KtSdk_ErrorText(code);
        EXPECT_NE(unknown, text) << code;
        // insert() reports false in .second when the text is already in the set, so the message
        // names the later code of a clashing pair.
        EXPECT_TRUE(texts.insert(text).second) << "shared text for " << code << ": " << text;
    }
    // Values a server may send that have no name: passed on as they are.
    for (int code : {1, 5, 7, 9, 10, 13, 255}) {
        EXPECT_EQ(unknown, KtSdk_ErrorText(code)) << code;
    }
    EXPECT_EQ("unknown error code", unknown);
}

}  // namespace
