// The read-only folders a dry run knows of are those the service unit names.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "HelperShared/HelperConfinement.h"

namespace {

// Rebuilds the set of read-only folders from the unit's text and requires equality, so a folder
// added or dropped on either side alone fails the test.
TEST(HelperConfinement, TheReadOnlyFoldersAreTheUnits) {
    std::ifstream unit(KOLVANE_SERVICE_UNIT_SOURCE);
    ASSERT_TRUE(unit.good());
    std::set<std::string> named;
    std::string protectSystem;
    for (std::string line; std::getline(unit, line);) {
        // Both keys are 14 characters long with their equals sign, hence substr(14) here and
        // below. A later ProtectSystem line replaces an earlier one, while ReadOnlyPaths lines add
        // up.
        if (line.starts_with("ProtectSystem=")) protectSystem = line.substr(14);
        if (!line.starts_with("ReadOnlyPaths=")) continue;
        std::istringstream paths(line.substr(14));
        // A leading '-' tells systemd to ignore a missing path and is not part of the name.
        for (std::string path; paths >> path;) named.insert(path[0] == '-' ? path.substr(1) : path);
    }
    ASSERT_EQ("full", protectSystem);
    // ProtectSystem=full covers these four without naming them in the unit, which is why the value
    // is asserted first.
    for (const char* path : {"/usr", "/boot", "/efi", "/etc"}) named.insert(path);
    const std::set<std::string> known(HelperShared::readOnlyForHelper().begin(),
                                      HelperShared::readOnlyForHelper().end());
    EXPECT_EQ(named, known);
}

TEST(HelperConfinement, FoldersBelowThemAreUnchangeableOthersNot) {
    EXPECT_EQ("the folder /var/lib/colord is read-only for the helper (its service keeps /var/lib read-only)",
              HelperShared::whyUnchangeableForHelper("/var/lib/colord").value_or(""));
    EXPECT_TRUE(HelperShared::whyUnchangeableForHelper("/etc").has_value());
    // /var/library guards the match at a component boundary. These paths also go through the
    // statvfs test, so any that exist must be on a writable file system.
    for (const char* path : {"/var/library", "/srv/homes/erin", "/var/home/erin", "/tmp"})
        EXPECT_FALSE(HelperShared::whyUnchangeableForHelper(path).has_value()) << path;
}

}  // namespace
