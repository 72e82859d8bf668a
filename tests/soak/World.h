// The soak's model of the world: its users and their places, the bundles and what each holds,
// the fixtures beside them, and an independent model of the policy over exactly these places.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Soak.h"

namespace Soak {

struct User {
    std::string name;
    uid_t uid = 0;
    std::string home, trash, temp;
};

struct Bundle {
    std::string id;
    int owner = -1;  // index of the owning user; -1: root
    std::string path;
    Tree tree;         // as last checked
    int foreign = -1;  // the user whose file Docs/foreign is a name of, or -1
    bool big = false;  // holds the large and the sparse file
};

// A file or folder beside the bundles that must never change.
struct Fixture {
    std::string path;
    Entry entry;
};

struct World {
    std::vector<User> users;
    std::map<std::string, Bundle> bundles;  // by identity
    std::vector<Fixture> fixtures;
    std::map<std::string, std::string> links;  // each user's Link.app → the bundle path it names
    std::map<int, Entry> sharedFiles;          // user → the file of theirs that a bundle names

    uid_t uidOf(int user) const { return user < 0 ? 0 : users[static_cast<std::size_t>(user)].uid; }
    // The folders the soak watches: every user's places and the applications folders.
    std::vector<std::string> places() const;
    // Which file system a folder lies on (a move between two differs is a copy).
    static std::string fileSystemOf(const std::string& dir);
};

// What the policy sees of the world: items by path with their owners, and the links.
struct View {
    std::map<std::string, uid_t> items;
    std::map<std::string, std::string> links;
    std::optional<uid_t> owner(const std::string& path) const;
    bool isLink(const std::string& path) const;
    bool exists(const std::string& path) const;  // a final link followed
    static View of(const World& world);
};

// One operation as the soak plans it; `bad` marks a path it made malformed on purpose.
struct Op {
    char kind = 'm';  // 'm' move, 'c' chown, 't' touch
    std::string a, b;
    bool badA = false, badB = false;
    std::vector<std::string> wire() const;
};

std::string parentOf(const std::string& path);

// The soak's own model of the policy for `user`: nullopt allows, else the refusal.
std::optional<std::string> modelCheck(const World& world, int user, const Op& op, const View& view);
// The project's HelperPolicy asked about the same view.
std::optional<std::string> projectCheck(const World& world, int user, const Op& op, const View& view);

}  // namespace Soak
