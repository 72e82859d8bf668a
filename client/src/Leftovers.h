// What a move the helper was stopped in may leave: its hidden staging folder, root's, beside the
// bundle's destination (the copy) or its source (what it was removing), which the helper
// removes at the user's next move (it noted the folder in memory), or at their next request
// that touches that folder.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "HelperShared/PrivOp.h"

namespace Kolvanectl {

// The staging folders of the batch's moves now in view: ".<name>.kolvane-staging-XXXXXX" in the
// folder of each move's destination and source.
inline std::vector<std::string> stagingLeftovers(const std::vector<HelperShared::PrivOp>& ops) {
    std::vector<std::string> found;
    const auto look = [&found](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return;
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        const std::string prefix = "." + path.substr(slash + 1) + ".kolvane-staging-";
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.starts_with(prefix)) found.push_back((folder == "/" ? "" : folder) + "/" + name);
        }
        ::closedir(dir);
    };
    for (const HelperShared::PrivOp& op : ops) {
        if (const auto* move = std::get_if<HelperShared::PrivOp::Move>(&op.value())) {
            look(move->destination);
            look(move->source);
        }
    }
    return found;
}

// The line for one of them: where it is and when it goes.
inline std::string leftoverNote(const std::string& item) {
    const std::string folder = item.substr(0, item.rfind('/') == 0 ? 1 : item.rfind('/'));
    return "the helper's hidden staging folder " + item +
           " (root's) was left by the stopped move; the helper removes it at your next move, or at your next "
           "request that touches " +
           folder + " (the one that finds it after a restart of the machine)";
}

}  // namespace Kolvanectl
