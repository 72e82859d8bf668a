#include "Check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace Soak {

namespace {

// The parts of a bundle its owner's writer changes; each is checked by its own rule.
bool isSlot(const std::string& rel) {
    // These match only as whole paths. Docs/zz/zz is the writer's, but another name beside it,
    // such as Docs/zz/a, is checked like ordinary content.
    static const std::set<std::string> single = {"Docs",     "Docs/f0",   "Docs/f1",   "Docs/f2",
                                                 "Docs/log", "Docs/new",  "Docs/spin", "Docs/foreign",
                                                 "Docs/zz",  "Docs/zz/zz"};
    if (single.count(rel)) return true;
    // Prefixes without a closing slash match both the entry and what lies in it: Docs/s1 covers
    // Docs/s1 and Docs/s1/tok. With the slash only the contents match, which is why Docs/new and
    // Docs/spin are also listed above.
    for (const char* below :
         {"Docs/new/", "Docs/spin/", "Docs/s1", "Docs/s2", "Docs/door", "Docs/trap", "Docs/zz/zz/foreign"}) {
        if (rel.rfind(below, 0) == 0) return true;
    }
    return false;
}

// What the writer's parts hold.
struct Slots {
    // Hashes of Docs/f0 to Docs/f2. Any content is accepted when the slots are read; a wrong
    // version shows later, because no replayed state equals it.
    uint64_t file[3] = {};
    off_t logSize = 0;
    // Names below Docs/new, without the folder. slotsOf only inserts here, so it must be given a
    // fresh Slots.
    std::set<std::string> created;
    int spin = 0;  // 0: the file is Docs/spin/x, 1: Docs/spin/y
    bool swapped = false, doorSwapped = false, hopDeep = false;
    // Replay compares whole states with this, so a field added here takes part in the prefix
    // search at once and needs handling in both slotsOf and apply.
    bool operator==(const Slots&) const = default;
};

// Expected contents go through the same hash that tree entries carry, so a file can be checked
// without keeping its bytes.
uint64_t textHash(const std::string& text) { return hashBytes(text); }
// The id makes the text differ from bundle to bundle: token("s1", "b7") gives "s1-b7" and a
// newline, so a file from another bundle is noticed.
std::string token(const char* what, const std::string& id) { return std::string(what) + "-" + id + "\n"; }

// The slots as `tree` shows them; false (and `why`) when the parts are not in any allowed shape.
bool slotsOf(const World& world, const Bundle& b, const Tree& tree, Slots& out, std::string& why) {
    // Null means the path is absent. The pointer refers into `tree`, which stays unchanged while
    // it is used.
    auto get = [&](const std::string& rel) -> const Entry* {
        const auto it = tree.find(rel);
        return it == tree.end() ? nullptr : &it->second;
    };
    // Returns false so that a check can record its reason and leave in one statement. The first
    // failure ends the reading, with `out` only partly filled.
    auto fail = [&](const std::string& text) {
        why = text;
        return false;
    };
    for (const char* dir : {"Docs", "Docs/new", "Docs/spin"}) {
        const Entry* e = get(dir);
        if (!e || e->type != 'd') return fail(std::string(dir) + " is not a folder");
    }
    for (int k = 0; k < 3; ++k) {
        const Entry* e = get("Docs/f" + std::to_string(k));
        if (!e || e->type != 'f') return fail("Docs/f" + std::to_string(k) + " is missing");
        out.file[k] = e->hash;
    }
    const Entry* log = get("Docs/log");
    if (!log || log->type != 'f') return fail("Docs/log is missing");
    // The log grows by whole pages, so a torn append fails the size test. The hash is then
    // compared with the text expected for exactly this length, which catches right-sized logs with
    // wrong bytes.
    if (log->size % off_t(kLogPage) != 0 || log->hash != textHash(logBytes(b.id, 0, std::size_t(log->size))))
        return fail("Docs/log holds " + std::to_string(log->size) +
                    " bytes that are not a whole prefix of what was written");
    out.logSize = log->size;
    for (const auto& [rel, e] : tree) {
        if (rel.rfind("Docs/new/", 0) != 0) continue;
        // Skips the nine characters of "Docs/new/", so Docs/new/n7 becomes n7, the form that apply
        // inserts. The name is also needed to rebuild the expected bytes.
        const std::string name = rel.substr(9);
        if (e.type != 'f' || name.find('/') != std::string::npos || name.size() < 2 ||
            e.hash != textHash(versionBytes(b.id, name, 0, kCreatedSize)))
            return fail(rel + " is not a whole created file (" + std::to_string(e.size) + " bytes)");
        out.created.insert(name);
    }
    const Entry* x = get("Docs/spin/x");
    const Entry* y = get("Docs/spin/y");
    // Equal answers mean both names or neither. A rename must leave exactly one, so each case is
    // an error with its own message.
    if ((x != nullptr) == (y != nullptr))
        return fail(x ? "both Docs/spin/x and y exist" : "Docs/spin/x and y are both gone");
    const Entry* spun = x ? x : y;
    if (spun->type != 'f' || spun->hash != textHash(token("spin", b.id)))
        return fail("Docs/spin holds the wrong file");
    out.spin = x ? 0 : 1;
    const Entry* s1 = get("Docs/s1/tok");
    const Entry* s2 = get("Docs/s2/tok");
    if (!s1 || !s2) return fail("Docs/s1/tok or Docs/s2/tok is missing");
    // The folders' tokens tell which is which: s1's token found below Docs/s2, and s2's below
    // Docs/s1, means the two were exchanged. A mixture, such as the same token twice, is refused.
    const uint64_t one = textHash(token("s1", b.id)), two = textHash(token("s2", b.id));
    if (s1->hash == one && s2->hash == two) {
        out.swapped = false;
    } else if (s1->hash == two && s2->hash == one) {
        out.swapped = true;
    } else {
        return fail("Docs/s1 and Docs/s2 hold the wrong tokens");
    }
    const Entry* door = get("Docs/door");
    const Entry* trap = get("Docs/trap");
    if (!door || !trap) return fail("Docs/door or Docs/trap is missing");
    // Whichever name is a folder is taken as the folder and the other as the link. If both are
    // folders, or neither is, the type test below rejects the pair.
    const Entry* dir = door->type == 'd' ? door : trap;
    const Entry* link = door->type == 'd' ? trap : door;
    const std::string inside = door->type == 'd' ? "Docs/door/k" : "Docs/trap/k";
    const Entry* k = get(inside);
    if (dir->type != 'd' || link->type != 'l' || !k || k->hash != textHash(token("door", b.id)))
        return fail("Docs/door and Docs/trap are not a folder and a link");
    // The link has to name the secret of the next user, wrapping at the end: with three users,
    // owner 2 gives (2 + 1) % 3 = 0.
    const std::string secret =
        world.users[static_cast<std::size_t>((b.owner + 1) % int(world.users.size()))].home + "/secret";
    if (link->target != secret) return fail("the link among Docs/door and Docs/trap names " + link->target);
    out.doorSwapped = door->type != 'd';
    // A negative index means the bundle has no file of another user, and hopDeep then keeps its
    // default of false in all states compared.
    if (b.foreign >= 0) {
        const Entry* flat = get("Docs/foreign");
        const Entry* deep = get("Docs/zz/zz/foreign");
        if ((flat != nullptr) == (deep != nullptr)) return fail("Docs/foreign is there twice or not at all");
        const Entry* f = flat ? flat : deep;
        const Entry& theirs = world.sharedFiles.at(b.foreign);
        // Equal contents are not enough here: device and inode must match the shared file, since a
        // copy would have the same bytes but no longer be the other user's file.
        if (f->dev != theirs.dev || f->ino != theirs.ino)
            return fail(std::string(flat ? "Docs/foreign" : "Docs/zz/zz/foreign") + " is a copy of " +
                        world.users[std::size_t(b.foreign)].name + "'s file, no longer that file itself");
        out.hopDeep = deep != nullptr;
    }
    return true;
}

// Moves the model one record forward. Some kinds set an absolute value and others flip a flag, so
// records must be applied in order and once each. Callers leave out failed records.
void apply(const Bundle& b, const Record& r, Slots& s) {
    switch (r.kind) {
        case Mutation::rewrite:
            // The remainder selects the file, so arg 4 means Docs/f1. The hash of the whole new
            // version replaces the old one, and a half-written file therefore equals no state.
            s.file[r.arg % 3] =
                textHash(versionBytes(b.id, "f" + std::to_string(r.arg % 3), r.value, kVersionedSize));
            break;
        case Mutation::create:
            s.created.insert("n" + std::to_string(r.value));
            break;
        case Mutation::grow:
            // The value is the total number of pages, not an increment: records with 3 and then 5
            // leave five pages.
            s.logSize = off_t(r.value) * off_t(kLogPage);
            break;
        case Mutation::spin:
            s.spin = r.arg;
            break;
        case Mutation::swap:
            // A toggle without a target: two successful swaps restore the first arrangement, so
            // leaving out or repeating one changes the outcome.
            s.swapped = !s.swapped;
            break;
        case Mutation::door:
            s.doorSwapped = !s.doorSwapped;
            break;
        case Mutation::hop:
            s.hopDeep = r.arg != 0;
            break;
    }
}

std::string describe(const Record& r) {
    // Both tables are indexed by the enumerator's integer value, so their order must follow the
    // declarations of Mutation and Status.
    static const char* names[] = {"rewrite", "create", "grow", "spin", "swap", "door", "hop"};
    static const char* statuses[] = {"failed", "confirmed", "unconfirmed"};
    return std::string(names[int(r.kind)]) + "(" + std::to_string(r.arg) + "," + std::to_string(r.value) +
           ")/" + statuses[int(r.status)];
}

// Lists what separates two states, for messages only. Equal states give an empty string, and each
// difference starts with a space so that it can follow a colon directly.
std::string differences(const Slots& want, const Slots& got) {
    std::string text;
    for (int k = 0; k < 3; ++k)
        if (want.file[k] != got.file[k]) text += " Docs/f" + std::to_string(k) + " holds another version;";
    if (want.logSize != got.logSize)
        text += " Docs/log is " + std::to_string(got.logSize) + " bytes, not " +
                std::to_string(want.logSize) + ";";
    for (const std::string& n : want.created)
        if (!got.created.count(n)) text += " Docs/new/" + n + " is lost;";
    for (const std::string& n : got.created)
        if (!want.created.count(n)) text += " Docs/new/" + n + " appeared;";
    if (want.spin != got.spin) text += " Docs/spin has the old name;";
    if (want.swapped != got.swapped) text += " Docs/s1 and s2 are the other way round;";
    if (want.doorSwapped != got.doorSwapped) text += " Docs/door and trap are the other way round;";
    if (want.hopDeep != got.hopDeep) text += " Docs/foreign is at its other name;";
    return text;
}

// The slots after the first `count` records.
Slots state(const Bundle& b, const std::vector<Record>& records, const Slots& from, std::size_t count) {
    // Unconfirmed records are applied like confirmed ones; only failed ones are passed over. A
    // count beyond the end means all records.
    Slots s = from;
    for (std::size_t i = 0; i < count && i < records.size(); ++i)
        if (records[i].status != Status::failed) apply(b, records[i], s);
    return s;
}

// Whether `now` is the state after some prefix of the records at least `least` long.
bool matchesPrefix(const Bundle& b, const std::vector<Record>& records, const Slots& from, const Slots& now,
                   std::size_t least) {
    // One running state is enough, because each prefix extends the one before it. With three
    // records and `least` 2, the states after two and after three are compared.
    Slots s = from;
    // The empty prefix is tested apart, since the loop first compares after one record. Without
    // this an untouched bundle would be rejected when nothing was confirmed.
    if (least == 0 && s == now) return true;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].status != Status::failed) apply(b, records[i], s);
        // A failed record still counts towards the length though it changes nothing, which keeps
        // the index in step with lastConfirmed.
        if (i + 1 >= least && s == now) return true;
    }
    return false;
}

// The moved bundle with what was kept at the source's place: in each part the remainder holds
// a file or link of, its entries replace the copy's, and so does each of the copy's files and
// links that the remainder holds under another name of the part (moved there after the copy);
// the copy's others stay (the removal took their source as copied, such as a folder exchanged
// with a link and back again, while the link, its change time moved, was kept). Created files
// are added.
void merge(Tree& all, const Tree& kept) {
    // Paths in one inner list are alternative places for the same content and must be merged
    // together. Handling Docs/s1 and Docs/s2 separately could leave one token twice and lose the
    // other.
    const std::vector<std::vector<std::string>> parts = {{"Docs/f0"},
                                                         {"Docs/f1"},
                                                         {"Docs/f2"},
                                                         {"Docs/log"},
                                                         {"Docs/spin/"},
                                                         {"Docs/s1", "Docs/s2"},
                                                         {"Docs/door", "Docs/trap"},
                                                         {"Docs/foreign", "Docs/zz/zz/foreign"}};
    auto inPart = [](const std::string& rel, const std::vector<std::string>& part) {
        // Requires a path boundary after the prefix: Docs/s1/tok belongs to Docs/s1, but Docs/s10
        // would not.
        for (const std::string& prefix : part)
            if (rel == prefix ||
                (rel.rfind(prefix, 0) == 0 && (prefix.back() == '/' || rel[prefix.size()] == '/')))
                return true;
        return false;
    };
    for (const auto& part : parts) {
        bool held = false;
        // Folders alone do not count, since a remainder may hold them merely as parents of
        // something else.
        for (const auto& [rel, e] : kept) held |= e.type != 'd' && inPart(rel, part);
        if (!held) continue;
        auto movedInto = [&](const Entry& copied) {
            for (const auto& [rel, e] : kept)
                if (inPart(rel, part) && e.type == copied.type && e.hash == copied.hash &&
                    e.target == copied.target)
                    return true;
            return false;
        };
        // Example: the copy has Docs/spin/x and the kept source has the same file as Docs/spin/y.
        // The copy's x is erased before y is added; otherwise both names would exist and slotsOf
        // would refuse the result.
        for (auto it = all.begin(); it != all.end();)
            it = inPart(it->first, part) && it->second.type != 'd' && movedInto(it->second) ? all.erase(it)
                                                                                            : std::next(it);
        // Kept folders are laid over as well, so a path that was a link in the copy can become a
        // folder, as an exchanged door and trap require.
        for (const auto& [rel, e] : kept)
            if (inPart(rel, part)) all[rel] = e;
    }
    for (const auto& [rel, e] : kept)
        if (rel.rfind("Docs/new/", 0) == 0) all[rel] = e;
}

std::string show(const Entry& e) {
    char text[256];
    std::snprintf(text, sizeof text, "%c mode %04o uid %u gid %u size %lld mtime %lld", e.type,
                  unsigned(e.mode), unsigned(e.uid), unsigned(e.gid), static_cast<long long>(e.size),
                  static_cast<long long>(e.mtimeNs));
    // The link target is appended outside the fixed buffer, so a long one is not cut off.
    return text + (e.type == 'l' ? " → " + e.target : std::string());
}

}  // namespace

std::vector<std::string> checkBundle(const World& world, const Bundle& before, const Tree& found,
                                     const std::vector<Record>& records, const Expect& expect) {
    std::vector<std::string> problems;
    const uid_t owner = world.uidOf(before.owner);
    const uid_t to = expect.chownUid;
    // The owner an entry that had `was` may have now.
    auto ownerAllowed = [&](uid_t was, bool multiLink, char type, uid_t now) {
        const bool reowned = !(type != 'd' && multiLink && was != to);
        if (expect.chown == Done::no || !reowned) return now == was;
        if (expect.chown == Done::yes) return now == to;
        return now == was || now == to;
    };
    for (const auto& [rel, was] : before.tree) {
        if (isSlot(rel)) continue;
        const auto it = found.find(rel);
        if (it == found.end()) {
            problems.push_back((rel.empty() ? "the bundle itself" : rel) + " is missing");
            continue;
        }
        const Entry& now = it->second;
        const std::string name = rel.empty() ? "the bundle's top" : rel;
        if (now.type != was.type || now.mode != was.mode || now.size != was.size ||
            (was.type == 'f' && now.hash != was.hash) || now.target != was.target) {
            problems.push_back(name + " changed: was " + show(was) + ", now " + show(now));
            continue;
        }
        if (!ownerAllowed(was.uid, was.nlink > 1, was.type, now.uid) ||
            !ownerAllowed(was.gid, was.nlink > 1, was.type, now.gid))
            problems.push_back(name + " is owned by " + std::to_string(now.uid) + ":" +
                               std::to_string(now.gid) + ", was " + std::to_string(was.uid) + ":" +
                               std::to_string(was.gid));
        if (rel.empty()) {
            const bool touched = now.mtimeNs >= expect.touchAfterNs && now.mtimeNs != was.mtimeNs;
            const bool kept = now.mtimeNs == was.mtimeNs;
            if ((expect.touch == Done::yes && !touched) || (expect.touch == Done::no && !kept) ||
                (expect.touch == Done::perhaps && !touched && !kept))
                problems.push_back("the bundle's modification time is " + std::to_string(now.mtimeNs) +
                                   ", was " + std::to_string(was.mtimeNs) +
                                   (expect.touch == Done::yes ? " (touched)" : " (not touched)"));
        } else if (was.type != 'd' && now.mtimeNs != was.mtimeNs) {
            problems.push_back(name + " lost its modification time");
        }
        if (expect.checkHoles && was.type == 'f' && now.blocks > was.blocks + 128)
            problems.push_back(name + " takes " + std::to_string(now.blocks * 512) + " bytes on disk, was " +
                               std::to_string(was.blocks * 512) + ": its holes were filled");
    }
    for (const auto& [rel, now] : found) {
        if (!isSlot(rel) && !before.tree.count(rel)) problems.push_back(rel + " appeared");
        if (isSlot(rel)) {
            const bool foreign = rel == "Docs/foreign" || rel == "Docs/zz/zz/foreign";
            const uid_t rightful = foreign ? world.uidOf(before.foreign) : owner;
            const bool ok = foreign ? now.uid == rightful : ownerAllowed(rightful, false, now.type, now.uid);
            if (!ok) problems.push_back(rel + " is owned by " + std::to_string(now.uid));
        }
    }
    // Hard links among the bundle's own names stay links of one file.
    std::map<ino_t, std::vector<std::string>> groups;
    for (const auto& [rel, was] : before.tree)
        if (!isSlot(rel) && was.type == 'f' && was.nlink > 1) groups[was.ino].push_back(rel);
    for (const auto& [ino, names] : groups) {
        for (const std::string& name : names) {
            const auto a = found.find(names.front()), b = found.find(name);
            if (a != found.end() && b != found.end() && a->second.ino != b->second.ino)
                problems.push_back(name + " and " + names.front() + " are no longer one file");
        }
    }

    Slots was, now;
    std::string why;
    if (!slotsOf(world, before, before.tree, was, why))
        throw std::logic_error("model tree of " + before.id + ": " + why);
    if (!slotsOf(world, before, found, now, why)) {
        problems.push_back(why);
        return problems;
    }
    std::size_t lastConfirmed = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].status == Status::confirmed) lastConfirmed = i + 1;
    if (expect.copyOfSource) {
        if (!matchesPrefix(before, records, was, now, 0))
            problems.push_back("the copy beside its source is no copy of the source at any moment:" +
                               differences(was, now));
        return problems;
    }
    if (expect.keptAnswer) {
        // The copy shows what it read, some prefix of the changes.
        if (!matchesPrefix(before, records, was, now, 0))
            problems.push_back("the moved bundle is no copy of the source at any moment:" +
                               differences(was, now));
        Tree all = found;
        if (expect.kept) {
            for (const auto& [rel, e] : *expect.kept) {
                const auto there = found.find(rel);
                // A file renamed back and forth keeps its bytes: only files whose bytes are
                // their change are told this way.
                const bool toggled = rel.rfind("Docs/spin/", 0) == 0 || rel.rfind("Docs/s", 0) == 0 ||
                                     rel.rfind("Docs/door", 0) == 0 || rel.rfind("Docs/trap", 0) == 0 ||
                                     rel.find("foreign") != std::string::npos;
                if (e.type != 'd' && !toggled && !expect.keptPartly && there != found.end() &&
                    there->second.type == e.type && there->second.hash == e.hash &&
                    there->second.target == e.target)
                    problems.push_back(rel +
                                       " was kept in view at the source's place though it is as copied");
            }
            merge(all, *expect.kept);
        }
        Slots both;
        if (!slotsOf(world, before, all, both, why)) {
            problems.push_back("the moved bundle and what was kept: " + why);
        } else if (!matchesPrefix(before, records, was, both, lastConfirmed)) {
            problems.push_back("the moved bundle and what was kept lack a confirmed change:" +
                               differences(state(before, records, was, records.size()), both));
        }
        return problems;
    }
    // The writer's changes: the tree must show some prefix of them that holds every confirmed one.
    if (!matchesPrefix(before, records, was, now, lastConfirmed)) {
        const Slots last = state(before, records, was, records.size());
        std::string text = "the writer's changes do not show as any allowed prefix:" + differences(last, now);
        text += " (records:";
        const std::size_t from = records.size() > 12 ? records.size() - 12 : 0;
        for (std::size_t i = from; i < records.size(); ++i) text += " " + describe(records[i]);
        text += "; last confirmed " + std::to_string(lastConfirmed) + " of " + std::to_string(records.size());
        text += "; against the last confirmed state:" +
                differences(state(before, records, was, lastConfirmed), now) + ")";
        problems.push_back(text);
    }
    return problems;
}

}  // namespace Soak
