// Entry point of the tests that need root: they run in a private mount namespace, so every
// scratch file system they mount disappears with the process.
#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no privilege.
    if (!GTEST_FLAG_GET(list_tests)) TestSupport::enterPrivateMountNamespace();
    return RUN_ALL_TESTS();
}
