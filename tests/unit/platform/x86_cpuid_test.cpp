// The processor's identification instruction.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "platform/x86_cpuid.h"

TEST(X86Cpuid, LeafZeroGivesTheVendorInWordsOneToThree) {
    int32_t words[4];
    x86_get_cpuid(0, words);
    EXPECT_GE(words[0], 1); // the highest leaf; leaf 1 always exists
    char vendor[13] = {};
    memcpy(vendor, &words[1], 12);
    for (int i = 0; i < 12; i++) EXPECT_TRUE(isprint(static_cast<unsigned char>(vendor[i]))) << vendor;
    // The known vendors read in EBX, EDX, ECX order.
    if (!strncmp(vendor, "Genu", 4)) {
        EXPECT_STREQ(vendor, "GenuineIntel");
    }
    if (!strncmp(vendor, "Auth", 4)) {
        EXPECT_STREQ(vendor, "AuthenticAMD");
    }
}
