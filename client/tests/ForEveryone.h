// kolvanectl copied where every user can run it: the tests run it as an ordinary user, and the
// build tree may be closed to others. The copy is byte for byte, so its signature holds.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace KolvaneClientTest {

inline const std::string& kolvanectlForEveryone() {
    static const std::string path = [] {
        char pattern[] = "/tmp/kolvanectl-copy.XXXXXX";
        static const std::string dir = ::mkdtemp(pattern);
        std::atexit([] { std::filesystem::remove_all(dir); });
        const std::string copy = dir + "/kolvanectl";
        std::filesystem::copy_file(KOLVANECTL_PATH, copy);
        if (::chmod(dir.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) std::abort();
        return copy;
    }();
    return path;
}

}  // namespace KolvaneClientTest
